// Two orders on the steps of the node that carry no step state of their own:
//
//   AcctEventCommand (61 "AcctEventStartd"): the local master names an accounting event (kzrctl capture);
//   with job accounting on, the usage of every step of the node is collected under that name. Body: a
//   CtlParms whose first word is the event name; no answer. Taken only from the master on this host (root).
//
//   RmStartdFilesInboundTransaction (17 "RmStartdFilesTx"): the job manager is done with a step that ended
//   here: its status and usage files leave the terminated directory. A live step is not touched. Body: the
//   step id; no answer. Taken only from the job manager (root) on the host the step's files name as its job
//   manager's.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "startd/InboundStartd.h"

class StarterTable;
class StepHost;

class AcctEventCommand : public InboundStartd {
public:
    using Component = StarterTable;
    AcctEventCommand(NetRecordStream* stream, Machine* peer) : InboundStartd(61, stream, peer) {}
    void do_command() override;
};

class RmStartdFilesInboundTransaction : public InboundStartd {
public:
    using Component = StepHost;
    RmStartdFilesInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(17, stream, peer) {}
    void do_command() override;
};

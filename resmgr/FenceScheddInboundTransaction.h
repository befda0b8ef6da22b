// FenceScheddInboundTransaction: transaction 320 "FenceSchedd", an administrator's order to fence the job
// manager of a host (its spool is about to be moved to another job manager) or to lift that fence. Body:
// int action (1 fence, 0 lift), string host; the answer one int and the end of record:
//   0 done (fenced, or the fence lifted; also when it already was so);
//   1 the sender is not an administrator (the identity its connection proved: root or KELDA_ADMIN);
//   2 the host's job manager is up: only a job manager held as down is fenced;
//   3 the host is not a machine of the configuration;
//   4 the change could not be recorded in the spool file: nothing changed;
//   5 the request could not be read.
// A fenced job manager's reports and resets are discarded, the spool-move check takes its jobs to another
// job manager, and the fence is kept in the spool (FencedSchedds) until it is lifted.
#pragma once

#include "kzrapi/net/TransAction.h"

struct ResMgrComponents;
class FenceScheddInboundTransaction : public InboundTransAction {
public:
    using Component = ResMgrComponents;
    enum Reply {
        DONE = 0,
        NOT_ADMINISTRATOR = 1,
        JOB_MANAGER_UP = 2,
        NOT_CONFIGURED = 3,
        NOT_RECORDED = 4,
        UNREADABLE = 5
    };
    static constexpr int kCode = 320;  // KZR_FENCE_SCHEDD_CODE of the commands' interface

    FenceScheddInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};

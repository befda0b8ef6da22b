// SendExecutableInboundTransaction (59 "SendExecutable"): the starter of a step asks for the step's spooled
// executable, the spool file "job%06d.ickpt.%d" of the job's number and the executable number of the
// step's master task. Wire: the step id; the job manager answers int 1 (found and opened) or 0, and after 1
// the file (NetFile: the byte count, then the bytes in records). Served under the step's executable lock,
// so that the spool clean-up never removes a file being sent.
#pragma once

#include "schedd/dispatch/StarterRequest.h"

class SendExecutableInboundTransaction : public StarterRequest {
public:
    SendExecutableInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};

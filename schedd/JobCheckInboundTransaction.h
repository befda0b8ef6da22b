// JobCheckInboundTransaction (72 "JobCheck"): whether the job the caller knows is still the job the job
// manager holds under that id. Wire (XDR): job id (string), submission time (int). Answer, one XDR int and
// the end of the record: 0 the job manager holds the job with that id and submission time; -1 otherwise,
// when a field did not arrive, and when the sender may not see the job (its owner, an administrator's
// command or its registered scheduler may).
#pragma once

#include "kzrapi/net/TransAction.h"

class JobStore;
class ScheddRegistrations;
class StepLifecycle;

class JobCheckInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobCheckInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(72, stream, peer) {}

    void do_command() override;

private:
    int check(JobStore& store, ScheddRegistrations* registrations, const string& id, long long submitted);
};

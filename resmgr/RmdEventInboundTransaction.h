// RmdEventInboundTransaction: transaction 203 "RmApiEvent", a job manager's resource-manager event (from
// Kelda_schedd only): int the event's type, then the event in its fast form; the answer int 0 and the end
// of record. The event is applied to the job and step mirror by its kind (add job, delete job, state change,
// all jobs, step update, job id change); other kinds are acknowledged and dropped.
//
// A job manager speaks for its own jobs: a job, step or all-jobs payload is applied only to jobs whose job
// manager host is the sender's (the host its credential names), a job id change only when the sender is the
// job's new job manager. What another job manager's event names is logged and left.
#pragma once

#include "kzrapi/net/TransAction.h"

class RmEvent;

struct ResMgrComponents;
class RmdEventInboundTransaction : public InboundTransAction {
public:
    using Component = ResMgrComponents;
    RmdEventInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;

private:
    void apply(RmEvent& event);
    // True when host is the sender's host.
    bool fromSender(const string& host) const;
    // True when the job manager of host is fenced.
    static bool scheddFenced(const string& host);
};

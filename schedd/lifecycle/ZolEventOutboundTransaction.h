// ZolEventOutboundTransaction (29): the state of a step of an API job, sent to the job's API process on the
// submitting host's "API" queue at the job's API port. The step is encoded when the notice is sent, not when
// it was queued, so the API process learns the step as it is at that moment.
//
// The step carries its owner's environment, arguments and files, so the listener must prove who it is
// before it gets them (kzrapi/security/README.md, "API listeners"). Wire, after the route word:
//   R1 (out) job id (XDR string), step id (XDR string); end of record
//   P  (in)  the listener's MUNGE credential (XDR string, as the first item of a connection)
//   R2 (out) the step as an element (the route flag word of an API process); end of record
//   A  (in)  one XDR int, the acknowledgement (its value is not examined)
// A listener whose credential is not of the job's owner (or root) gets nothing more: the attempt fails.
// An attempt that fails is tried again up to three attempts in all, then the notice is dropped.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/OutboundStepTransAction.h"

class ScheddJob;

class ZolEventOutboundTransaction : public OutboundStepTransAction {
public:
    // Takes a job reference on the step's job (and the base's step reference).
    explicit ZolEventOutboundTransaction(ScheddStep* step);
    ~ZolEventOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;

    int maxRetries = 2;

protected:
    // The submitting host and API port of the job ("unknown" and -1 without a job), for log lines.
    string host() const;
    int port() const;

    ScheddJob* job_ = nullptr;

private:
    // Reads the listener's credential and checks that it is the job's owner or root.
    bool listenerProved(const char* step_id);
};

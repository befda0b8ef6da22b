// TrackerProcess: the child that runs a step's tracker program as the job's owner. The identity is resolved
// in the job manager (set_user: an owner without an account on this machine is refused there, and no child
// is started) and taken in the child by the process module before the program runs, so the program never
// runs as root.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/process/Process.h"

class TrackerProcess : public Process {
public:
    explicit TrackerProcess(const string& user) : user_name_(user) {}

    const string& userName() const { return user_name_; }

    // In the child, when the program could not be executed: the reason on its standard error, which the job
    // manager copies into its log.
    void exec_failure() override;

private:
    string user_name_;
};

// GetJobid (transaction 30), the submitting side: asks the job manager for a job number.
//
// The request is the route word alone in its record; the answer is one record: the job manager's host
// name (or "Drained" when it takes no jobs) and the job number (-1 when it has none to give).
#pragma once

#include <string>

#include "kzrapi/base/kzstring.h"

class NetStream;

class GetJobidRequest {
public:
    static constexpr int kCode = 30;
    // The host text of a job manager that takes no jobs.
    static constexpr const char* kDrained = "Drained";

    // Sends the request and reads the answer. False, with the reason, when either could not be moved.
    bool run(NetStream& stream, std::string& why);

    // The answer: the job manager host (or kDrained) and the number.
    const string& host() const { return host_; }
    int number() const { return number_; }
    bool drained() const { return host_ == kDrained; }

private:
    string host_;
    int number_ = -1;
};

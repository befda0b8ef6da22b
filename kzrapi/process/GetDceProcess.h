// GetDceProcess: the credential proxy process of a step whose job's credential needs one
// (Credential::PROXY). No credential kind of this system needs a live proxy, so the process is a stand-in:
// /bin/sleep infinity, run as the daemon, which only waits for the signal that ends it (SIGTERM from the
// step record's end). It is shared by reference count; the last release deletes it (the process manager
// still reaps a child that outlives it).
#pragma once

#include <atomic>

#include "kzrapi/process/Process.h"

class GetDceProcess : public Process {
public:
    static constexpr const char* kProgram = "/bin/sleep";

    GetDceProcess() = default;

    // Starts the stand-in: its pid, or -1 with errno.
    int start();

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int refCount() const { return refs_.load(); }

private:
    ~GetDceProcess() override = default;
    std::atomic<int> refs_{0};
};

// Feeds arbitrary bytes to the job command file parser as the text of a file. A good text gives a job that
// is walked and deleted, a bad one a fault and no job. Nothing may crash, leak or misbehave.
#include <cstddef>
#include <cstdint>

#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_model_allocators();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    static const JcfUser user = [] {
        JcfUser u;
        u.name = "alice";
        u.uid = 1001;
        u.gid = 100;
        u.group = "staff";
        u.home = "/home/alice";
        u.cwd = "/home/alice/work";
        u.environment.insert("PATH=/usr/bin:/bin");
        u.environment.insert("HOME=/home/alice");
        return u;
    }();
    string text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    Job* job = nullptr;
    JcfError error;
    int rc = parse_job_command_file("fuzz.cmd", text, user, &job, &error);
    if (rc == 0) {
        if (job == nullptr) {
            __builtin_trap();
        }
        JobStep::cursor_t cursor = nullptr;
        int steps = 0;
        for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
            ++steps;
        }
        if (steps == 0 || steps != job->stepCount()) {
            __builtin_trap();
        }
        delete job;
    } else {
        if (job != nullptr || error.reason.empty()) {
            __builtin_trap();
        }
        (void)error.text();
    }
    return 0;
}

/*
 * Turns a job manager's history file into plain value records and prints one as text. read_history
 * decodes the stream one element at a time, takes each as a job, and flattens its steps, CPU usage
 * and machine statuses into HistoryRecord objects. Reading stops at the first element that fails
 * to decode or is not a job, and the records gathered until then are still returned. describe
 * works on such a record alone and needs no model objects.
 */
#include "tests/road/road_history.h"

#include <fcntl.h>
#include <unistd.h>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"

namespace road {

namespace {

std::string text(const string& s) {
    return std::string(s.data(), s.length());
}

}  // namespace

std::vector<HistoryRecord> read_history(const std::string& path, bool* ok) {
    // Runs once per process, on the first call, and before any decoding. The last byte of name
    // stays zero, so a host name that fills the buffer is still terminated.
    static Machine* local = [] {
        register_model_allocators();
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return Machine::find_machine(name, 1);
    }();
    (void)local;
    std::vector<HistoryRecord> out;
    if (ok != nullptr) {
        *ok = true;
    }
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY);
    // A file that cannot be opened gives an empty list with ok left true.
    if (fd == nullptr) {
        return out;
    }
    NetRecordStream s(fd);
    s.set_command(Step::UNLOCKED_ROUTE);
    s.decode();
    while (s.skiprecord()) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            if (ok != nullptr && e != nullptr) {
                *ok = false;
            }
            kz_discard_received(e);
            break;
        }
        Job* job = dynamic_cast<Job*>(e);
        if (job == nullptr) {
            kz_discard_received(e);
            if (ok != nullptr) {
                *ok = false;
            }
            break;
        }
        job->adoptSteps();
        JobStep::cursor_t cursor = nullptr;
        for (Step* step = job->getFirstStep(cursor); step != nullptr; step = job->getNextStep(cursor)) {
            HistoryRecord r;
            r.job_id = text(job->id());
            r.owner = text(job->owner());
            r.step_id = text(step->id());
            r.step_name = text(step->name());
            r.state = step->stateName();
            r.completion_code = step->completionCode();
            const Vector<MachineUsage*>& usages = step->machineUsages();
            for (int u = 0; u < usages.size(); ++u) {
                const Vector<DispatchUsage*>& dispatches = usages[u]->dispatchUsages();
                for (int k = 0; k < dispatches.size(); ++k) {
                    const rusage64& ru = dispatches[k]->jobUsage().usage;
                    // Seconds and microseconds are summed apart, so microseconds past a million
                    // carry over in the division: 1 s + 0 s and 600000 + 700000 us add 2.3.
                    r.job_cpu_seconds += static_cast<double>(ru.ru_utime_sec + ru.ru_stime_sec) +
                                         static_cast<double>(ru.ru_utime_usec + ru.ru_stime_usec) / 1e6;
                }
            }
            Step::MachineStatusList::cursor_t mc = nullptr;
            for (KzMachine* m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) {
                HistoryMachine hm;
                hm.name = text(m->name());
                // Without a status the machine is still listed, with an empty state and exit
                // status 0.
                if (Status* st = step->machineStatus(*m)) {
                    hm.state = st->stateName();
                    hm.exit_status = st->exitStatus();
                    for (int i = 0; i < st->messages().size(); ++i) {
                        hm.messages.push_back(text(st->messages()[i]));
                    }
                }
                r.machines.push_back(std::move(hm));
            }
            out.push_back(std::move(r));
        }
        // The records hold their own copies of the strings, so they outlive the job.
        delete job;
    }
    return out;
}

// The exit code is the second byte of the completion code: 768 (0x300) prints as 3, while 9 prints
// as 0. The wait status of each machine is printed undecoded.
std::string describe(const HistoryRecord& r) {
    std::string s = "step " + r.step_id + " (" + r.step_name + ") of job " + r.job_id + ", owner " + r.owner +
                    ": " + r.state + ", exit code " + std::to_string((r.completion_code >> 8) & 0xff) +
                    ", CPU " + std::to_string(r.job_cpu_seconds) + " s\n";
    for (const HistoryMachine& m : r.machines) {
        s += "  on " + m.name + ": " + m.state + ", wait status " + std::to_string(m.exit_status) + "\n";
        for (const std::string& msg : m.messages) {
            s += "    " + msg + "\n";
        }
    }
    return s;
}

}  // namespace road

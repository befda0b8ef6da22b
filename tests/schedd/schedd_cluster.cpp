/*
 * Runs one Kelda_schedd child against a temporary directory and talks to it over its own protocol,
 * playing the part of a command or of the central manager. A Cluster chooses its paths and ports
 * at construction; a test then calls writeConfiguration, startSchedd and waitStarted in that
 * order, and hands streamPort or another port to the free functions. These share no connection
 * state with the Cluster. make_job builds the Job that send_job submits, and job_start works on a
 * connection that its caller opens and ends. Failures come back as sentinel values such as -99, -1
 * or false, so the tests do the asserting.
 */
#include "tests/schedd/schedd_cluster.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/NetFile.h"
#include "tests/frame/frame_client.h"

namespace schedd_test {

int job_start(frame_test::Client& c, const std::string& step_id, const std::string& machine) {
    return job_start(c, step_id, std::vector<std::string>{machine});
}

// The transaction is left open on return, so one connection can carry several starts in a row; the
// caller ends it, as the last callback of start_steps does.
int job_start(frame_test::Client& c, const std::string& step_id, const std::vector<std::string>& machines) {
    if (!c.begin(3, KIND_CENTRAL_MANAGER, KIND_SCHEDD)) {
        return -99;
    }
    NetRecordStream& s = c.stream();
    string id(step_id.c_str());
    Ref<Step> step(Step::_allocFcn(), "job_start");
    step->id(id);
    step->machineCount(static_cast<int>(machines.size()));
    step->dispatchTime(1700000000);
    step->nodeLevel(210);
    Step::MachineStatusList::cursor_t at = nullptr;
    for (const std::string& machine : machines) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(machine.c_str(), 1), "job_start");
        step->machineStatusList().insert_last(
            new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get())), at);
    }
    Element* e = step.get();
    int answer = -99;
    // The step id goes ahead of the step itself, and each stage runs only if the one before
    // succeeded, so any failure leaves answer at -99.
    if (s.route(id) && s.route(e) && c.send() && c.reply()) {
        s.decode();
        // A failed decode may have touched answer, so the sentinel is put back.
        if (!s.route(answer)) {
            answer = -99;
        }
    }
    return answer;
}

int start_steps(int port, int connections, int count, const std::string& host,
                const std::vector<std::string>& names) {
    // Atomic because the callbacks of several connections add to it at the same time.
    std::atomic<int> refused{0};
    harness::share_out<frame_test::Client>(
        connections, count,
        [&](frame_test::Client& c) {
            if (!c.connectTcp(port, KIND_CENTRAL_MANAGER)) {
                refused.fetch_add(1);
                return false;
            }
            return true;
        },
        [&](frame_test::Client& c, int i) {
            // With three names, i = 4 starts step "<host>.5.0" on names[1]. The modulo needs at
            // least one name whenever count is above zero.
            std::string step = host + "." + std::to_string(i + 1) + ".0";
            if (job_start(c, step, names[i % names.size()]) != 1) {
                refused.fetch_add(1);
            }
        },
        [](frame_test::Client& c) { c.endTransmission(); });
    return refused.load();
}

bool get_jobid(int port, std::string& host, int& number) {
    frame_test::Client c;
    if (!c.connectTcp(port, KIND_COMMAND) || !c.begin(30, KIND_COMMAND, KIND_SCHEDD) || !c.send() ||
        !c.reply()) {
        return false;
    }
    c.stream().decode();
    // Both values are decoded into locals first, so host and number keep the caller's values when
    // any part of the exchange fails.
    string h;
    int n = -1;
    if (!c.stream().route(h) || !c.stream().route(n)) {
        return false;
    }
    host = h.data();
    number = n;
    c.endTransmission();
    return true;
}

Job* make_job(const std::string& host, int number, int steps, int executables) {
    // The initializer of a function-local static runs once per process, so the allocators are
    // registered before the first Job is allocated and not again on later calls.
    static bool once = [] {
        register_model_allocators();
        return true;
    }();
    (void)once;
    Job* job = Job::_allocFcn();
    job->scheddHost(host.c_str());
    job->submitHost(host.c_str());
    job->number(number);
    // Host "localhost" and number 7 give the job id "localhost.7", and its steps become
    // "localhost.7.0", "localhost.7.1" and so on, counting from 0.
    std::string id = host + "." + std::to_string(number);
    job->id(id.c_str());
    job->name("testjob");
    job->executableCount(executables);
    Credential* cred = new Credential();
    struct passwd* pw = ::getpwuid(::getuid());
    cred->uid(static_cast<int>(::getuid()));
    cred->gid(static_cast<int>(::getgid()));
    // getpwuid returns null for a uid without a passwd entry; the name then falls back to "root"
    // while the numeric ids stay those of the process.
    cred->userName(pw != nullptr ? pw->pw_name : "root");
    job->credential(*cred);
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::_allocFcn();
        s->id((id + "." + std::to_string(i)).c_str());
        s->number(i);
        s->stepVars(new StepVars());
        job->addStep(s);
    }
    return job;
}

namespace {

// Yields -1 both when no reply comes and when it cannot be decoded. The stream is left in decode
// mode, so a caller that sends more must call encode() first.
int read_ack(frame_test::Client& c) {
    if (!c.reply()) {
        return -1;
    }
    c.stream().decode();
    int v = -1;
    return c.stream().route(v) ? v : -1;
}

}  // namespace

Submission send_job(int port, Job* job, const std::vector<std::string>& executables, const std::string& jcf,
                    bool break_last, const std::function<bool(NetRecordStream&)>& after_a2) {
    Submission r;
    r.number = job->number();
    frame_test::Client c;
    // This reference keeps the job alive through the exchange. No path returns early, so the
    // matching rel_ref at the end also runs when the connection fails.
    job->get_ref("send_job");
    if (c.connectTcp(port, KIND_COMMAND) && c.begin(34, KIND_COMMAND, KIND_SCHEDD)) {
        NetRecordStream& s = c.stream();
        s.set_command(kz_route_word(KIND_COMMAND, KIND_SCHEDD, 34));
        Element* e = job;
        if (s.route(e) && c.send()) {
            r.a1 = read_ack(c);
        }
        if (r.a1 == 1) {
            // read_ack switched the stream to decoding; the files and the flag have to be encoded
            // again.
            s.encode();
            bool ok = true;
            for (size_t i = 0; i < executables.size() && ok; ++i) {
                // Only the last entry is cut short: with three executables, i = 0 and 1 go out
                // whole and i = 2 is the broken one. An empty list leaves nothing to break.
                if (break_last && i + 1 == executables.size()) {
                    // A file announced at 100 bytes of which only 10 come.
                    unsigned long long count = 100;
                    char bytes[10] = {};
                    ok = s.route(count) && s.endofrecord(1) && s.route_bytes(bytes, sizeof bytes) &&
                         s.endofrecord(1);
                } else {
                    NetFile f(executables[i].c_str(), s);
                    ok = f.send() >= 0;
                }
            }
            int flag = jcf.empty() ? 0 : 1;
            // The flag is sent even when it is 0, which tells the receiver that no job command
            // file follows.
            if (ok && s.route(flag) && s.endofrecord(1)) {
                if (flag) {
                    NetFile f(jcf.c_str(), s);
                    f.send();
                }
            }
            // Read even if a file or the flag failed to go out, so that a refusal sent by the job
            // manager still reaches the result.
            r.a2 = read_ack(c);
        }
        // The hook runs only after a second acknowledgement of 1. Every other outcome on an open
        // transaction, including a refused first acknowledgement, ends with the normal end of
        // transmission.
        if (r.a2 == 1 && after_a2 && !after_a2(c.stream())) {
            c.close();
        } else {
            c.endTransmission();
        }
    }
    job->rel_ref("send_job");
    return r;
}

Cluster::Cluster(pid_t keys_of) {
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path(), keys_of);
    spool = dir.file("spool");
    logFile = dir.file("ScheddLog");
    ::mkdir(spool.c_str(), 0755);
    streamPort = harness::free_port(SOCK_STREAM);
    statusPort = harness::free_port(SOCK_STREAM);
    negotiatorPort = harness::free_port(SOCK_STREAM);
    collectorPort = harness::free_port(SOCK_STREAM);
    resourceManagerPort = harness::free_port(SOCK_STREAM);
}

Cluster::~Cluster() {
    // The body of a destructor runs before the members are destroyed, so the child is stopped
    // while its directory and configuration segment still exist.
    schedd.stop();
}

// debug and localhostMachine are read at the time of the call, so set them before
// writeConfiguration. Non-empty extra and localhostMachine must end in a newline, because the
// machine stanza's opening and its closing brace follow them directly.
std::string Cluster::configuration(const std::string& extra) const {
    return "CLUSTER_NAME = scheddtest\n"
           "CENTRAL_MANAGER_LIST = localhost\n"
           "RESOURCE_MGR_LIST = localhost\n"
           "SPOOL = " +
           spool +
           "\n"
           "COMM = " +
           dir.file("comm") +
           "\n"
           "SCHEDD_LOG = " +
           logFile +
           "\n"
           "SCHEDD_DEBUG = " +
           debug +
           "\n"
           "SCHEDD_STREAM_PORT = " +
           std::to_string(streamPort) +
           "\n"
           "SCHEDD_STATUS_PORT = " +
           std::to_string(statusPort) +
           "\n"
           "NEGOTIATOR_STREAM_PORT = " +
           std::to_string(negotiatorPort) +
           "\n"
           "COLLECTOR_DGRAM_PORT = " +
           std::to_string(collectorPort) +
           "\n"
           "RESOURCE_MGR_STREAM_PORT = " +
           std::to_string(resourceManagerPort) + "\n" + extra + "machine localhost {\n" + localhostMachine +
           "}\n";
}

std::string Cluster::writeConfiguration(const std::string& extra) {
    return segment->write(configuration(extra));
}

void Cluster::startSchedd(const std::vector<std::string>& extra_options) {
    std::vector<std::string> words = {KELDA_SCHEDD, "-f", "--munge-socket=" + harness::SuiteMunged::socket(),
                                      "--shutdown-wait=2000"};
    // Extra options come after the fixed ones on the command line.
    words.insert(words.end(), extra_options.begin(), extra_options.end());
    schedd.start(words, dir.file("schedd.out"));
}

std::string Cluster::log() const {
    return harness::read_file(logFile);
}

int Cluster::occurrences(const std::string& text) const {
    return harness::count_of(log(), text);
}

// Rereads the log on each poll and searches it from the beginning, so text logged earlier
// satisfies the wait at once. To wait for a repeat, compare occurrences() before and after.
bool Cluster::waitForLog(const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

// The three waits run one after another, each with its own 15000 ms limit, so success can take up
// to about 45 seconds; the first that times out ends the check.
bool Cluster::waitStarted() const {
    return waitForLog("KELDA_SCHEDD STARTING UP") &&
           waitForLog("Listening on port " + std::to_string(statusPort)) &&
           waitForLog("Listening on port " + std::to_string(streamPort));
}

}  // namespace schedd_test

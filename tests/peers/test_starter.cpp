// A stand-in starter for the execution daemon's tests. Started by Kelda_startd as its starter
// ("Kelda_starter -p 211 -s <step id> -c <comm dir>"), it asks the daemon for its job (88) over the daemon's
// Unix socket and then behaves as the job's name says:
//   complete   reports READY (2) and RUNNING (4), ends its tasks (117), reports COMPLETED (11) with a usage
//              of 1.5 s user time and exits 0;
//   orphans    forks a sleeping child, a child that calls setsid and a double-forked grandchild, writes
//              their pids to <comm dir>/orphans.<step id>, reports RUNNING and exits 3 without a final
//              status;
//   busy       forks a child that burns 0.6 s of CPU and then sleeps (its pid in <comm dir>/task.<step id>),
//              reports RUNNING, and waits for <comm dir>/go.<step id> before it reports COMPLETED;
//   memory     as busy, with a child that holds 200 MB of touched memory;
//   ready      reports READY (2) and waits for <comm dir>/go.<step id> before it reports COMPLETED;
//   vanish     exits 0 once it has its job, without a status;
//   latency    makes <comm dir>/running.<step id> as soon as it has its job, reports COMPLETED and exits 0.
// The job's machines must be known to take it in: localhost, this host and those of TEST_STARTER_MACHINES.
// It logs what it does to <comm dir>/test_starter.<step id>.log.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"

namespace {

std::string comm;
std::string step_id;
FILE* out = stderr;

void say(const std::string& text) {
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

std::string daemon_socket() {
    return comm + "/" + StartdUnixStreamFileName;
}

bool send_status(int code, double user_seconds = 0) {
    frame_test::Client c;
    if (!c.connectUnix(daemon_socket().c_str(), KIND_STARTER) || !c.begin(63, KIND_STARTER, KIND_STARTD)) {
        say("cannot connect for 63");
        return false;
    }
    Ref<Status> st(new Status(), "test_starter");
    st->state(code);
    if (user_seconds > 0) {
        auto* usage = new DispatchUsage();
        usage->jobUsage().usage.ru_utime_sec = static_cast<long long>(user_seconds);
        usage->jobUsage().usage.ru_utime_usec =
            static_cast<long long>((user_seconds - static_cast<long long>(user_seconds)) * 1e6);
        st->dispatchUsage(usage);
    }
    datum d{};
    string id = step_id.c_str();
    int ack = 0;
    bool ok = StarterWire::encodeStatusBuffer(*st, &d) == 1 && c.stream().route(id) && c.stream().route(&d) &&
              c.send() && c.reply() && c.stream().route(ack);
    std::free(d.dptr);
    say("status " + std::to_string(code) + " ack " + std::to_string(ack));
    return ok && ack == 1;
}

bool tasks_ended() {
    frame_test::Client c;
    string id = step_id.c_str();
    int ack = 0;
    bool ok = c.connectUnix(daemon_socket().c_str(), KIND_STARTER) &&
              c.begin(117, KIND_STARTER, KIND_STARTD) && c.stream().route(id) && c.send() && c.reply() &&
              c.stream().route(ack);
    say("117 ack " + std::to_string(ack));
    return ok;
}

// SendJobStep: the job's name, or "" when none came.
std::string fetch_job() {
    frame_test::Client c;
    if (!c.connectUnix(daemon_socket().c_str(), KIND_STARTER) || !c.begin(88, KIND_STARTER, KIND_STARTD)) {
        say("cannot connect for 88");
        return "";
    }
    string id = step_id.c_str();
    int answer = -1;
    if (!c.stream().route(id) || !c.send() || !c.reply() || !c.stream().route(answer)) {
        say("88: no answer");
        return "";
    }
    say("88 answer " + std::to_string(answer));
    if (answer != 1) {
        return "";
    }
    Element* e = nullptr;
    if (!c.reply()) {
        say("88: no job record");
        return "";
    }
    if (!Element::route_decode(c.stream(), e)) {
        say("88: the job cannot be read");
        return "";
    }
    Ref<Job> job(dynamic_cast<Job*>(e), "test_starter");
    c.stream().encode();
    int ack = 1;
    c.stream().route(ack);
    c.send();
    return job ? std::string(job->name().data()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0) {
            step_id = argv[i + 1];
        } else if (std::strcmp(argv[i], "-c") == 0) {
            comm = argv[i + 1];
        }
    }
    if (FILE* f = std::fopen((comm + "/test_starter." + step_id + ".log").c_str(), "a")) {
        out = f;
        ::dup2(::fileno(f), 2);
    }
    if (Thread::current() == nullptr) {
        Thread::adopt("test_starter");
    }
    register_model_allocators();
    // The job's machine list names machines by name; they must be in the machine table to be taken in.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    for (const char* name : {"localhost", static_cast<const char*>(host)}) {
        if (Machine* m = Machine::find_machine(name, 1)) {
            m->rel_ref("test_starter");
        }
    }
    // And the machines a test names in TEST_STARTER_MACHINES (comma-separated): a step of several machines
    // names them all.
    if (const char* more = std::getenv("TEST_STARTER_MACHINES")) {
        std::string list = more;
        for (size_t at = 0; at < list.size();) {
            size_t comma = list.find(',', at);
            std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (!name.empty()) {
                if (Machine* m = Machine::find_machine(name.c_str(), 1)) {
                    m->rel_ref("test_starter");
                }
            }
            at = comma == std::string::npos ? list.size() : comma + 1;
        }
    }
    std::string mode = fetch_job();
    say("mode " + mode);
    if (mode == "latency") {
        int fd = ::open((comm + "/running." + step_id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
        send_status(11);
        return 0;
    }
    if (mode == "complete") {
        send_status(2);
        send_status(4);
        tasks_ended();
        send_status(11, 1.5);
        return 0;
    }
    if (mode == "orphans") {
        pid_t plain = fork();
        if (plain == 0) {
            ::sleep(300);
            _exit(0);
        }
        pid_t leader = fork();
        if (leader == 0) {
            ::setsid();
            ::sleep(300);
            _exit(0);
        }
        int pipefd[2];
        (void)!::pipe(pipefd);
        pid_t middle = fork();
        if (middle == 0) {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                ::close(pipefd[0]);
                ::sleep(300);
                _exit(0);
            }
            (void)!::write(pipefd[1], &grandchild, sizeof grandchild);
            _exit(0);
        }
        pid_t grandchild = 0;
        (void)!::read(pipefd[0], &grandchild, sizeof grandchild);
        ::waitpid(middle, nullptr, 0);
        std::ofstream pids(comm + "/orphans." + step_id);
        pids << plain << " " << leader << " " << grandchild << "\n";
        pids.close();
        send_status(4);
        return 3;
    }
    if (mode == "ready") {
        send_status(2);
        std::string go = comm + "/go." + step_id;
        for (int i = 0; i < 3000 && ::access(go.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        send_status(11);
        return 0;
    }
    if (mode == "busy" || mode == "memory") {
        pid_t child = fork();
        if (child == 0) {
            if (mode == "memory") {
                constexpr size_t kBytes = 200u << 20;
                auto* block = static_cast<volatile char*>(std::malloc(kBytes));
                for (size_t i = 0; block != nullptr && i < kBytes; i += 4096) {
                    block[i] = 1;
                }
            }
            harness::burn_cpu(0.6);
            ::sleep(300);
            _exit(0);
        }
        std::ofstream(comm + "/task." + step_id) << child << "\n";
        send_status(4);
        std::string go = comm + "/go." + step_id;
        for (int i = 0; i < 3000 && ::access(go.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        send_status(11);
        return 0;
    }
    return 0;
}

// A stand-in execution daemon for the helpers' tests: a daemon on the frame (kind KIND_STARTD) that listens
// on --stream-port and, with -c DIR, on the Unix-domain datagram socket DIR/startd_unix_dgram, and takes
//   28 XEvent (a datagram from the keyboard-idle daemon): no body; logs "@@@ XEvent" and the two
//      X_EVENT_NOTIFICATION lines;
//   167 SpawnMpichParallelTaskCmd: plays the execution daemon and the step's starter together: reads the step
//      id and answers 1, or -8 for a step it does not know, -9 for one that has ended; reads the command and
//      the stdio flag and answers 0, or -7 when the step's tasks have all started; after the spawner's ready
//      record it runs the command (its words, no shell) with its output and error on the connection, then
//      closes the connection.
// The steps: TEST_STARTD_STEPS="id[:ended|:full],..." (a step without a mark has tasks to start).
// Started by a master (as Kelda_startd) it takes the master's options (-f, -d, -c DIR, -C DIR), reads the
// cluster configuration for its ports and log, logs "TestStartd: pid P argv: W W ..." with the command line
// it was started with once its listeners run, and "TestStartd: SIGHUP" on SIGHUP (then reads its
// configuration again); SIGTERM ends it with 0.
// With --adapters it also plays an execution daemon's adapter side for the region manager's tests
// (test_startd_adapters.h).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "tests/peers/test_startd_adapters.h"

namespace {

std::string command_line;

// The state of a step named in TEST_STARTD_STEPS: "" unknown, "run", "ended" or "full".
std::string step_state(const std::string& id) {
    const char* steps = std::getenv("TEST_STARTD_STEPS");
    std::string all = steps != nullptr ? steps : "";
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string entry = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t colon = entry.find(':');
        if (entry.substr(0, colon) == id) {
            return colon == std::string::npos ? "run" : entry.substr(colon + 1);
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return "";
}

struct XEventCommand : InboundTransAction {
    XEventCommand(NetRecordStream* s, Machine* m) : InboundTransAction(28, s, m) {}
    void do_command() override {
        dprintfx(D_ALWAYS, "@@@ XEvent\n");
        dprintfx(D_ALWAYS, "X_EVENT_NOTIFICATION: Starting.\n");
        dprintfx(D_ALWAYS, "X_EVENT_NOTIFICATION: Completed.\n");
    }
};

struct SpawnMpichTask : InboundTransAction {
    SpawnMpichTask(NetRecordStream* s, Machine* m) : InboundTransAction(167, s, m) {}

    bool answer(int value) {
        stream_->encode();
        return stream_->route(value) && stream_->endofrecord(1);
    }

    void do_command() override {
        // The connection ends with this transaction.
        status = 0;
        string step;
        if (!stream_->route(step)) {
            dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
            return;
        }
        dprintfx(D_ALWAYS, "PASS_SOCKET: received SPAWN_MPICH_TASK for job step %s.\n", step.data());
        const std::string state = step_state(step.data());
        if (state.empty() || state == "ended") {
            answer(state.empty() ? -8 : -9);
            return;
        }
        if (!answer(1)) {
            return;
        }
        string command;
        int stdio = -1;
        stream_->decode();
        if (!stream_->skiprecord() || !stream_->route(command) || !stream_->route(stdio)) {
            return;
        }
        dprintfx(D_ALWAYS, "Task command \"%s\", stdio %d.\n", command.data(), stdio);
        if (state == "full") {
            answer(-7);
            return;
        }
        int ready = 0;
        if (!answer(0)) {
            return;
        }
        stream_->decode();
        if (!stream_->skiprecord() || !stream_->route(ready) || ready != 1) {
            return;
        }
        ArgList args;
        if (args.make(command.data()) != 0) {
            return;
        }
        Process task;
        FileDesc* fds[3] = {nullptr, stream_->file(), stream_->file()};
        if (task.spawnv(nullptr, 3, fds, args[0], args.argv()) < 0) {
            dprintfx(D_ALWAYS, "Cannot start the task %s: %m.\n", args[0]);
            return;
        }
        int rc = task.wait();
        dprintfx(D_ALWAYS, "The task of step %s ended with status %d.\n", step.data(), rc);
    }
};

class TestStartd : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        // -d (start drained) is the execution daemon's own option; the frame reads the rest.
        std::vector<char*> args(argv, argv + argc);
        test_startd_adapters::take_options(args);
        std::vector<char*> rest;
        for (size_t i = 0; i < args.size(); ++i) {
            command_line += (i > 0 ? " " : "") + std::string(args[i]);
            if (i == 0 || std::strcmp(args[i], "-d") != 0) {
                rest.push_back(args[i]);
            }
        }
        rest.push_back(nullptr);
        KzNetProcess::initialize(static_cast<int>(rest.size()) - 1, rest.data());
        CommandTable& t = commandTable();
        t.set(28, "XEvent", CommandDriver<XEventCommand>::run);
        t.set(167, "SpawnMpichParallelTaskCmd", CommandDriver<SpawnMpichTask>::run);
        test_startd_adapters::register_commands(t);
        return 0;
    }
    int transactionOrigin() override { return KIND_STARTD; }
    void set_sigs() override {
        KzNetProcess::set_sigs();
        if (test_startd_adapters::on()) {
            test_startd_adapters::set_sigs(*this);
        }
    }
    int startThreads() override {
        int rc = KzNetProcess::startThreads();
        dprintfx(D_ALWAYS, "TestStartd: pid %d argv: %s\n", static_cast<int>(::getpid()),
                 command_line.c_str());
        if (test_startd_adapters::on()) {
            test_startd_adapters::start();
        }
        return rc;
    }
    void handleSignal(int sig) override {
        if (!test_startd_adapters::on() || !test_startd_adapters::handle_signal(sig)) {
            KzNetProcess::handleSignal(sig);
        }
    }
    void handleSighup() override {
        dprintfx(D_ALWAYS, "TestStartd: SIGHUP\n");
        KzNetProcess::handleSighup();
    }
    const char* netprocessUnixDgramPath() override {
        if (dgram_path_.empty() && !commDirectory().empty()) {
            dgram_path_ = commDirectory() + "/" + StartdUnixDgramFileName;
        }
        return dgram_path_.empty() ? nullptr : dgram_path_.data();
    }

private:
    string dgram_path_;
};

}  // namespace

int main(int argc, char** argv) {
    TestStartd* daemon = new TestStartd;
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}

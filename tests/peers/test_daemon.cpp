// test_daemon: stands in for a daemon the master starts that Kelda does not have yet (the execution daemon,
// the keyboard-idle daemon ...). A daemon on the frame, of the kind its name (argv[0]) says
// (Kelda_startd: the execution daemon, with its ports and log from the configuration), that:
//   - logs "TestDaemon: pid P argv: W W W ..." with the command line it was started with;
//   - takes the options the master passes (-f, -d, -c DIR, -C DIR) and nothing else;
//   - listens on its kind's configured stream port (so a test can see it answer);
//   - logs "TestDaemon: SIGHUP" on SIGHUP (and reads its configuration again), ends with 0 on SIGTERM;
//   - with KELDA_TEST_DAEMON_EXIT=N in its environment, exits with status N right after its start-up.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"

namespace {

std::string command_line;

int kind_of(const char* argv0) {
    const char* base = std::strrchr(argv0, '/');
    base = base != nullptr ? base + 1 : argv0;
    if (std::strcmp(base, "Kelda_kbdd") == 0) {
        return KIND_KBDD;
    }
    if (std::strcmp(base, "Kelda_region_mgr") == 0) {
        return KIND_REGION_MANAGER;
    }
    if (std::strcmp(base, "Kelda_resource_mgr") == 0) {
        return KIND_RESOURCE_MANAGER;
    }
    if (std::strcmp(base, "Kelda_negotiator") == 0) {
        return KIND_CENTRAL_MANAGER;
    }
    return KIND_STARTD;
}

class TestDaemon : public KzNetProcess {
public:
    explicit TestDaemon(int kind) : kind_(kind) {}
    int initialize(int argc, char** argv) override {
        // -d (start drained) is the execution daemon's own option; the frame reads the rest.
        std::vector<char*> rest;
        for (int i = 0; i < argc; ++i) {
            if (i > 0 && std::strcmp(argv[i], "-d") == 0) {
                continue;
            }
            rest.push_back(argv[i]);
        }
        rest.push_back(nullptr);
        return KzNetProcess::initialize(static_cast<int>(rest.size()) - 1, rest.data());
    }
    int transactionOrigin() override { return kind_; }
    int startThreads() override {
        int rc = KzNetProcess::startThreads();
        dprintfx(D_ALWAYS, "TestDaemon: pid %d argv: %s\n", static_cast<int>(::getpid()),
                 command_line.c_str());
        if (const char* code = std::getenv("KELDA_TEST_DAEMON_EXIT")) {
            exit(std::atoi(code));
        }
        return rc;
    }
    void handleSighup() override {
        dprintfx(D_ALWAYS, "TestDaemon: SIGHUP\n");
        KzNetProcess::handleSighup();
    }

private:
    int kind_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        command_line += (i > 0 ? " " : "") + std::string(argv[i]);
    }
    TestDaemon* daemon = new TestDaemon(kind_of(argv[0]));
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}

// A cluster of several hosts on this machine, for the cluster tests.
//
// Each host is a set of namespaces of its own (network, host name, process, mount and IPC), held by a
// first process that the test makes: its own host name, its own address on one bridge, its own munged (all
// of them with one key), its own configuration segment, and its own directories. Every host sees the same
// paths: the host's directory (hosts/<name> below the cluster's directory) is mounted, in that host only,
// on the cluster's "host" directory, so one configuration serves all of them and each daemon still writes
// its own log, spool and sockets. A hosts file that names every host is mounted on /etc/hosts in each. The
// bridge sits in a namespace of its own, so the cluster's addresses and ports (the daemons' default ports)
// clash with nothing on the machine or in another test. The configuration file is written once; each
// host's configurator writes it into that host's segment (under the key of the test's own segment, which
// the test process reads), and each host has its own master configuration file naming it. Nothing a host
// does to its segments (kzrctl rmshm, the configurator's -d or -u) reaches another host or another test.
//
// Teardown: the destructor kills the first process of every namespace; the kernel then ends every process
// of that host (its masters and daemons too) and the namespaces go with them. The same happens when the
// test process dies, killed or not: the first processes die with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"
#include "tests/harness/munge.h"
#include "tests/road/road_history.h"

namespace cluster_test {

constexpr int kWaitMs = 30000;

// The job ids a kzsubmit output says were submitted, in order.
std::vector<std::string> submitted(const std::string& output);

// The first process of a set of new namespaces, and the words that run a program in them.
class Namespaces {
public:
    Namespaces() = default;
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // Makes the namespaces (flags for unshare; CLONE_NEWPID is always added): with CLONE_NEWUTS the host
    // name is set, with CLONE_NEWNS a fresh /proc is mounted and each pair of binds (source, target) is
    // mounted. Empty, or why it failed.
    std::string make(int flags, const std::string& hostname,
                     const std::vector<std::pair<std::string, std::string>>& binds);
    // Kills the first process (and so everything in the namespaces) and waits until it is gone.
    void destroy();
    // The words that run words in these namespaces, in directory dir.
    std::vector<std::string> enter(const std::vector<std::string>& words, const std::string& dir = "/") const;
    pid_t first() const { return first_; }

private:
    pid_t outer_ = -1;  // the test's child that made the namespaces
    pid_t first_ = -1;  // the namespaces' first process, numbered as the test sees it
};

struct Host {
    std::string name;
    std::string address;
    std::string dir;  // its directory as the test sees it (hosts/<name>)
    Namespaces ns;
    harness::PrivateMunged munged;
    // Seconds this host's wall clock runs ahead of the machine's (set before Cluster::build): every program
    // of the host, its munged too, reads the clock through the clock-shift library.
    int clockAhead = 0;
    // Extra environment for every program of this host ("NAME=value").
    std::vector<std::string> env;
    // Whether the host runs an execution daemon, and more lines for its machine stanza (set before
    // Cluster::build).
    bool runsStartd = true;
    std::string stanza;

    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string masterLog() const { return harness::read_file(file("log/MasterLog")); }
    // The messages the host's mail program stored.
    std::vector<std::string> mails() const;
};

class Cluster {
public:
    // Empty when namespaces, a bridge and its links can be made here; else why not (a test skips then).
    static std::string unavailable();

    explicit Cluster(int hosts);
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Makes the hosts, the bridge, the munged of every host and the configuration. Empty, or the error.
    std::string build();
    // The configuration text (every host has its machine stanza); extra goes to the top level.
    std::string configuration() const;
    // kzrctl start on every host, then waits until each host's master runs its job manager and execution
    // daemon, and the central manager's host its negotiator. Empty, or what did not start.
    std::string start();

    // Runs words on host i (its environment and munged), to its end.
    harness::Outcome run(size_t i, const std::vector<std::string>& words, int timeout_ms = 60000);
    // The words that run words on host i as the cluster's ordinary user (nobody), in the user directory.
    std::vector<std::string> asUser(const std::vector<std::string>& words) const;
    // A program of the build that the ordinary user can run.
    std::string userProgram(const std::string& program) const;
    // Writes a file of the user's into the user directory.
    void userFile(const std::string& name, const std::string& text, mode_t mode = 0644) const;
    // The user's one-step jobs: their program task.sh (which sleeps for its third argument's seconds,
    // when given, then prints "HOST N ran as USER on EXECUTION-HOST"), and the loop submit.sh that writes
    // a job command file per job into jobs/ (output and error files out/HOST.N.out and .err) and submits
    // it with kzsubmit to its host's job manager.
    void userJobs() const;
    // The words that run that loop on host i as the user: count jobs whose tasks sleep seconds first. The
    // loop's jobs are named by tag (in place of HOST above; the host's name when empty).
    std::vector<std::string> submitLoop(size_t i, int count, int seconds = 0,
                                        const std::string& tag = "") const;
    // Makes the cluster's machines known to this process: a stored step or history record names its
    // machines by key, and a reader decodes only machines it knows.
    void knowMachines() const;
    // Host i's job manager's history records.
    std::vector<road::HistoryRecord> history(size_t i) const;
    // Starts words on host i as a child of the test.
    void spawn(size_t i, harness::Child& child, const std::vector<std::string>& words,
               const std::string& output);
    // Sends sig to pid, a process of host i numbered as that host sees it.
    bool signal(size_t i, int pid, int sig);

    // The pids (as host i numbers them) the master's log gives for the daemon name, in order.
    std::vector<int> daemonPids(size_t i, const std::string& name) const;
    // Waits until host i's master log names count pids of the daemon; the last one, or -1.
    int waitDaemon(size_t i, const std::string& name, size_t count, int timeout_ms = kWaitMs) const;
    bool waitForLog(size_t i, const std::string& log, const std::string& text,
                    int timeout_ms = kWaitMs) const;
    std::string log(size_t i, const std::string& log) const {
        return harness::read_file(hosts[i]->file("log/" + log));
    }

    // Takes host i's link off the bridge (down) or puts it back (up).
    bool link(size_t i, bool up);

    // The path every host sees as its own directory.
    std::string hostPath(const std::string& name = "") const {
        return dir.path() + "/host" + (name.empty() ? "" : "/" + name);
    }

    harness::TempDir dir{"kelda-cluster", 0755};
    std::vector<std::unique_ptr<Host>> hosts;
    Namespaces bridge;
    std::unique_ptr<frame_test::ConfigSegment> segment;
    std::string extra;
    // CENTRAL_MANAGER_LIST (the first host when empty; set before Cluster::build).
    std::string centralManagers;
    // RESOURCE_MGR_LIST (the first host when empty; set before Cluster::build).
    std::string resourceManagers;
    // The resource manager program that the first host's master runs (set before Cluster::build).
    std::string resourceManager = TEST_RESMGR;
    // The ordinary user's directory, seen alike by every host (as a shared file system would be), and its
    // owner.
    std::string userDir() const { return dir.file("user"); }
    uid_t uid = 0;
    gid_t gid = 0;

private:
    // The words that run words on host i, with its environment, in its directory.
    std::vector<std::string> onHost(size_t i, const std::vector<std::string>& words) const;
    std::string runOn(const Namespaces& ns, const std::vector<std::string>& words);
};

// The ids of the jobs on a host's job queue file, each with the number of times it is there. Read once its
// job manager has shut down: the file opens only once the job manager has let it go (a large queue takes a
// while after the shutdown line; the file closes after the last count is logged); empty with a failure of
// the test when it never does.
std::map<std::string, int> queue_of(const Cluster& cluster, size_t host = 0);

// The fixture of the tests of hosts in network namespaces: skipped where the namespaces cannot be made.
class NamespaceHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = Cluster::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << "The cluster tests need network namespaces: " << why << ".";
        }
    }
};

// The last 6000 characters of a log, for a failure's message.
inline std::string tail(const std::string& text) {
    return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text;
}

}  // namespace cluster_test

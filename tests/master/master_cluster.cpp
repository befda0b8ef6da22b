/*
 * Runs a real master and its daemons for one test and watches them from outside, through log
 * files, the mail directory and /proc. A Node chooses paths and ports when it is built and turns
 * its fields into configuration text in write(), so a test sets the fields first, then writes,
 * then starts the master. Daemon pids are not stored: they are parsed from the master's log at
 * each question, and the same parsing tells stopAll() what to kill. NodeTest adds start sequences
 * that wait for log lines, and in_child() runs a function in a forked process and brings its text
 * back.
 */
#include "tests/master/master_cluster.h"

#include <dirent.h>
#include <sched.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace master_test {

namespace {

// pid has not ended (a zombie of the test's own counts as ended and is reaped).
bool alive(int pid) {
    // Zero and negative pids must stop here: waitpid(-1) would reap an arbitrary child, and kill()
    // would address a process group. A timed-out wait yields -1, so such values do arrive.
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    // Reaping discards the exit status, so a waitExit() for the same pid afterwards can only time
    // out. For a process that is not a child, waitpid fails and the checks below decide.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return false;
    }
    if (::kill(pid, 0) != 0) {
        return false;
    }
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the parenthesised program name, which may itself contain ')', hence
    // the search from the end. In "412 (sh) Z" the last ')' is at 7 and the state at 9. Text
    // without a state letter counts as alive.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The numbers that follow each occurrence of prefix in text.
std::vector<int> numbers_after(const std::string& text, const std::string& prefix) {
    std::vector<int> out;
    // Results keep log order, so back() is the latest start. atoi stops at the first non-digit, so
    // the rest of the line does no harm.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        out.push_back(std::atoi(text.c_str() + at + prefix.size()));
    }
    return out;
}

// pid runs with this node's master configuration file (so it is one of this test's processes, never a
// process that merely reuses a pid named in an old log line).
bool ours(int pid, const std::string& master_file) {
    std::string env = harness::read_file("/proc/" + std::to_string(pid) + "/environ");
    // Entries in environ end with a NUL; including it in the search keeps a path from matching a
    // longer one that begins with it.
    return env.find("KELDA_CONFIG=" + master_file + std::string(1, '\0')) != std::string::npos;
}

}  // namespace

Node::Node() {
    // Background masters leave their first process: their daemons stay the test's descendants.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The segment comes first because the master file written next needs its path and its key.
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    frame_test::ConfigSegment::write_file(segment->masterFile(),
                                          "KeldaConfig = kelda.conf\nKeldaConfigShmKey = " +
                                              std::to_string(segment->key()) + "\nKeldaUserid = nobody\n");
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    host = name;
    masterLogFile = dir.file("MasterLog");
    scheddLogFile = dir.file("ScheddLog");
    startdLogFile = dir.file("StartdLog");
    mailDir = dir.file("mail");
    comm = dir.file("comm");
    spool = dir.file("spool");
    ::mkdir(mailDir.c_str(), 0755);
    ::mkdir(spool.c_str(), 0755);
    ::mkdir(comm.c_str(), 0777);
    ::chmod(comm.c_str(), 01777);
    for (int* p : {&masterPort, &scheddPort, &scheddStatusPort, &startdPort, &negotiatorPort, &resmgrPort}) {
        *p = harness::free_port(SOCK_STREAM);
    }
    // Datagram ports are probed separately, since a number free for streams may be taken for
    // datagrams.
    for (int* p : {&masterDgramPort, &startdDgramPort, &collectorPort}) {
        *p = harness::free_port(SOCK_DGRAM);
    }
}

Node::~Node() {
    stopAll();
}

std::string Node::configuration() const {
    std::ostringstream c;
    // The fields are read at each call, so a change takes effect at the next write(). The extra
    // text lands before the first machine block and machineExtra inside this host's block; both
    // must end with a newline, or the following text joins their last line.
    c << "CLUSTER_NAME = mastertest\n"
      << "KELDA_ADMIN = " << admins << "\n"
      << "CENTRAL_MANAGER_LIST = " << centralManagers << "\n"
      << "RESOURCE_MGR_LIST = " << resourceManagers << "\n"
      << "MAIL = " << TEST_MAILER << " -t " << mailDir << "\n"
      << "RESTARTS_PER_HOUR = " << restartsPerHour << "\n"
      << "OBITUARY_LOG_LENGTH = " << lines << "\n"
      << "COMM = " << comm << "\n"
      << "SPOOL = " << spool << "\n"
      << "LOG = " << dir.path() << "\n"
      << "MASTER = " << KELDA_MASTER << "\n"
      << "MASTER_LOG = " << masterLogFile << "\n"
      << "MASTER_DEBUG = " << masterDebug << "\n"
      << "MASTER_STREAM_PORT = " << masterPort << "\n"
      << "MASTER_DGRAM_PORT = " << masterDgramPort << "\n"
      << "SCHEDD = " << KELDA_SCHEDD << "\n"
      << "SCHEDD_LOG = " << scheddLogFile << "\n"
      << "SCHEDD_STREAM_PORT = " << scheddPort << "\n"
      << "SCHEDD_STATUS_PORT = " << scheddStatusPort << "\n"
      << "STARTD = " << TEST_STARTD << "\n"
      << "STARTD_LOG = " << startdLogFile << "\n"
      << "STARTD_STREAM_PORT = " << startdPort << "\n"
      << "STARTD_DGRAM_PORT = " << startdDgramPort << "\n"
      << "STARTD_COREDUMP_DIR = " << startdCoreDir << "\n"
      << "STARTER = " << starter << "\n"
      << "NEGOTIATOR_STREAM_PORT = " << negotiatorPort << "\n"
      << "COLLECTOR_DGRAM_PORT = " << collectorPort << "\n"
      << "RESOURCE_MGR_STREAM_PORT = " << resmgrPort << "\n"
      << "JOB_LIMIT_POLICY = 60\n"
      << "JOB_ACCT_Q_POLICY = 60\n"
      << extra << "machine " << host << " {\n"
      << "SCHEDD_RUNS_HERE = " << (schedd ? "true" : "false") << "\n"
      << "STARTD_RUNS_HERE = " << (startd ? "true" : "false") << "\n"
      << machineExtra << "}\n"
      << "machine localhost {\n"
      << "SCHEDD_RUNS_HERE = false\n"
      << "STARTD_RUNS_HERE = false\n"
      << "}\n";
    return c.str();
}

std::string Node::write() {
    return segment->write(configuration());
}

void Node::startMaster(const std::vector<std::string>& options, bool foreground) {
    std::vector<std::string> words = {KELDA_MASTER};
    if (foreground) {
        words.push_back("-f");
    }
    words.insert(words.end(), options.begin(), options.end());
    // This is the pid of the spawned process. A master in the background goes on under another
    // pid, which waitMaster() finds in the log.
    master = harness::spawn(words, dir.file("master.out"));
}

int Node::waitMaster() {
    int pid = -1;
    harness::eventually(
        [&] {
            // An earlier master's line satisfies this at once, so after a recycle wait for the
            // second line before calling.
            std::vector<int> pids = numbers_after(masterLog(), "Kelda_master: pid ");
            if (pids.empty()) {
                return false;
            }
            pid = pids.back();
            return true;
        },
        kWaitMs);
    return pid;
}

std::vector<int> Node::daemonPids(const std::string& name) const {
    return numbers_after(masterLog(), name + " started, pid = ");
}

int Node::daemonPid(const std::string& name) const {
    std::vector<int> pids = daemonPids(name);
    return pids.empty() ? -1 : pids.back();
}

int Node::waitDaemon(const std::string& name, size_t count) {
    if (!harness::eventually([&] { return daemonPids(name).size() >= count; }, kWaitMs)) {
        return -1;
    }
    // count is 1-based and must be at least 1: with 2 this returns the second start, even if a
    // third has been logged since.
    return daemonPids(name)[count - 1];
}

bool Node::waitGone(int pid, int timeout_ms) {
    return harness::eventually([&] { return !alive(pid); }, timeout_ms);
}

bool Node::waitForLog(const std::string& path, const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return log(path).find(text) != std::string::npos; }, timeout_ms);
}

int Node::count(const std::string& path, const std::string& text) const {
    std::string all = log(path);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::string> Node::mails() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(mailDir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "mail-", 5) == 0) {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting makes the result depend on the file names alone.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& n : names) {
        out.push_back(harness::read_file(mailDir + "/" + n));
    }
    return out;
}

void Node::stopAll() {
    // Everything the logs name as started here: masters, then their daemons.
    std::set<int> pids;
    for (int pid : numbers_after(masterLog(), "Kelda_master: pid ")) {
        pids.insert(pid);
    }
    for (const char* name : {"Kelda_schedd", "Kelda_startd", "Kelda_kbdd", "Kelda_negotiator"}) {
        for (int pid : daemonPids(name)) {
            pids.insert(pid);
        }
    }
    // The spawned process may have ended or been stopped before it logged a pid.
    if (master > 0) {
        pids.insert(master);
    }
    for (int pid : pids) {
        // Logged pids may have been reused, so they must pass ours(). The spawned one is exempt,
        // which is why waitExit() clears master once it has reaped it.
        if (alive(pid) && (pid == master || ours(pid, segment->masterFile()))) {
            ::kill(pid, SIGKILL);
        }
    }
    // All kills go out before the first wait, and waiting also reaps those that are children of
    // the test.
    for (int pid : pids) {
        waitGone(pid, 5000);
    }
    // Then every process that still runs with this node's master configuration file: a daemon that a
    // master started after its log was read above (a restart, say) and that no line names yet, and
    // whatever the daemons started.
    harness::kill_processes_with("KELDA_CONFIG=" + segment->masterFile());
    master = -1;
}

}  // namespace master_test

namespace master_test {

std::string in_child(const std::function<std::string()>& fn) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return "pipe failed";
    }
    // Unflushed stdio output would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        // Test assertions that fail inside fn are recorded only in the child, so fn must put its
        // findings into the returned text.
        std::string report = fn();
        for (size_t at = 0; at < report.size();) {
            // A pipe may accept only part of a long report, so the loop continues from the first
            // unsent byte.
            ssize_t n = ::write(pipefd[1], report.data() + at, report.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // Read before waiting: a report larger than the pipe's buffer would block the child in write
    // while the parent waited for its exit. The read ends only when every write end is closed,
    // including the parent's own.
    std::string report = harness::read_all(pipefd[0]);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

std::string in_ipc_namespace(const std::function<std::string()>& fn) {
    // Only the child changes namespace, and segments left in it vanish with its last process.
    return in_child([&] { return ::unshare(CLONE_NEWIPC) == 0 ? fn() : std::string("unshare failed"); });
}

void NodeTest::SetUp() {
    if (::geteuid() != 0) {
        // The skip returns from this function only; a derived SetUp continues unless it checks
        // IsSkipped().
        GTEST_SKIP() << "the master runs as root; these tests need root";
    }
    ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
}

int NodeTest::startNode(const std::vector<std::string>& options) {
    EXPECT_EQ(node.write(), "");
    node.startMaster(options);
    int pid = node.waitMaster();
    EXPECT_GT(pid, 0) << node.masterLog() << harness::read_file(node.dir.file("master.out"));
    return pid;
}

NodeTest::Started NodeTest::startWithDaemons(const std::vector<std::string>& options) {
    Started s;
    s.master = startNode(options);
    s.ok = s.master > 0;
    if (s.ok && node.schedd) {
        s.schedd = node.waitDaemon("Kelda_schedd", 1);
        // The pid line shows only that the daemon was started; its own log line shows that it can
        // take connections. A failed step leaves ok false and skips the later waits.
        s.ok = s.schedd > 0 &&
               node.waitForLog(node.scheddLogFile, "Listening on port " + std::to_string(node.scheddPort));
    }
    if (s.ok && node.startd) {
        s.startd = node.waitDaemon("Kelda_startd", 1);
        s.ok = s.startd > 0 && node.waitForLog(node.startdLogFile, "TestStartd: pid");
    }
    return s;
}

int NodeTest::waitExit(pid_t pid) {
    int status = 0;
    if (!harness::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs)) {
        // Results are the exit code, -1 for an end by signal and -2 for a timeout.
        return -2;
    }
    if (pid == node.master) {
        node.master = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace master_test

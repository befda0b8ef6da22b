/*
 * Builds a small cluster on one Linux machine for tests: each host is a set of namespaces with its
 * own network, hostname, mounts, processes and IPC, linked to a bridge in a further namespace. The
 * constructor only names the hosts, so a test can set their fields before build() makes the
 * network, starts munged and writes the configuration; start() then brings the daemons up.
 * Commands reach a host as word lists wrapped by onHost() and Namespaces::enter(). Each host's
 * directory is bound to the same path inside it, so one configuration text serves them all, and
 * the test reads logs, queues and histories from outside. Errors come back as strings, empty for
 * success.
 */
#include "tests/cluster/cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Model.h"

namespace cluster_test {

namespace {

// The steps of making namespaces, as the report through the pipe names them.
const char* const kSteps[] = {
    "", "unshare", "fork", "making the mounts private", "mounting /proc", "a bind mount", "sethostname"};

// Meant for messages only: words are not quoted, so the result may not be a command that can be
// run again.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// A pipe may deliver less than was asked for, so the reads are added up. False means an error or
// an early end of the data, which is how a process that died without reporting shows up.
bool read_exactly(int fd, void* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// pid is gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    // waitpid succeeds only for a child of this process and then reaps it; for another process it
    // fails, and signal 0 asks whether the number still exists.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid || ::kill(pid, 0) != 0) {
        return true;
    }
    // The state letter is two characters after the last closing bracket; the last one is taken
    // because a command name may contain brackets. In "42 (sh) Z 1" the bracket is at 6 and the
    // state at 8.
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The ip program of iproute2; empty when it is not installed.
const std::string& ip_program() {
    // The search runs once per test process and the first executable path wins. It does not depend
    // on PATH.
    static const std::string path = [] {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (::access(p, X_OK) == 0) {
                return std::string(p);
            }
        }
        return std::string();
    }();
    return path;
}

// Collects the number behind each occurrence in the order of the text: with the prefix "pid = ",
// the text "pid = 12, pid = 40" gives 12 and 40. An occurrence without digits gives 0.
std::vector<int> numbers_after(const std::string& text, const std::string& prefix) {
    std::vector<int> out;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        out.push_back(std::atoi(text.c_str() + at + prefix.size()));
    }
    return out;
}

}  // namespace

Namespaces::~Namespaces() {
    destroy();
}

// Forks twice, because unshare with CLONE_NEWPID leaves the caller where it is and puts only its
// later children into the new process namespace. The outer child unshares, and its own child
// becomes the first process inside. Returns an empty string on success, otherwise the step that
// failed and its reason.
std::string Namespaces::make(int flags, const std::string& hostname,
                             const std::vector<std::pair<std::string, std::string>>& binds) {
    int outer_pipe[2];
    int first_pipe[2];
    if (::pipe2(outer_pipe, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + std::strerror(errno);
    }
    if (::pipe2(first_pipe, O_CLOEXEC) != 0) {
        ::close(outer_pipe[0]);
        ::close(outer_pipe[1]);
        return std::string("pipe: ") + std::strerror(errno);
    }
    // Only system calls after fork: the test process may have threads.
    const pid_t parent = ::getpid();
    const pid_t outer = ::fork();
    if (outer == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died between the fork and the prctl call, the death signal would never
        // arrive. The changed parent number reveals that case.
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::close(outer_pipe[0]);
        ::close(first_pipe[0]);
        // The report holds the failed step as an index into kSteps, its errno, and the number of
        // the first process, which stays -1 until that process exists.
        int report[3] = {0, 0, -1};
        if (::unshare(flags | CLONE_NEWPID) != 0) {
            report[0] = 1;
            report[1] = errno;
            (void)!::write(outer_pipe[1], report, sizeof report);
            ::_exit(1);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            // The first process of the new process namespace: when it goes, the kernel ends every
            // process of the namespace.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(outer_pipe[1]);
            int step = 0;
            // The mounts are touched only in a mount namespace of their own; without the flag
            // these calls would change the machine's mounts.
            if ((flags & CLONE_NEWNS) != 0) {
                // The mounts must be made private first, or the ones that follow could spread back
                // to the machine.
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    step = 3;
                } else if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                    // A new /proc is needed because the inherited one still shows the processes of
                    // the outer namespace.
                    step = 4;
                } else {
                    for (const auto& [source, target] : binds) {
                        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                            step = 5;
                            break;
                        }
                    }
                }
            }
            // Without CLONE_NEWUTS this would rename the machine itself, so an empty hostname is
            // fine when the flag is missing.
            if (step == 0 && (flags & CLONE_NEWUTS) != 0 &&
                ::sethostname(hostname.c_str(), hostname.size()) != 0) {
                step = 6;
            }
            int ready[2] = {step, step != 0 ? errno : 0};
            (void)!::write(first_pipe[1], ready, sizeof ready);
            ::close(first_pipe[1]);
            if (step != 0) {
                ::_exit(1);
            }
            // Reaps every process of the host whose parent has gone (a master's first process ends).
            for (;;) {
                // As process 1 of its namespace it inherits orphans and has to collect them. With
                // no children at all waitpid returns at once, so the sleep keeps the loop from
                // spinning.
                if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) {
                    ::sleep(1);
                }
            }
        }
        ::close(first_pipe[1]);
        if (first < 0) {
            report[0] = 2;
            report[1] = errno;
        } else {
            // The outer child has stayed in the test's process namespace, so this number is valid
            // for the test as well and can be given to enter().
            report[2] = first;
        }
        (void)!::write(outer_pipe[1], report, sizeof report);
        ::close(outer_pipe[1]);
        int status = 0;
        // The outer child stays for as long as the first process lives. Its own end is what
        // triggers the first one's death signal, so killing it takes the whole host down.
        while (first > 0 && ::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(outer_pipe[1]);
    ::close(first_pipe[1]);
    if (outer < 0) {
        ::close(outer_pipe[0]);
        ::close(first_pipe[0]);
        return std::string("fork: ") + std::strerror(errno);
    }
    // Stored before the reports are read, so that destroy() can clean up if one of them brings an
    // error.
    outer_ = outer;
    int report[3] = {0, 0, -1};
    int ready[2] = {0, 0};
    std::string error;
    // The outer report comes first, since the other pipe matters only once the first process
    // exists. The write ends were closed above, so a process that dies early gives an end of data
    // here and not an endless wait.
    if (!read_exactly(outer_pipe[0], report, sizeof report)) {
        error = "the namespaces' maker ended without a word";
    } else if (report[0] != 0) {
        error = std::string(kSteps[report[0]]) + ": " + std::strerror(report[1]);
    } else if (!read_exactly(first_pipe[0], ready, sizeof ready)) {
        error = "the namespaces' first process ended without a word";
    } else if (ready[0] != 0) {
        error = std::string(kSteps[ready[0]]) + ": " + std::strerror(ready[1]);
    }
    ::close(outer_pipe[0]);
    ::close(first_pipe[0]);
    // This stays -1 if the second fork was never reached or failed, and destroy() then has no
    // first process to wait for.
    first_ = report[2];
    if (!error.empty()) {
        destroy();
    }
    return error;
}

// Can be called repeatedly, since both numbers are set to -1 once their process is dealt with.
// Killing the outer child is enough to end the first process and with it the others in the
// namespace.
void Namespaces::destroy() {
    if (outer_ > 0) {
        ::kill(outer_, SIGKILL);
        int status = 0;
        while (::waitpid(outer_, &status, 0) < 0 && errno == EINTR) {
        }
        outer_ = -1;
    }
    if (first_ > 0) {
        // The first process got SIGKILL as its parent died (its parent-death signal); it is not the test's
        // child, so it is only waited for, never signalled by number (the number may be reused already).
        harness::eventually([&] { return gone(first_); }, 10000);
        first_ = -1;
    }
}

// Only builds the command line and runs nothing. It needs a successful make(), because the number
// of the first process is how the helper program finds the namespaces.
std::vector<std::string> Namespaces::enter(const std::vector<std::string>& words,
                                           const std::string& dir) const {
    std::vector<std::string> out = {CLUSTER_ENTER, std::to_string(first_), dir};
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

// Returns why clusters cannot be made here, or an empty string if they can. It tries the real
// operations once and keeps the answer for the rest of the test process.
std::string Cluster::unavailable() {
    static const std::string why = [] {
        if (::geteuid() != 0) {
            return std::string("making network namespaces and a bridge needs root");
        }
        if (ip_program().empty()) {
            return std::string("the ip program (iproute2) is not installed");
        }
        Namespaces probe;
        std::string error = probe.make(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS, "probe", {});
        if (!error.empty()) {
            return "network namespaces cannot be made here (" + error + ")";
        }
        // The trial links are made inside the probe's own network namespace and vanish with it
        // when the probe is destroyed.
        for (const auto& words :
             {std::vector<std::string>{ip_program(), "link", "add", "name", "br0", "type", "bridge"},
              std::vector<std::string>{ip_program(), "link", "add", "name", "a", "type", "veth", "peer",
                                       "name", "b"}}) {
            harness::Outcome made = harness::run(probe.enter(words));
            if (made.status != 0) {
                const std::string why = made.status < 0 ? "it did not end" : made.out + made.err;
                return "a bridge and its links cannot be made in a network namespace (" + joined(words) +
                       ": " + why + ")";
            }
        }
        return std::string();
    }();
    return why;
}

// Index 0 becomes h1 with 11 as the last part of its address, index 1 becomes h2 with 12, and so
// on. The last part must not pass 254, so 244 hosts are the limit.
Cluster::Cluster(int count) {
    for (int i = 0; i < count; ++i) {
        auto host = std::make_unique<Host>();
        host->name = "h" + std::to_string(i + 1);
        host->address = "10.199.0." + std::to_string(11 + i);
        host->dir = dir.file("hosts/" + host->name);
        hosts.push_back(std::move(host));
    }
}

// The hosts go first, which ends their processes, and the bridge that their links lead to goes
// last.
Cluster::~Cluster() {
    for (auto& host : hosts) {
        host->ns.destroy();
        host->munged.stop();
    }
    bridge.destroy();
}

// Runs one command to its end. The message on failure carries the command and its output, so
// callers can return it unchanged.
std::string Cluster::runOn(const Namespaces& ns, const std::vector<std::string>& words) {
    harness::Outcome o = harness::run(ns.enter(words));
    return o.status == 0 ? std::string() : joined(words) + ": " + o.out + o.err;
}

std::string Cluster::build() {
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    ::mkdir(hostPath().c_str(), 0755);
    ::mkdir(dir.file("hosts").c_str(), 0755);
    // The jobs' user is nobody. If the machine has no such user, uid and gid keep the values they
    // had.
    if (struct passwd* pw = ::getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    ::mkdir(userDir().c_str(), 0755);
    ::chown(userDir().c_str(), uid, gid);
    // This list is bound over /etc/hosts in each host, so that the hosts find one another by name.
    // It is closed before the first host is made, so that its whole text is on disk by then.
    std::ofstream hosts_file(dir.file("hosts.txt"));
    hosts_file << "127.0.0.1 localhost\n";
    for (auto& host : hosts) {
        hosts_file << host->address << " " << host->name << "\n";
    }
    hosts_file.close();

    // The bridge needs nothing but a network of its own. Without the other flags the hostname and
    // the bind list are not used.
    std::string error = bridge.make(CLONE_NEWNET, "", {});
    if (!error.empty()) {
        return "the bridge's namespace: " + error;
    }
    for (const auto& words :
         {std::vector<std::string>{ip_program(), "link", "add", "name", "br0", "type", "bridge"},
          std::vector<std::string>{ip_program(), "link", "set", "br0", "up"}}) {
        if (!(error = runOn(bridge, words)).empty()) {
            return error;
        }
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        Host& host = *hosts[i];
        ::mkdir(host.dir.c_str(), 0755);
        for (const char* sub : {"log", "spool", "execute", "mail", "comm", "run"}) {
            ::mkdir(host.file(sub).c_str(), 0755);
        }
        // Every user's programs reach the daemons' sockets here, and the owners' mail is stored as them.
        for (const char* sub : {"comm", "mail"}) {
            ::chmod(host.file(sub).c_str(), 01777);
        }
        // The same segment key is written for all hosts. That works because each has its own IPC
        // namespace, where the key stands for a separate segment.
        frame_test::ConfigSegment::write_file(
            host.file("Kelda.cfg"), "KeldaConfig = " + dir.file("kelda.conf") + "\nKeldaConfigShmKey = " +
                                        std::to_string(segment->key()) + "\nKeldaUserid = nobody\n");
        // The execution daemon's process tracker keeps its files in /run/kelda: each host has its own.
        ::mkdir("/run/kelda", 0755);
        // An IPC namespace of its own too: a host's configuration segment, and whatever its configurator
        // removes (kzrctl rmshm, a master's stop), is that host's alone.
        error = host.ns.make(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS | CLONE_NEWIPC, host.name,
                             {{host.dir, hostPath()},
                              {dir.file("hosts.txt"), "/etc/hosts"},
                              {host.file("run"), "/run/kelda"}});
        if (!error.empty()) {
            return host.name + ": " + error;
        }
        // link() builds this name again from the index, so the two have to stay alike.
        const std::string link = "veth" + std::to_string(i + 1);
        // Made from here, where the namespaces' first processes have the numbers used: each end is made in
        // its own namespace, so nothing of the pair ever appears among this machine's links.
        harness::Outcome pair =
            harness::run({ip_program(), "link", "add", "name", link, "netns", std::to_string(bridge.first()),
                          "type", "veth", "peer", "name", "eth0", "netns", std::to_string(host.ns.first())});
        if (pair.status != 0) {
            return host.name + ": the link to the bridge: " + pair.out + pair.err;
        }
        for (const auto& words :
             {std::vector<std::string>{ip_program(), "link", "set", link, "master", "br0"},
              std::vector<std::string>{ip_program(), "link", "set", link, "up"}}) {
            if (!(error = runOn(bridge, words)).empty()) {
                return host.name + ": " + error;
            }
        }
        // A new network namespace starts with its loopback down, so local connections need it
        // raised as well.
        for (const auto& words :
             {std::vector<std::string>{ip_program(), "link", "set", "lo", "up"},
              std::vector<std::string>{ip_program(), "addr", "add", host.address + "/24", "dev", "eth0"},
              std::vector<std::string>{ip_program(), "link", "set", "eth0", "up"}}) {
            if (!(error = runOn(host.ns, words)).empty()) {
                return host.name + ": " + error;
            }
        }
        if (host.clockAhead != 0) {
            // The sanitizer runtime wants to come first among the libraries; the clock library only wraps
            // three functions of the C library.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Options already in the environment are kept and joined with a colon: "a=1" becomes
            // "a=1:verify_asan_link_order=0". With none set, no colon is written.
            host.env = {"LD_PRELOAD=" + std::string(CLOCK_SHIFT),
                        "KELDA_TEST_CLOCK_OFFSET=" + std::to_string(host.clockAhead),
                        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                            (asan != nullptr && asan[0] != '\0' ? ":" : "") + "verify_asan_link_order=0"};
        }
        // host.env holds at most the clock settings at this point, so munged runs with the host's
        // shifted clock too. The two settings of the Kelda programs are added once munged has
        // started.
        std::vector<std::string> through = {"env"};
        through.insert(through.end(), host.env.begin(), host.env.end());
        host.munged.launchThrough(host.ns.enter(through));
        // A credential made on one host must be readable on the others, so they all use the first
        // host's key. It has to be shared before munged starts.
        if (i > 0) {
            host.munged.shareKey(hosts[0]->munged.key_file());
        }
        if (!host.munged.start(20)) {
            return host.name + ": munged: " + host.munged.error();
        }
        host.env.insert(host.env.begin(), {"KELDA_CONFIG=" + hostPath("Kelda.cfg"),
                                           "KELDA_MUNGE_SOCKET=" + host.munged.socket()});
    }
    // The configuration file, and the test's own segment (for what this process reads of the cluster);
    // each host's configurator then writes the host's segment from the file.
    if (!(error = segment->write(configuration())).empty()) {
        return error;
    }
    // This has to wait until the configuration file is written. It runs inside each host, because
    // the segment made there is visible only in that host's IPC namespace.
    for (size_t i = 0; i < hosts.size(); ++i) {
        harness::Outcome written = run(i, {CONFIGURATOR});
        if (written.status != 0) {
            return hosts[i]->name + ": the configuration segment: " + written.out + written.err;
        }
    }
    return std::string();
}

// One text for all hosts. The paths start at hostPath(), where each host sees its own directory,
// so logs and spools stay apart although the settings are the same. The first host is the central
// and resource manager unless the test names others.
std::string Cluster::configuration() const {
    const std::string p = hostPath();
    std::ostringstream c;
    c << "CLUSTER_NAME = clustertest\n"
      << "KELDA_ADMIN = root\n"
      << "CENTRAL_MANAGER_LIST = " << (centralManagers.empty() ? hosts[0]->name : centralManagers) << "\n"
      << "RESOURCE_MGR_LIST = " << (resourceManagers.empty() ? hosts[0]->name : resourceManagers) << "\n"
      << "MAIL = " << TEST_MAILER << " -t " << p << "/mail\n"
      << "RESTARTS_PER_HOUR = 12\n"
      << "COMM = " << p << "/comm\n"
      << "SPOOL = " << p << "/spool\n"
      << "EXECUTE = " << p << "/execute\n"
      << "LOG = " << p << "/log\n"
      << "MASTER = " << KELDA_MASTER << "\n"
      << "MASTER_LOG = " << p << "/log/MasterLog\n"
      << "SCHEDD = " << KELDA_SCHEDD << "\n"
      << "SCHEDD_LOG = " << p << "/log/ScheddLog\n"
      << "STARTD = " << KELDA_STARTD << "\n"
      << "STARTD_LOG = " << p << "/log/StartdLog\n"
      << "STARTER = " << KELDA_STARTER << "\n"
      << "STARTER_LOG = " << p << "/log/StarterLog\n"
      << "HISTORY = " << p << "/spool/history\n"
      << "ACCT = A_ON\n"
      << "NEGOTIATOR = " << KELDA_NEGOTIATOR << "\n"
      << "NEGOTIATOR_LOG = " << p << "/log/NegotiatorLog\n"
      << "RESOURCE_MGR = " << resourceManager << "\n"
      << "RESOURCE_MGR_LOG = " << p << "/log/ResourceMgrLog\n"
      << "JOB_LIMIT_POLICY = 60\n"
      << "JOB_ACCT_Q_POLICY = 60\n"
      << extra;
    for (const auto& host : hosts) {
        c << "machine " << host->name
          << " {\nSCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = " << (host->runsStartd ? "true" : "false")
          << "\n"
          << host->stanza << "}\n";
    }
    return c.str();
}

// The variables are set by env inside the host, so the test's own environment is not changed.
std::vector<std::string> Cluster::onHost(size_t i, const std::vector<std::string>& words) const {
    std::vector<std::string> all = {"env"};
    all.insert(all.end(), hosts[i]->env.begin(), hosts[i]->env.end());
    all.insert(all.end(), words.begin(), words.end());
    return hosts[i]->ns.enter(all, hostPath());
}

harness::Outcome Cluster::run(size_t i, const std::vector<std::string>& words, int timeout_ms) {
    return harness::run(onHost(i, words), {}, -1, "/tmp", timeout_ms);
}

namespace {

// The arguments are a tag, a number and an optional delay in seconds; an empty third one means no
// sleep. The arguments "a 3" give a line such as "a 3 ran as nobody on h2", which shows a test
// where the job ran and as whom.
const char* kTask =
    "#!/bin/sh\n"
    "[ -z \"$3\" ] || sleep \"$3\"\n"
    "echo \"$1 $2 ran as $(id -un) on $(hostname)\"\n";

// submit.sh KZSUBMIT TAG COUNT [SECONDS]
const char* kSubmitLoop =
    "#!/bin/sh\n"
    "n=0\n"
    "while [ $n -lt $3 ]; do\n"
    "  n=$((n+1))\n"
    "  f=jobs/$2.$n.cmd\n"
    "  printf '#KZ executable = %s/task.sh\\n#KZ arguments = %s %s %s\\n#KZ output = out/%s.%s.out\\n"
    "#KZ error = out/%s.%s.err\\n#KZ queue\\n' \"$PWD\" \"$2\" \"$n\" \"${4:-}\" \"$2\" \"$n\" \"$2\" \"$n\" "
    ">\"$f\"\n"
    "  \"$1\" \"$f\" || exit 1\n"
    "done\n";

}  // namespace

// Takes the job names out of kzsubmit's messages, in the order of the output: the text from the
// prefix up to the next quotation mark.
std::vector<std::string> submitted(const std::string& output) {
    std::vector<std::string> ids;
    const std::string prefix = "kzsubmit: The job \"";
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
        size_t start = at + prefix.size();
        size_t end = output.find('"', start);
        ids.push_back(output.substr(start, end - start));
    }
    return ids;
}

// The temporary stream is closed at the end of its statement, so the text is complete before the
// owner and the mode are changed.
void Cluster::userFile(const std::string& name, const std::string& text, mode_t mode) const {
    const std::string path = userDir() + "/" + name;
    std::ofstream(path) << text;
    ::chown(path.c_str(), uid, gid);
    ::chmod(path.c_str(), mode);
}

// Must come after build(), which makes the user's directory and sets uid and gid, and before a
// command from submitLoop() is run.
void Cluster::userJobs() const {
    userFile("task.sh", kTask, 0755);
    userFile("submit.sh", kSubmitLoop, 0755);
    for (const char* sub : {"jobs", "out"}) {
        const std::string d = userDir() + "/" + sub;
        ::mkdir(d.c_str(), 0755);
        ::chown(d.c_str(), uid, gid);
    }
}

// Returns the words to run and does not run them. The tag defaults to the host's name, so that
// loops on several hosts do not overwrite each other's files. With seconds 0 the last word is
// empty and the tasks do not sleep.
std::vector<std::string> Cluster::submitLoop(size_t i, int count, int seconds, const std::string& tag) const {
    return asUser({"./submit.sh", userProgram(KZSUBMIT), tag.empty() ? hosts[i]->name : tag,
                   std::to_string(count), seconds > 0 ? std::to_string(seconds) : std::string()});
}

// The test process is no daemon, so it has to set up the model and the machines itself before it
// decodes stored jobs; history() and queue_of() call this first.
void Cluster::knowMachines() const {
    register_model_allocators();
    for (const auto& host : hosts) {
        Machine::find_machine(host->name.c_str(), 1);
    }
}

std::vector<road::HistoryRecord> Cluster::history(size_t i) const {
    knowMachines();
    return road::read_history(hosts[i]->file("spool/history"));
}

std::string Cluster::userProgram(const std::string& program) const {
    return harness::program_for_user(program, static_cast<int>(uid), dir.path());
}

// The shell receives the directory as $0 and the words as "$@", so they need no quoting. exec then
// replaces the shell with the program, which keeps the process number and gets signals directly.
std::vector<std::string> Cluster::asUser(const std::vector<std::string>& words) const {
    std::vector<std::string> all = {SETPRIV,
                                    "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid),
                                    "--clear-groups",
                                    "--",
                                    "sh",
                                    "-c",
                                    "cd \"$0\" && exec \"$@\"",
                                    userDir()};
    all.insert(all.end(), words.begin(), words.end());
    return all;
}

void Cluster::spawn(size_t i, harness::Child& child, const std::vector<std::string>& words,
                    const std::string& output) {
    child.start(onHost(i, words), output);
}

// kill runs inside the host because the number belongs to that host's process namespace, as the
// numbers from daemonPids() do.
bool Cluster::signal(size_t i, int pid, int sig) {
    return harness::run(hosts[i]->ns.enter({"kill", "-" + std::to_string(sig), std::to_string(pid)}))
               .status == 0;
}

// Starts the masters on all hosts before waiting for any daemon. Missing daemons are collected and
// not reported one at a time, so a failure names them all.
std::string Cluster::start() {
    for (size_t i = 0; i < hosts.size(); ++i) {
        harness::Outcome o = run(i, {KZRCTL, "start"});
        if (o.status != 0) {
            return hosts[i]->name + ": kzrctl start: " + o.out + o.err;
        }
    }
    std::string missing;
    for (size_t i = 0; i < hosts.size(); ++i) {
        std::vector<std::string> names = {"Kelda_schedd"};
        if (hosts[i]->runsStartd) {
            names.emplace_back("Kelda_startd");
        }
        // The negotiator is expected on the first host only, whatever centralManagers says.
        if (i == 0) {
            names.emplace_back("Kelda_negotiator");
        }
        for (const std::string& name : names) {
            if (waitDaemon(i, name, 1) < 0) {
                missing += " " + hosts[i]->name + ":" + name;
            }
        }
        // Started is not yet serving: the job manager and the execution daemon listen once they are up.
        for (const char* log : {"ScheddLog", "StartdLog"}) {
            // A host without an execution daemon is not asked for its log, since the wait could
            // only run out.
            if ((hosts[i]->runsStartd || std::string(log) == "ScheddLog") &&
                !waitForLog(i, log, "Listening on port")) {
                missing += " " + hosts[i]->name + ":" + log + " (not listening)";
            }
        }
    }
    return missing.empty() ? std::string() : "not started:" + missing;
}

// The master log gains a line with each start, so the size of the list tells how often the daemon
// was started and the last number is the newest process.
std::vector<int> Cluster::daemonPids(size_t i, const std::string& name) const {
    return numbers_after(hosts[i]->masterLog(), name + " started, pid = ");
}

// count is the number of the start and must be at least 1: 1 gives the first process and 2 the one
// after a restart. Returns -1 if that start does not appear in time.
int Cluster::waitDaemon(size_t i, const std::string& name, size_t count, int timeout_ms) const {
    if (!harness::eventually([&] { return daemonPids(i, name).size() >= count; }, timeout_ms, 50)) {
        return -1;
    }
    return daemonPids(i, name)[count - 1];
}

// The whole log is searched each time, so a text written before the call is found as well.
bool Cluster::waitForLog(size_t i, const std::string& name, const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return log(i, name).find(text) != std::string::npos; }, timeout_ms, 50);
}

// A directory that cannot be opened gives an empty list. The order is that of the directory, not
// of arrival.
std::vector<std::string> Host::mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file("mail"), ec)) {
        if (entry.path().filename().string().rfind("mail-", 0) == 0) {
            out.push_back(harness::read_file(entry.path()));
        }
    }
    return out;
}

// Switches the bridge's end of the cable, so the host loses the network while its processes go on
// running.
bool Cluster::link(size_t i, bool up) {
    return runOn(bridge, {ip_program(), "link", "set", "veth" + std::to_string(i + 1), up ? "up" : "down"})
        .empty();
}

std::map<std::string, int> queue_of(const Cluster& cluster, size_t host) {
    cluster.knowMachines();
    std::map<std::string, int> stored;
    std::string error;
    const bool read = harness::eventually(
        [&] {
            // An unreadable queue is tried again every 200 ms until the time runs out. The error
            // is thrown as a pointer and has to be deleted here.
            try {
                JobQueue queue(cluster.hosts[host]->file("spool/job_queue").c_str(), O_RDONLY, 0, nullptr,
                               JobQueue::JOB_QUEUE);
                for (Job* job : queue.scan()) {
                    // Counts records for each id, so a job stored twice shows up as 2. Each
                    // scanned job is deleted after it is counted.
                    ++stored[job->id().data()];
                    delete job;
                }
                return true;
            } catch (KzError* e) {
                error = e->explain(0).data();
                delete e;
                // What a broken attempt has counted is dropped, or the next attempt would add to
                // it.
                stored.clear();
                return false;
            }
        },
        kWaitMs, 200);
    // This marks the test as failed but lets it go on; the map is then empty.
    EXPECT_TRUE(read) << "the job queue could not be read: " << error;
    return stored;
}

}  // namespace cluster_test

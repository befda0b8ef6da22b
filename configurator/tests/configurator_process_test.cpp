// Multi-process tests of Kelda_configurator: the real program, run as root or as another user (through a
// set-user-id copy), each test with a private directory of root's own and master configuration file
// (KELDA_CONFIG). Every run that may touch a configuration segment happens in a child process with a
// private System V IPC namespace, so the tests can run at once, never see each other's (or the host's)
// segments, and leave none behind: the namespace, with its segments and semaphore sets, goes when its last
// process ends, also after a failed assertion. Runs that an attacker aims at every segment or at a root
// process of the host run in private IPC, PID and mount namespaces, where /proc shows only the test's own
// processes.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../kzrapi/config/tests/config_test_util.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "tests/harness/harness.h"

namespace {

using cfgtest::write_file;
using harness::read_file;

constexpr int kNobody = 65534;

struct Outcome {
    int status = -1;  // the exit code, or -1 when the program did not exit
    std::string out;
    std::string err;
};

// Runs the program with the environment additions, as uid when it is 0 or more; a program in the build tree
// is first copied into dir when the user could not reach it there. argv0 (when given) is the program's
// argv[0]. A run that hangs is killed after 30 seconds (status -1) and none may take more than 2 GB.
// Collects its output.
Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env, int uid,
            const std::string& dir, const std::string& argv0 = "") {
    std::vector<std::string> program = words;
    program[0] = harness::program_for_user(program[0], uid, dir);
    std::vector<char*> argv;
    for (const auto& w : program) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    if (!argv0.empty()) {
        argv[0] = const_cast<char*>(argv0.c_str());
    }
    argv.push_back(nullptr);
    const std::string path = program[0];
    char out_name[] = "/tmp/kelda-cfgr-out.XXXXXX";
    char err_name[] = "/tmp/kelda-cfgr-err.XXXXXX";
    int out = ::mkstemp(out_name);
    int err = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    Outcome r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& e : env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
#if !defined(__SANITIZE_ADDRESS__)
        // A bound on the configurator's memory (AddressSanitizer's shadow memory cannot live under one).
        struct rlimit memory = {2UL << 30, 2UL << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        ::alarm(30);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(out, 0, SEEK_SET);
    ::lseek(err, 0, SEEK_SET);
    r.out = harness::read_all(out);
    r.err = harness::read_all(err);
    ::close(out);
    ::close(err);
    return r;
}

// Runs fn in a child process that first leaves the namespaces of flags (unshare); answers what fn returned
// (or why it could not).
std::string inChild(int flags, const std::function<std::string()>& fn) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string report = ::unshare(flags) == 0 ? fn() : std::string("unshare failed");
        const char* p = report.data();
        size_t left = report.size();
        while (left > 0) {
            ssize_t n = ::write(pipefd[1], p, left);
            if (n <= 0) {
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report = harness::read_all(pipefd[0]);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

// Runs fn in a child process with a private IPC namespace.
std::string inIpcNamespace(const std::function<std::string()>& fn) {
    return inChild(CLONE_NEWIPC, fn);
}

// Runs fn as the first process of private IPC, PID and mount namespaces, with a /proc of its own, so that
// what the configurator finds by walking /proc or the IPC objects is only what fn started or made.
std::string inPrivateNamespaces(const std::function<std::string()>& fn) {
    return inChild(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS, [&] {
        // The next child is the new PID namespace's first process.
        return inChild(0, [&] {
            return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
                       ? fn()
                       : std::string("mount failed");
        });
    });
}

struct Segment {
    int key, id, mode;
};

// The segments (or semaphore sets) of this process's IPC namespace.
std::vector<Segment> ipcList(const char* file) {
    std::vector<Segment> list;
    std::istringstream in(read_file(file));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long long key = 0;
        int id = 0, perms = 0;
        if (f >> key >> id >> std::oct >> perms) {
            list.push_back({static_cast<int>(key), id, perms & 0777});
        }
    }
    return list;
}
std::vector<Segment> segments() {
    return ipcList("/proc/sysvipc/shm");
}
std::vector<Segment> semaphoreSets() {
    return ipcList("/proc/sysvipc/sem");
}
int modeOf(int key) {
    for (const auto& s : segments()) {
        if (s.key == key) {
            return s.mode;
        }
    }
    return -1;
}
bool hasSemaphores(int key) {
    for (const auto& s : semaphoreSets()) {
        if (s.key == key) {
            return true;
        }
    }
    return false;
}

// The generation of a complete configuration segment, -1 when there is none.
long long generationOf(int key) {
    try {
        KzShmConfig seg(key, KZ_SHM_READ, 0, 0);
        seg.attachShm();
        KzShmImage image;
        if (!seg.readImage(image, nullptr)) {
            return -1;
        }
        return image.generation;
    } catch (KzError* e) {
        delete e;
        return -1;
    }
}

// Every stanza and value of the docs' example, as a parser sees it.
std::string exampleDump() {
    KzStanzaSet set;
    KzConfigParser parser;
    ConfigStringContainer plain, macros;
    std::string text = cfgtest::example_config();
    if (parser.parseText(text.c_str(), "kelda.conf", set, &plain, &macros) != 0) {
        return "example does not parse";
    }
    return cfgtest::dump(set);
}

// What another program reads from the segment (in a process of its own).
std::string readerDump(const std::string& master) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        ::setenv("KELDA_CONFIG", master.c_str(), 1);
        KzConfig::resetMasterConfig();
        KzConfig reader;
        string why;
        std::string text = reader.readConfiguration(&why) ? cfgtest::dump_process()
                                                          : std::string("cannot read: ") + why.data();
        ssize_t rc = ::write(pipefd[1], text.data(), text.size());
        (void)rc;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string text = harness::read_all(pipefd[0]);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

bool readRaw(const std::string& bytes, SimpleVector<datum>& buffers, int& count);

class Configurator : public ::testing::Test {
protected:
    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the configurator runs set-user-id root, and the tests run it as root and as nobody");
        ASSERT_TRUE(dir_.made()) << "no directory of root's own for the test";
        master_ = dir_.file("Kelda.cfg");
        config_ = dir_.file("kelda.conf");
        master_text_ = "# test cluster\nKeldaConfig = kelda.conf\nKeldaUserid = kelda\n";
        write_file(master_, master_text_);
        write_file(config_, cfgtest::example_config());
        ::chmod(master_.c_str(), 0644);
        ::chmod(config_.c_str(), 0644);
    }

    Outcome configurator(const std::vector<std::string>& options, int uid = -1,
                         const std::string& program = CONFIGURATOR) {
        std::vector<std::string> words = {program};
        words.insert(words.end(), options.begin(), options.end());
        return run(words, {"KELDA_CONFIG=" + master_}, uid, dir_.path());
    }

    // The key the program uses first in a fresh namespace (the file names none).
    static int firstKey() { return KzConfig::generateShmKey(1); }

    // The set-user-id copy of the program, root's, in the test's directory.
    std::string setUserIdCopy() {
        std::string program = dir_.file("Kelda_configurator");
        write_file(program, read_file(CONFIGURATOR));
        EXPECT_EQ(::chown(program.c_str(), 0, 0), 0);
        EXPECT_EQ(::chmod(program.c_str(), 04755), 0);
        return program;
    }

    // Every file of the test is root's, in directories only root may write, so that an ordinary user's run
    // of the set-user-id copy may trust them.
    cfgtest::RootOnlyDir dir_;
    std::string master_;
    std::string config_;
    std::string master_text_;
};

TEST_F(Configurator, NonRootUserGetsTheRootMessageAndTouchesNoSegment) {
    std::string report = inIpcNamespace([&] {
        Outcome r = configurator({}, kNobody);
        std::ostringstream o;
        o << "exit " << r.status << "; segments " << segments().size() << "; sets " << semaphoreSets().size()
          << "; " << r.err;
        return o.str();
    });
    EXPECT_EQ(report,
              "exit 1; segments 0; sets 0; The Kelda_configurator binary must be owned by root and have its "
              "set-user-id bit set.\n");
}

TEST_F(Configurator, RefreshFromFilesWritesTheSegmentOnceAndReadersSeeTheExample) {
    std::string expected = exampleDump();
    std::string report = inIpcNamespace([&] {
        std::ostringstream o;
        Outcome first = configurator({});
        int key = firstKey();
        o << "first " << first.status << " mode " << std::oct << modeOf(key) << std::dec << " sem "
          << hasSemaphores(key) << "\n";
        long long generation = generationOf(key);
        // The files are unchanged: the second run leaves the segment as it is.
        Outcome second = configurator({"-c"});
        o << "second " << second.status << " same " << (generationOf(key) == generation && generation >= 0)
          << "\n";
        std::string seen = readerDump(master_);
        o << "reader " << (seen == expected ? std::string("matches") : seen) << "\n"
          << first.err << second.err;
        return o.str();
    });
    EXPECT_EQ(report, "first 0 mode 744 sem 1\nsecond 0 same 1\nreader matches\n");
}

TEST_F(Configurator, BadConfigurationLeavesThePreviousSegment) {
    std::string good = cfgtest::example_config();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* message;
    } cases[] = {
        {"unknown keyword", [&] { write_file(config_, good + "NO_SUCH_KEYWORD = 1\n"); },
         "unknown keyword \"NO_SUCH_KEYWORD\""},
        {"bad value", [&] { write_file(config_, good + "class tiny {\n    PRIORITY = high\n}\n"); },
         "bad value for PRIORITY"},
        {"duplicate stanza", [&] { write_file(config_, good + "class small {\n    PRIORITY = 1\n}\n"); },
         "duplicate class stanza \"small\""},
        {"missing file", [&] { ::unlink(config_.c_str()); }, "kelda.conf"},
        {"unreadable file",
         [&] {
             ::unlink(config_.c_str());
             ::mkdir(config_.c_str(), 0755);
         },
         "kelda.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::rmdir(config_.c_str());
        write_file(config_, good);
        std::string report = inIpcNamespace([&] {
            std::ostringstream o;
            Outcome first = configurator({});
            long long generation = generationOf(firstKey());
            c.spoil();
            Outcome bad = configurator({});
            size_t lines = 0;
            for (char ch : bad.err) {
                lines += ch == '\n';
            }
            o << "first " << first.status << " bad " << bad.status << " kept "
              << (generation >= 0 && generationOf(firstKey()) == generation) << " mode " << std::oct
              << modeOf(firstKey()) << std::dec << " told " << (bad.err.find(c.message) != std::string::npos)
              << "\n";
            if (bad.err.find(c.message) == std::string::npos || lines > 3) {
                o << bad.err;
            }
            return o.str();
        });
        EXPECT_EQ(report, "first 0 bad 8 kept 1 mode 744 told 1\n");
    }
}

TEST_F(Configurator, ForeignSegmentOnTheFirstKeyMovesToTheNextAndRecordsIt) {
    // The last line has no line end: the key line goes on a line of its own after it.
    master_text_ = "# test cluster\nKeldaConfig = kelda.conf\n  # KeldaUserid = kelda\nKeldaGroupid = kelda";
    write_file(master_, master_text_);
    std::string report = inIpcNamespace([&] {
        std::ostringstream o;
        int foreign = ::shmget(firstKey(), 4096, IPC_CREAT | IPC_EXCL | 0640);
        void* p = ::shmat(foreign, nullptr, 0);
        std::memcpy(p, "another application", 20);
        ::shmdt(p);
        Outcome r = configurator({});
        int next = KzConfig::generateShmKey(2);
        o << "exit " << r.status << " foreign " << std::oct << modeOf(firstKey()) << " next " << modeOf(next)
          << std::dec << "\n"
          << r.err;
        return o.str();
    });
    EXPECT_EQ(report, "exit 0 foreign 640 next 744\n");
    EXPECT_EQ(read_file(master_),
              master_text_ + "\nKeldaConfigShmKey = " + std::to_string(KzConfig::generateShmKey(2)) + "\n");
}

TEST_F(Configurator, DeleteRemovesConfigurationSegmentsOnly) {
    std::string second_master = dir_.file("Other.cfg");
    write_file(second_master, "KeldaConfig = kelda.conf\nKeldaConfigShmKey = 1264209409\n");
    std::string report = inIpcNamespace([&] {
        std::ostringstream o;
        configurator({});
        run({CONFIGURATOR}, {"KELDA_CONFIG=" + second_master}, -1, dir_.path());
        int foreign_shm = ::shmget(0x12345678, 4096, IPC_CREAT | 0600);
        int foreign_sem = ::semget(0x12345679, 1, IPC_CREAT | 0600);
        o << "before " << segments().size() << "/" << semaphoreSets().size() << "\n";
        Outcome d = configurator({"-d"});
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::string said = std::string(
                               "kzctl: 2 Keldane configuration semaphores and 2 Keldane shared memory "
                               "segments have been removed from ") +
                           host + ".\n";
        o << "exit " << d.status << " said " << (d.err.find(said) != std::string::npos) << " left";
        for (const auto& s : segments()) {
            o << " shm " << (s.id == foreign_shm);
        }
        for (const auto& s : semaphoreSets()) {
            o << " sem " << (s.id == foreign_sem);
        }
        o << "\n";
        // Nothing left to remove: the counts are 0.
        Outcome again = configurator({"-d"});
        o << "again " << again.status << " "
          << (again.err.find("kzctl: 0 Keldane configuration semaphores and 0 Keldane") != std::string::npos)
          << "\n";
        if (d.err.find(said) == std::string::npos) {
            o << d.err;
        }
        return o.str();
    });
    EXPECT_EQ(report, "before 3/3\nexit 0 said 1 left shm 1 sem 1\nagain 0 1\n");
}

TEST_F(Configurator, ExitCodesAndMessages) {
    struct {
        std::vector<std::string> options;
        std::string master;  // empty: the fixture's
        int status;
        const char* said;
        size_t segments;
    } cases[] = {
        {{"-v"}, "", 0, "Kelda_configurator 0.1", 0},
        {{"-x"}, "", 2, "This binary should only ever be invoked from a Keldane process.", 0},
        {{"-u"}, "", 2, "Usage: Kelda_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]", 0},
        {{}, "KeldaDB = kelda_dsn\n", 1, "Cannot connect to the configuration database kelda_dsn", 1},
        {{}, "KeldaUserid = kelda\n", 8, "Wrong source type.", 1},
        {{},
         "KeldaConfigServers = localhost:1\n",
         8,
         "Failed to get configuration data from any configuration server.",
         1},
        {{}, "KeldaConfig = nowhere.conf\n", 8, "nowhere.conf", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? c.master : c.options[0]);
        write_file(master_, c.master.empty() ? master_text_ : c.master);
        std::string report = inIpcNamespace([&] {
            Outcome r = configurator(c.options);
            std::string text = r.out + r.err;
            bool said = text.find(c.said) != std::string::npos;
            // A failed refresh leaves at most the empty segment it made, never a complete one.
            bool complete = modeOf(firstKey()) == 0744;
            return std::to_string(r.status) + " " + std::to_string(said) + " " +
                   std::to_string(segments().size() <= c.segments && !complete) + (said ? "" : "\n" + text);
        });
        EXPECT_EQ(report, std::to_string(c.status) + " 1 1");
    }
}

TEST_F(Configurator, RawModeOnACurrentSegmentWritesNoSegment) {
    std::string report = inIpcNamespace([&] {
        configurator({});
        long long generation = generationOf(firstKey());
        Outcome r = configurator({"-r"});
        SimpleVector<datum> buffers(10, 5);
        int count = 0;
        bool raw = readRaw(r.out, buffers, count);
        KzConfig::freeBuffers(buffers);
        return std::to_string(r.status) + " " + std::to_string(raw) + " " +
               std::to_string(generation >= 0 && generationOf(firstKey()) == generation);
    });
    EXPECT_EQ(report, "0 1 1");
}

class ConfiguratorUpdate : public Configurator {
protected:
    void SetUp() override {
        Configurator::SetUp();
        if (IsSkipped()) {
            return;
        }
        program_ = dir_.file("Kelda_master");
        write_file(program_, read_file(MASTER_STANDIN));
        ::chmod(program_.c_str(), 0755);
        master_text_ += "KeldaMasterProgram = " + program_ + "\n";
        write_file(master_, master_text_);
    }
    void TearDown() override {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Starts a program that records its signals in file; waits until it is ready.
    void start(const std::string& program, const std::string& file) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(program.c_str(), program.c_str(), file.c_str(), nullptr);
            ::_exit(127);
        }
        pids_.push_back(pid);
        ASSERT_TRUE(harness::eventually([&] { return read_file(file) == "ready\n"; }));
    }
    std::string program_;
    std::vector<pid_t> pids_;
};

TEST_F(ConfiguratorUpdate, SignalsTheConfiguredMasterOnly) {
    std::string signals = dir_.file("signals");
    std::string others = dir_.file("others");
    start(program_, signals);
    // The same program under another path is not the configured master.
    start(MASTER_STANDIN, others);
    struct {
        const char* keyword;
        const char* recorded;
    } cases[] = {{"reconfig", "SIGHUP\n"}, {"recycle", "SIGINT\n"}, {"stop", "SIGTERM\n"}};
    std::string expected = "ready\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        std::string status = inIpcNamespace([&] {
            return std::to_string(configurator({"-u", c.keyword}).status);
        });
        EXPECT_EQ(status, "0");
        expected += c.recorded;
        EXPECT_TRUE(harness::eventually([&] { return read_file(signals) == expected; }))
            << read_file(signals);
    }
    // An unknown keyword signals nothing.
    EXPECT_EQ(inIpcNamespace([&] { return std::to_string(configurator({"-u", "later"}).status); }), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_file(signals), expected);
    EXPECT_EQ(read_file(others), "ready\n");
}

TEST_F(ConfiguratorUpdate, WithoutAMasterTheSegmentsAreRemoved) {
    std::string report = inIpcNamespace([&] {
        std::ostringstream o;
        Outcome refresh = configurator({});
        o << "refresh " << refresh.status << " segments " << segments().size();
        Outcome u = configurator({"-u", "reconfig"});
        o << " update " << u.status << " segments " << segments().size() << " sets "
          << semaphoreSets().size();
        return o.str();
    });
    EXPECT_EQ(report, "refresh 0 segments 1 update 0 segments 0 sets 0");
}

// Reads what raw mode wrote: the count record, then the buffers.
bool readRaw(const std::string& bytes, SimpleVector<datum>& buffers, int& count) {
    char name[] = "/tmp/kelda-cfgr-raw.XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    ::lseek(fd, 0, SEEK_SET);
    NetRecordStream in(new FileDesc(fd));
    in.decode();
    if (!in.skiprecord() || !in.route(count) || count != 8) {
        return false;
    }
    buffers.resize(8);
    if (!in.skiprecord()) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        buffers[i] = datum{nullptr, 0};
        if (!in.route(&buffers[i])) {
            return false;
        }
    }
    return true;
}

TEST_F(Configurator, RawModeWritesTheEightBuffers) {
    std::string out;
    std::string report = inIpcNamespace([&] {
        Outcome r = configurator({"-r"});
        return std::to_string(r.status) + " " + std::to_string(modeOf(firstKey()) == 0744) + "\n" + r.out;
    });
    size_t nl = report.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(report.substr(0, nl), "0 1");
    SimpleVector<datum> buffers(10, 5);
    int count = 0;
    ASSERT_TRUE(readRaw(report.substr(nl + 1), buffers, count)) << "count " << count;
    KzConfig reader;
    string why;
    ASSERT_TRUE(reader.readRawConfigBuffers(buffers, &why)) << why.data();
    EXPECT_EQ(cfgtest::dump_process(), exampleDump());
    KzConfig::freeBuffers(buffers);
    KzConfig::initialize();
}

// The example with its KELDA_ADMIN line replaced by line (which may be empty).
std::string exampleWithAdmins(const std::string& line) {
    std::string good = cfgtest::example_config();
    size_t admin = good.find("KELDA_ADMIN");
    return good.substr(0, admin) + line + good.substr(good.find('\n', admin) + 1);
}

// Makes path an ordinary user's file (or root's) with that mode.
void ownFile(const std::string& path, const std::string& text, uid_t owner, mode_t mode) {
    write_file(path, text);
    EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST_F(Configurator, AnAdministratorAloneMayRunTheSetUserIdCopy) {
    std::string program = setUserIdCopy();
    std::string admin_file = dir_.file("admin.conf");
    std::string with_admin_file = exampleWithAdmins("ADMIN_FILE = admin.conf\n");
    struct Case {
        const char* name;
        std::string config;
        mode_t config_mode;
        uid_t admin_owner;  // of admin.conf, when the configuration names one
        mode_t admin_mode;
        int status;
        const char* said;
    } cases[] = {
        // The example's administrators are kelda and root.
        {"not an administrator", cfgtest::example_config(), 0644, 0, 0, 1,
         "User nobody is not a Keldane administrator."},
        {"an administrator", exampleWithAdmins("KELDA_ADMIN = kelda nobody\n"), 0644, 0, 0, 0, ""},
        {"named by a configuration file others may write", exampleWithAdmins("KELDA_ADMIN = kelda nobody\n"),
         0666, 0, 0, 1, "kelda.conf: others than root may write it"},
        {"named by his own ADMIN_FILE", with_admin_file, 0644, kNobody, 0644, 1,
         "admin.conf: it is owned by uid 65534, not by root"},
        {"named by an ADMIN_FILE others may write", with_admin_file, 0644, 0, 0666, 1,
         "admin.conf: others than root may write it"},
        {"named by root's ADMIN_FILE", with_admin_file, 0644, 0, 0644, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ownFile(config_, c.config, 0, c.config_mode);
        ownFile(admin_file, "KELDA_ADMIN = kelda nobody\n", c.admin_owner, c.admin_mode);
        std::string report = inIpcNamespace([&] {
            Outcome r = configurator({}, kNobody, program);
            bool said = r.err.find(c.said) != std::string::npos;
            // Refused: nothing made. Allowed: the segment written and complete.
            std::string left = r.status == 0 ? std::to_string(modeOf(firstKey()) == 0744)
                                             : std::to_string(segments().empty() && semaphoreSets().empty());
            return std::to_string(r.status) + " " + std::to_string(said) + " " + left +
                   (said ? "" : "\n" + r.err);
        });
        EXPECT_EQ(report, std::to_string(c.status) + " 1 1");
    }
}

TEST_F(Configurator, AnOrdinaryUserIsRefusedBeforeAnythingIsTouched) {
    std::string program = setUserIdCopy();
    // What an ordinary user controls: a directory of his, his configuration naming him administrator, and
    // master files naming it and a root process of his choice as the master.
    std::string home = dir_.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    std::string standin = dir_.file("Kelda_master");
    write_file(standin, read_file(MASTER_STANDIN));
    ::chmod(standin.c_str(), 0755);
    std::string his_config = home + "/kelda.conf";
    ownFile(his_config, exampleWithAdmins("KELDA_ADMIN = nobody\n"), kNobody, 0644);
    std::string his_master_text =
        "KeldaConfig = " + his_config + "\nKeldaMasterProgram = " + standin + "\nKeldaConfigShmKey = 12345\n";
    ownFile(home + "/Kelda.cfg", his_master_text, kNobody, 0644);
    ownFile(home + "/roots.cfg", his_master_text, 0, 0644);
    // A FIFO and a directory where only root may put them: refused for what they are.
    std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Root's own files as far as their owner goes, with what the caller chose in them: the configurator's
    // environment (the master file) and its command line (the configuration).
    std::string environ_master = "X=\nKeldaConfig = /proc/self/cmdline\nKeldaMasterProgram = " + standin +
                                 "\nKeldaConfigShmKey = 12345\n#";
    struct Case {
        const char* name;
        std::string master;
        std::vector<std::string> env;
        std::string argv0;
    } cases[] = {
        {"his own master file", home + "/Kelda.cfg", {}, ""},
        {"root's file in his directory", home + "/roots.cfg", {}, ""},
        {"the program's environment under /proc", "/proc/self/environ", {environ_master}, "#"},
        {"a device", "/dev/zero", {}, ""},
        {"a FIFO", fifo, {}, ""},
        {"a directory", dir_.path(), {}, ""},
    };
    for (const Case& c : cases) {
        for (const char* op : {"-d", "-u"}) {
            SCOPED_TRACE(std::string(c.name) + " " + op);
            std::string report = inPrivateNamespaces([&] {
                Outcome made = configurator({});
                long long generation = generationOf(firstKey());
                std::string signals = dir_.file("signals");
                ::unlink(signals.c_str());
                pid_t master = ::fork();
                if (master == 0) {
                    ::execl(standin.c_str(), standin.c_str(), signals.c_str(), nullptr);
                    ::_exit(127);
                }
                harness::eventually([&] { return read_file(signals) == "ready\n"; });
                std::vector<std::string> words = {program, op};
                if (std::string(op) == "-u") {
                    words.push_back("stop");
                }
                if (!c.argv0.empty()) {
                    words.push_back("\nKELDA_ADMIN = nobody\n#");
                }
                std::vector<std::string> env = c.env;
                env.push_back("KELDA_CONFIG=" + c.master);
                Outcome r = run(words, env, kNobody, dir_.path(), c.argv0);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                size_t lines = 0;
                for (char ch : r.err) {
                    lines += ch == '\n';
                }
                std::ostringstream o;
                o << "exit " << r.status << " lines " << lines << " told "
                  << (r.err.find("Only root and the Keldane administrators may run this program.") !=
                      std::string::npos)
                  << " kept "
                  << (made.status == 0 && generation >= 0 && generationOf(firstKey()) == generation)
                  << " signals " << (read_file(signals) == "ready\n");
                if (lines != 1) {
                    o << "\n" << r.err;
                }
                return o.str();
            });
            EXPECT_EQ(report, "exit 1 lines 1 told 1 kept 1 signals 1");
        }
    }
}

// Runs fn in a child process as the user nobody; "0" when it answered 0.
std::string asNobody(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(90);
        }
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "killed";
}

// The ids, modes and content of the segment and semaphore set of key.
std::string objectsOf(int key) {
    std::ostringstream o;
    for (const auto& s : segments()) {
        if (s.key == key) {
            o << "shm " << s.id << " mode " << std::oct << s.mode << std::dec;
            void* at = ::shmat(s.id, nullptr, SHM_RDONLY);
            if (at != reinterpret_cast<void*>(-1)) {
                o << " text " << static_cast<const char*>(at);
                ::shmdt(at);
            }
        }
    }
    for (const auto& s : semaphoreSets()) {
        if (s.key == key) {
            unsigned short values[2] = {9, 9};
            ::semctl(s.id, 0, GETALL, values);
            o << " sem " << s.id << " mode " << std::oct << s.mode << std::dec << " values " << values[0]
              << "," << values[1];
        }
    }
    return o.str();
}

TEST_F(Configurator, AnotherUsersObjectsOnTheClustersKeyStayHis) {
    std::string program = setUserIdCopy();
    std::string report = inPrivateNamespaces([&] {
        std::ostringstream o;
        // An ordinary user makes the cluster's segment and semaphore set before the configurator does.
        o << "made " << asNobody([&] {
            int shm = ::shmget(firstKey(), 4096, IPC_CREAT | IPC_EXCL | 0644);
            int sem = ::semget(firstKey(), 2, IPC_CREAT | IPC_EXCL | 0600);
            void* at = shm >= 0 ? ::shmat(shm, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (sem < 0 || at == reinterpret_cast<void*>(-1)) {
                return 1;
            }
            std::strcpy(static_cast<char*>(at), "KELDA_ADMIN = nobody");
            ::shmdt(at);
            return 0;
        }) << "\n";
        std::string his = objectsOf(firstKey());
        // He is no administrator: his segment does not count, the configuration files name kelda and root.
        Outcome d = configurator({"-d"}, kNobody, program);
        o << "his -d " << d.status << " told "
          << (d.err.find("User nobody is not a Keldane administrator.") != std::string::npos) << "\n";
        // Root's refresh moves on to the next key and records it.
        Outcome r = configurator({});
        int next = KzConfig::generateShmKey(2);
        o << "refresh " << r.status << " next " << std::oct << modeOf(next) << std::dec << " recorded "
          << (read_file(master_).find("KeldaConfigShmKey = " + std::to_string(next) + "\n") !=
              std::string::npos)
          << "\n";
        Outcome u = configurator({"-u", "stop"}, kNobody, program);
        o << "his -u " << u.status << "\n";
        // Root's removal takes root's segment and leaves his.
        Outcome rd = configurator({"-d"});
        o << "root -d " << rd.status << " "
          << (rd.err.find("kzctl: 1 Keldane configuration semaphores and 1 Keldane shared memory segments") !=
              std::string::npos)
          << " next " << modeOf(next) << "\n";
        o << "his objects "
          << (objectsOf(firstKey()) == his ? std::string("untouched") : objectsOf(firstKey())) << "\n";
        if (r.status != 0 || rd.status != 0) {
            o << r.err << rd.err;
        }
        return o.str();
    });
    EXPECT_EQ(report,
              "made 0\nhis -d 1 told 1\nrefresh 0 next 744 recorded 1\nhis -u 1\nroot -d 0 1 next -1\n"
              "his objects untouched\n");
}

TEST_F(Configurator, AKeyMoveKeepsALinkedMasterFileAndIsWrittenOnce) {
    // The host's master file is a link to a file that several hosts share.
    std::string shared = dir_.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    std::string target = shared + "/Kelda.cfg";
    write_file(target, "KeldaConfig = " + config_ + "\n");
    ::unlink(master_.c_str());
    ASSERT_EQ(::symlink(target.c_str(), master_.c_str()), 0);
    std::string report = inIpcNamespace([&] {
        std::ostringstream o;
        // Another application's segment on the first key.
        int foreign = ::shmget(firstKey(), 4096, IPC_CREAT | IPC_EXCL | 0640);
        o << "foreign " << (foreign >= 0) << "\n";
        int next = KzConfig::generateShmKey(2);
        for (int run = 1; run <= 3; ++run) {
            Outcome r = configurator({});
            o << "run " << r.status << " generation " << generationOf(next) << "\n";
            if (r.status != 0) {
                o << r.err;
            }
        }
        return o.str();
    });
    EXPECT_EQ(report, "foreign 1\nrun 0 generation 1\nrun 0 generation 1\nrun 0 generation 1\n");
    struct stat st {};
    ASSERT_EQ(::lstat(master_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), "KeldaConfig = " + config_ + "\nKeldaConfigShmKey = " +
                                     std::to_string(KzConfig::generateShmKey(2)) + "\n");
}

// The configuration from a master's configuration service (transaction 79).
class ConfiguratorService : public Configurator {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void TearDown() override {
        harness::kill_and_reap(pid_);
        if (HasFailure()) {
            std::cerr << "--- service log ---\n" << read_file(log_) << "--- end ---\n";
        }
    }
    // Starts the test service with the docs' example; points the master file at it.
    void startService(int count) {
        std::string service_master = dir_.file("Service.cfg");
        write_file(service_master, "KeldaConfig = kelda.conf\n");
        log_ = dir_.file("service.log");
        std::vector<std::string> words = {TEST_SERVICE,
                                          "--count=" + std::to_string(count),
                                          "-f",
                                          "--log=" + log_,
                                          "--stream-port=any",
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--no-config"};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("KELDA_CONFIG", service_master.c_str(), 1);
            std::vector<char*> argv;
            for (auto& w : words) {
                argv.push_back(w.data());
            }
            argv.push_back(nullptr);
            int fd = ::open("/dev/null", O_WRONLY);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_TRUE(harness::eventually([&] {
            return read_file(log_).find("ConfigService: ready.") != std::string::npos;
        })) << read_file(log_);
        std::string log = read_file(log_);
        size_t at = log.find("Listening on port ");
        ASSERT_NE(at, std::string::npos) << log;
        port_ = std::atoi(log.c_str() + at + 18);
        master_text_ = "KeldaConfigServers = localhost:" + std::to_string(port_) + "\n";
        write_file(master_, master_text_);
    }
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

TEST_F(ConfiguratorService, FillsTheSegmentFromTheService) {
    ASSERT_NO_FATAL_FAILURE(startService(8));
    std::string expected = exampleDump();
    std::string report = inIpcNamespace([&] {
        Outcome r = configurator({});
        std::string seen = readerDump(master_);
        int mode = modeOf(firstKey());
        // Removing the segments first tells the service that this host leaves.
        Outcome d = configurator({"-d"});
        return std::to_string(r.status) + " " + std::to_string(mode) + " " +
               (seen == expected ? std::string("matches") : seen) + " " + std::to_string(d.status) + " " +
               std::to_string(segments().size()) + r.err;
    });
    EXPECT_EQ(report, "0 484 matches 0 0");
    EXPECT_TRUE(harness::eventually(
        [&] { return read_file(log_).find("ConfigService: deregister.") != std::string::npos; }));
}

TEST_F(ConfiguratorService, AWrongBufferCountFails) {
    ASSERT_NO_FATAL_FAILURE(startService(7));
    std::string report = inIpcNamespace([&] {
        Outcome r = configurator({});
        return std::to_string(r.status) + " " + std::to_string(modeOf(firstKey()) == 0744) + "\n" + r.err;
    });
    std::string server = "localhost:" + std::to_string(port_);
    EXPECT_EQ(report.substr(0, report.find('\n')), "8 0");
    EXPECT_NE(report.find("Received buffer cnt 7 from " + server + ", expected is 8"), std::string::npos)
        << report;
    EXPECT_NE(report.find("Failed read configuration data from all raw configuration buffers."),
              std::string::npos)
        << report;
}

}  // namespace

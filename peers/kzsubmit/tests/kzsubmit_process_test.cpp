// kzsubmit as a real process, for what it does without a job manager: the faults it finds before it
// connects (usage, the job command file, the executables, files the user may not read, the port), and a
// job manager that does not answer. Run as root and as the unprivileged user "nobody".
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace {

// Starts the built program in a child process under chosen user ids and compares its exit code and
// the text of both its output streams with what is expected. The fixture first writes job command
// files with different contents and modes as root, so that each leads to a different fault. A test
// passes arguments to run_as_root() or run_as_nobody(), which hand them to run(). There the child
// redirects its output to files, changes directory, drops its ids and executes the program, while
// the parent waits and reads the files back into a Result.
struct Result {
    // Stays -1 when the fork fails or a signal ends the child, a value no exit status (0 to 255)
    // can equal.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program in dir with the arguments, as uid/gid when uid >= 0; the configuration named by
// KELDA_CONFIG does not exist, so nothing of the host's own cluster is read.
Result run(const std::string& program, const std::vector<std::string>& args, const std::string& dir, int uid,
           int gid) {
    // Owns the text that argv points into, so it must be complete before the pointers are taken:
    // growing it later could move the strings.
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    // execv() finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The uid in the name keeps runs of different users apart (root's run uses "out.-1"). A second
    // run as the same user reuses the file, which O_TRUNC empties first.
    std::string out_file = dir + "/out." + std::to_string(uid);
    std::string err_file = dir + "/err." + std::to_string(uid);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the ids are dropped, because nobody may not create files in a directory of
        // mode 0755 that belongs to root. The descriptors stay usable after the change of user.
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Changing to dir lets the tests name files relatively, as in "job.cmd". The exit codes
        // 125, 126 and 127 tell a failed preparation or exec from the 0 and 1 that main() returns.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(125);
        }
        ::setenv("KELDA_CONFIG", (dir + "/no-such-master.cfg").c_str(), 1);
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups. Clearing the supplementary groups keeps root's groups from opening files to
        // nobody.
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Result r;
    int status = 0;
    // Waiting for the child's end also ensures that its output is complete before the files are
    // read.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    }
    r.out = harness::read_file(out_file);
    r.err = harness::read_file(err_file);
    return r;
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes. chmod() sets the exact mode, whatever the umask took away at creation.
void write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class KzsubmitProcess : public ::testing::Test {
protected:
    void SetUp() override {
        KELDA_REQUIRE_ROOT("kzsubmit runs set-user-id root, and the tests run it as nobody");
        ASSERT_TRUE(dir_.made());
        struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // Copied at once, since getpwnam() returns storage that a later call may overwrite.
        nobody_uid_ = static_cast<int>(nobody->pw_uid);
        nobody_gid_ = static_cast<int>(nobody->pw_gid);
        write(dir_.file("job.cmd"), "#!/bin/sh\n#KZ queue\n", 0644);
        // The misspelt keyword is on the second line, hence "bad.cmd:2:" in the expected message.
        write(dir_.file("bad.cmd"), "#!/bin/sh\n#KZ clas = small\n#KZ queue\n", 0644);
        write(dir_.file("secret.cmd"), "#KZ queue\n", 0600);
        write(dir_.file("hidden"), "#!/bin/sh\n", 0700);
        // Readable by everyone, while the executable it names has mode 0700. Nobody therefore gets
        // past reading and parsing and fails only when the executable is opened.
        write(dir_.file("other.cmd"), "#KZ executable = hidden\n#KZ queue\n", 0644);
        write(dir_.file("net.cmd"), "#KZ network = 7, sometimes, 2\n#KZ queue\n", 0644);
        program_ = harness::program_for_user(KZSUBMIT_PROGRAM, nobody_uid_, dir_.path());
    }

    Result run_as_root(const std::vector<std::string>& args) {
        // A uid of -1 makes run() skip the change of ids, so the child stays root like the test.
        return run(program_, args, dir_.path(), -1, -1);
    }
    Result run_as_nobody(const std::vector<std::string>& args) {
        return run(program_, args, dir_.path(), nobody_uid_, nobody_gid_);
    }

    harness::TempDir dir_{"kelda-kzsubmit", 0755};
    std::string program_;
    int nobody_uid_ = -1;
    int nobody_gid_ = -1;
};

// A port nothing listens on: bound, never listened on, so that a connection is refused.
class DeadPort {
public:
    DeadPort() {
        // The port in the address is left 0, so bind() picks a free one and getsockname() reads
        // back which. When any step fails port_ stays -1, which the test checks for.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~DeadPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int port() const { return port_; }

private:
    // Held open until the destructor, so the port stays reserved while the program tries to
    // connect to it.
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace

// The cases follow the order of checks in main(): options, job command file, parsing, executables.
// The directory case needs the check for a regular file, because opening a directory for reading
// succeeds.
TEST_F(KzsubmitProcess, FaultsBeforeAnyJobManagerIsAskedEndWithExitOne) {
    // A valid port that is not used: each case that passes it ends before main() comes to
    // connecting.
    std::string dead = "--schedd-port=1";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool as_nobody;
        std::string err;  // the whole of standard error
    } cases[] = {
        {"no job command file",
         {},
         false,
         "Usage: kzsubmit [--schedd-host=HOST] [--schedd-port=PORT] [--munge-socket=PATH] "
         "[--remote-wait=SECONDS] jobfile\n"},
        {"two job command files",
         {dead, "job.cmd", "bad.cmd"},
         false,
         "kzsubmit: only one job command file can be submitted at a time\n"
         "Usage: kzsubmit [--schedd-host=HOST] [--schedd-port=PORT] [--munge-socket=PATH] "
         "[--remote-wait=SECONDS] jobfile\n"},
        {"a bad port",
         {"--schedd-port=70000", "job.cmd"},
         false,
         "kzsubmit: bad port \"70000\": expected a number from 1 to 65535\n"},
        {"a fault in the job command file",
         {dead, "bad.cmd"},
         false,
         "bad.cmd:2: unknown keyword \"clas\"\n"},
        {"a bad network usage",
         {dead, "net.cmd"},
         false,
         "net.cmd:1: bad value for network: expected shared or not_shared, not \"sometimes\"\n"},
        {"a missing job command file",
         {dead, "none.cmd"},
         false,
         "kzsubmit: cannot read the job command file none.cmd: No such file or directory\n"},
        {"a directory as the job command file",
         {dead, "."},
         false,
         "kzsubmit: the job command file . is not a regular file\n"},
        // Read with the user's rights, not kzsubmit's.
        {"a job command file the user may not read",
         {dead, "secret.cmd"},
         true,
         "kzsubmit: cannot read the job command file secret.cmd: Permission denied\n"},
        {"an executable the user may not read",
         {dead, "other.cmd"},
         true,
         "kzsubmit: cannot read the executable " + dir_.file("hidden") +
             ": Permission denied; the job was not submitted.\n"},
    };
    // The checks in the loop are EXPECTs, so one failing case does not hide the later ones, and
    // the trace names the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = c.as_nobody ? run_as_nobody(c.args) : run_as_root(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KzsubmitProcess, WithoutAJobManagerItSaysSoAndEndsWithExitOne) {
    // Must outlive the run below, or the port could be taken by another process.
    DeadPort port;
    ASSERT_GT(port.port(), 0);
    std::string p = std::to_string(port.port());
    // job.cmd is valid and readable by nobody, so this run passes every earlier check and gets as
    // far as the connection.
    Result r = run_as_nobody({"--schedd-host=127.0.0.1", "--schedd-port=" + p, "job.cmd"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kzsubmit: Cannot connect to the job manager on 127.0.0.1 (port " + p +
                         "): cannot connect to 127.0.0.1:" + p +
                         ": Connection refused. The job was not submitted.\n");
    EXPECT_EQ(r.out, "");

    // Without --schedd-port the port comes from the cluster configuration; there is none here.
    r = run_as_nobody({"job.cmd"});
    EXPECT_EQ(r.exit_code, 1);
    // Searched for rather than compared whole, since reading the configuration may write its own
    // message first.
    EXPECT_NE(
        r.err.find("kzsubmit: the job manager's port is not known from the cluster configuration; give it "
                   "with --schedd-port=PORT. The job was not submitted.\n"),
        std::string::npos)
        << r.err;
}

// Installed set-user-ID root by mistake, kzsubmit still reads as the user who ran it.
TEST_F(KzsubmitProcess, GivesUpSetUserIdRightsBeforeReadingAnything) {
    // A copy is used so that the built program keeps its own owner and mode.
    std::string copy = dir_.file("kzsubmit-setuid");
    {
        // The inner block closes both streams before the copy is executed: the last bytes are
        // flushed, and Linux refuses to execute a file that is open for writing.
        std::ifstream from(KZSUBMIT_PROGRAM, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    // Owner first, then mode, because chown() can clear the set-user-ID bit.
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
    // The exec gives the process root as effective uid while its real uid stays nobody's. With
    // root's rights secret.cmd (mode 0600) would open, so the refusal shows that they were given
    // up before the file was read.
    Result r = run(copy, {"--schedd-port=1", "secret.cmd"}, dir_.path(), nobody_uid_, nobody_gid_);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kzsubmit: cannot read the job command file secret.cmd: Permission denied\n");
}

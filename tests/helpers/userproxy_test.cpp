// kzuserproxy as the job manager starts it: as root with "-i" and a mode, the owner's credential on its
// standard input, then the records of its mode on the two pipes. The owner is "nobody".
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"
#include "tests/helpers/proxy_driver.h"

namespace {

namespace fs = std::filesystem;
using proxytest::ProxyDriver;

// The ids and names of the account the proxy is to become. Both forms go into the Credential, and
// several tests compare the numeric ids with what /proc or stat() reports.
struct Owner {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string group;
};

// The group name is looked up through the account's primary gid, because systems differ on whether
// that group is called "nobody" or "nogroup". Without such an account, 65534 stands in for both
// ids, and "nogroup" is used whenever no group entry is found.
Owner nobody() {
    struct passwd* pw = ::getpwnam("nobody");
    struct group* gr = pw != nullptr ? ::getgrgid(pw->pw_gid) : nullptr;
    return Owner{pw != nullptr ? pw->pw_uid : 65534, pw != nullptr ? pw->pw_gid : 65534, "nobody",
                 gr != nullptr ? gr->gr_name : "nogroup"};
}

void write_text(const std::string& path, const std::string& text, mode_t mode, uid_t uid, gid_t gid) {
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before its owner and mode change. The chmod has to come last: on Linux a chown
    // clears the set-id bits of an executable file, and LocalCopy needs a source that really has
    // mode 07755.
    std::ofstream(path, std::ios::trunc) << text;
    ::chown(path.c_str(), uid, gid);
    ::chmod(path.c_str(), mode);
}

// The line of /proc/<pid>/status that starts with key, without the key.
std::string status_line(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            // The tab after the key stays in the result, so expected values start with "\t"; for
            // "Uid:" the result looks like "\t65534\t65534\t65534\t65534".
            return line.substr(key.size());
        }
    }
    // Reached when no line has the key, and also when the process is gone: the file then does not
    // open and the loop body never runs.
    return "";
}

// Names in dir that begin with prefix.
std::vector<std::string> names_with(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    // Looks at dir itself, not at its subdirectories, and throws if dir cannot be read. Callers
    // that search for a process's files pass the pid with its trailing dot, so that pid 12 does
    // not match a file of pid 123.
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

// SetUp gives each test its own program directory, work directory and configuration. A test then
// calls startAsOwner, sends what the mode expects, reads the flags and acknowledgements in the
// order the proxy writes them, and finally checks the exit code with wait().
class UserProxy : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below is
        // set up for a user other than root.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "kzuserproxy's first stage takes another user's identity: the test needs root";
        }
        owner_ = nobody();
        register_job_allocators();
        ASSERT_TRUE(dir_.made());
        bin_ = dir_.file("bin");
        // The work directory is handed to the owner below, since the second stage creates, renames
        // and deletes files there with the owner's rights only. The directory above it and bin_
        // stay root's.
        work_ = dir_.file("work");
        ::mkdir(bin_.c_str(), 0755);
        ::mkdir(work_.c_str(), 0755);
        ::chown(work_.c_str(), owner_.uid, owner_.gid);
        // The program runs from a copy whose directory is the BIN of the test's configuration.
        // Mode 0755 lets the owner execute it when the second stage starts.
        fs::copy_file(KZUSERPROXY, bin_ + "/kzuserproxy", fs::copy_options::overwrite_existing);
        ::chmod((bin_ + "/kzuserproxy").c_str(), 0755);
        segment_ = std::make_unique<frame_test::ConfigSegment>(dir_.path());
        ASSERT_EQ(segment_->write("CLUSTER_NAME = proxytest\nBIN = " + bin_ + "\n" + extra_config_), "");
    }

    // Starts the proxy's first stage with the mode and hands it the credential.
    void start(ProxyDriver& p, const std::vector<std::string>& mode, Element* credential) {
        std::vector<std::string> args{"-i"};
        args.insert(args.end(), mode.begin(), mode.end());
        // A failed ASSERT leaves only this helper, not the test that called it. The caller runs on
        // and fails at its next read.
        ASSERT_TRUE(p.start(bin_ + "/kzuserproxy", args, dir_.file("proxy.err")));
        ASSERT_TRUE(p.sendElement(credential));
    }

    // Starts the proxy for the owner and reads its ready flag 1.
    void startAsOwner(ProxyDriver& p, const std::vector<std::string>& mode) {
        Credential c(static_cast<int>(owner_.uid), static_cast<int>(owner_.gid), owner_.name.c_str(),
                     owner_.group.c_str());
        start(p, mode, &c);
        // Starts at a value that is neither flag, so a read that stored nothing cannot pass for an
        // answer of 0 or 1.
        int ready = -1;
        ASSERT_TRUE(p.readInt(ready)) << p.errors();
        ASSERT_EQ(ready, 1) << p.errors();
    }

    // Reads the final (or a per-file) acknowledgement and, for 0, its text.
    void expectAck(ProxyDriver& p, int expected, const std::string& text_part = "") {
        int ack = -99;
        ASSERT_TRUE(p.readInt(ack)) << p.errors();
        ASSERT_EQ(ack, expected) << p.errors();
        // Only a 0 is followed by a message. It has to be read here, or it would stand in front of
        // the next value the test wants; after any other value nothing more is read.
        if (expected == 0) {
            std::string text;
            ASSERT_TRUE(p.readText(text));
            EXPECT_NE(text.find(text_part), std::string::npos) << text;
        }
    }

    std::string file(const std::string& name) const { return work_ + "/" + name; }

    Owner owner_;
    // Mode 0755 lets the owner pass through this directory to reach bin_ and work_.
    harness::TempDir dir_{"kz-userproxy", 0755};
    std::string bin_;
    std::string work_;
    std::string extra_config_;
    std::unique_ptr<frame_test::ConfigSegment> segment_;
};

TEST_F(UserProxy, TakesOnTheOwnerAndStartsItselfAgainAsTheOwner) {
    ProxyDriver p;
    startAsOwner(p, {"-d"});
    // The ready flag came from the second stage, which waits for its list now.
    const std::string ids = std::to_string(owner_.uid);
    // The four numbers are the real, effective, saved and filesystem uid. All of them must be the
    // owner's: a saved uid of 0 would let the process become root again.
    EXPECT_EQ(status_line(p.pid(), "Uid:"), "\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids);
    const std::string gid = std::to_string(owner_.gid);
    EXPECT_EQ(status_line(p.pid(), "Gid:"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
    // The supplementary groups are the account's (the group database's), not root's.
    std::vector<gid_t> groups(64);
    // On input n is the room in the array, on output the number of groups found. getgrouplist
    // returns -1 when 64 entries are not enough.
    int n = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist(owner_.name.c_str(), owner_.gid, groups.data(), &n), 0);
    std::string expected;
    std::vector<gid_t> sorted(groups.begin(), groups.begin() + n);
    // The kernel lists supplementary groups in ascending order with a space after each one, the
    // last included, so a single group 65534 reads "\t65534 ".
    std::sort(sorted.begin(), sorted.end());
    for (gid_t g : sorted) {
        expected += std::to_string(g) + " ";
    }
    EXPECT_EQ(status_line(p.pid(), "Groups:"), "\t" + expected);
    // Its own session and process group.
    EXPECT_EQ(::getpgid(p.pid()), p.pid());
    EXPECT_EQ(::getsid(p.pid()), p.pid());
    // The pid is still the one the driver started, yet its arguments are now "-f -d": the second
    // stage replaced the first in the same process. Every argument, the last too, ends in a NUL,
    // which is added as a one-character string because a "\0" literal would append nothing.
    std::string cmdline = harness::read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_EQ(cmdline, bin_ + "/kzuserproxy" + std::string(1, '\0') + "-f" + std::string(1, '\0') + "-d" +
                           std::string(1, '\0'));
    // This file shows the environment as it was at the last exec, which is what the first stage
    // passed to the second.
    std::string environ = harness::read_file("/proc/" + std::to_string(p.pid()) + "/environ");
    EXPECT_NE(environ.find("LOGNAME=nobody"), std::string::npos);
    // The cluster names no command debug setting: the owner's login environment and nothing more.
    EXPECT_EQ(environ.find("KZ_COMMAND_DEBUG"), std::string::npos);
    EXPECT_EQ(environ.find("KELDA_CONFIG"), std::string::npos);

    // An empty list releases the waiting second stage, which has nothing to delete and ends
    // normally.
    ASSERT_TRUE(p.sendLists({{}}));
    expectAck(p, 1);
    EXPECT_EQ(p.wait(), 0) << p.errors();
}

TEST_F(UserProxy, ACredentialThatCannotBeTakenOnGivesTheNotReadyFlagAndNoOwnerProcess) {
    struct Case {
        const char* what;
        std::unique_ptr<Element> credential;
        const char* message;
    };
    // Case holds a unique_ptr and cannot be copied, which an initializer list would require, so
    // the cases are moved in one at a time.
    std::vector<Case> cases;
    cases.push_back(
        {"an element of another kind", std::unique_ptr<Element>(Element::allocate_int(7)), "8394-870"});
    cases.push_back({"root", std::make_unique<Credential>(0, 0, "root", "root"), "8394-871"});
    cases.push_back(
        {"an unknown user", std::make_unique<Credential>(4242, 4242, "kz-no-such-user", "x"), "8394-871"});
    cases.push_back({"nobody's name with uid 0",
                     std::make_unique<Credential>(0, static_cast<int>(owner_.gid), "nobody", "nogroup"),
                     "8394-871"});
    // Name and uid agree here; only the gid 0 is wrong, and the refusal carries a message number
    // of its own, 872 instead of 871.
    cases.push_back({"nobody in root's group",
                     std::make_unique<Credential>(static_cast<int>(owner_.uid), 0, "nobody", "root"),
                     "8394-872"});
    for (Case& c : cases) {
        ProxyDriver p;
        start(p, {"-d"}, c.credential.get());
        int ready = -1;
        ASSERT_TRUE(p.readInt(ready)) << c.what;
        EXPECT_EQ(ready, 0) << c.what;
        std::string text;
        ASSERT_TRUE(p.readText(text)) << c.what;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        // The 0 flag and its message are the whole answer; no acknowledgement follows.
        EXPECT_TRUE(p.atEnd()) << c.what;
        EXPECT_EQ(p.wait(), 1) << c.what;
        // The second stage never ran.
        EXPECT_EQ(p.errors().find("kzuserproxy(-f)"), std::string::npos) << c.what;
    }
}

TEST_F(UserProxy, SendingStopsAtTheFirstUnreadableFile) {
    write_text(file("a"), "first file\n", 0644, owner_.uid, owner_.gid);
    // With mode 0600 and root as owner, this file opens only for a process that still has root's
    // rights, so the failure also shows that files are read as the owner.
    write_text(file("b"), "root's secret\n", 0600, 0, 0);
    write_text(file("c"), "third\n", 0644, owner_.uid, owner_.gid);
    ProxyDriver p;
    startAsOwner(p, {"-r"});
    ASSERT_TRUE(p.sendLists({{file("a"), file("b"), file("c")}}));
    // Each file is preceded by a flag: 1 means its contents follow, 0 that it could not be opened.
    // After the 0 for b come the final acknowledgement and the end of the stream, so c is never
    // offered.
    int flag = -1;
    ASSERT_TRUE(p.readInt(flag));
    ASSERT_EQ(flag, 1);
    ASSERT_TRUE(p.receiveFile(dir_.file("got-a")));
    EXPECT_EQ(harness::read_file(dir_.file("got-a")), "first file\n");
    ASSERT_TRUE(p.readInt(flag));
    EXPECT_EQ(flag, 0);
    expectAck(p, 0, "8394-868 Cannot open the input file " + file("b"));
    EXPECT_TRUE(p.atEnd());
    EXPECT_EQ(p.wait(), 12);
}

TEST_F(UserProxy, AReceivedFileIsRenamedIntoPlaceAndAFailedRenameLeavesNoTemporaryFile) {
    const std::string source = dir_.file("source");
    // 200000 bytes exceed the 65536 a Linux pipe holds by default, so the contents cannot cross in
    // one piece.
    write_text(source, std::string(200000, 'x'), 0644, 0, 0);
    // A directory under the second destination's name: the rename onto it fails.
    ::mkdir(file("taken").c_str(), 0755);
    ::chown(file("taken").c_str(), owner_.uid, owner_.gid);
    ProxyDriver p;
    startAsOwner(p, {"-w"});
    ASSERT_TRUE(p.sendLists({{file("out"), file("taken")}}));
    for (int i = 0; i < 2; ++i) {
        int flag = -1;
        ASSERT_TRUE(p.readInt(flag));
        ASSERT_EQ(flag, 1);
        ASSERT_TRUE(p.sendFile(source));
        // Round 0 writes "out" and is acknowledged with 1, where the text argument is ignored;
        // round 1 meets the directory "taken" and gives 0 with the rename message. The final
        // acknowledgement is a separate one, read after the loop.
        expectAck(p, i == 0 ? 1 : 0, "cannot rename");
    }
    expectAck(p, 0, "to " + file("taken") + ". errno = ");
    EXPECT_EQ(p.wait(), 14);
    EXPECT_EQ(harness::read_file(file("out")), std::string(200000, 'x'));
    struct stat st;
    ASSERT_EQ(::stat(file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Temporary files stand in the destination directory under names that begin with the proxy's
    // pid and a dot.
    EXPECT_TRUE(names_with(work_, std::to_string(p.pid()) + ".").empty());
}

TEST_F(UserProxy, SigtermDuringAReceiveEndsWith15AndRemovesTheTemporaryFile) {
    ProxyDriver p;
    startAsOwner(p, {"-w"});
    ASSERT_TRUE(p.sendLists({{file("late")}}));
    int flag = -1;
    ASSERT_TRUE(p.readInt(flag));
    ASSERT_EQ(flag, 1);
    // Half a transfer: the count announces more than ever comes.
    p.to().encode();
    unsigned long long count = 1000;
    ASSERT_TRUE(p.to().route(count) && p.to().endofrecord(1));
    // The signal must not be sent before the temporary file exists; otherwise its absence
    // afterwards would prove nothing about the removal.
    ASSERT_TRUE(
        harness::eventually([&] { return names_with(work_, std::to_string(p.pid()) + ".").size() == 1; }));
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(false), 15);
    EXPECT_TRUE(names_with(work_, std::to_string(p.pid()) + ".").empty());
    EXPECT_FALSE(fs::exists(file("late")));
    EXPECT_NE(p.errors().find("Received SIGTERM, exiting..."), std::string::npos) << p.errors();
}

TEST_F(UserProxy, LocalCopy) {
    // Lists of different lengths: nothing is touched.
    {
        ProxyDriver p;
        startAsOwner(p, {"-rw"});
        ASSERT_TRUE(p.sendLists({{file("s1"), file("s2")}, {file("d1")}}));
        expectAck(p, 0,
                  "8394-864 The number of source files 2 does not match the number of destination files 1");
        EXPECT_EQ(p.wait(), 10);
    }
    // A copy keeps the set-id and permission bits but not the sticky bit; a pair with one name is skipped.
    write_text(file("s1"), "set-id program\n", 07755, owner_.uid, owner_.gid);
    {
        ProxyDriver p;
        startAsOwner(p, {"-rw"});
        ASSERT_TRUE(p.sendLists({{file("s1"), file("s1")}, {file("d1"), file("s1")}}));
        expectAck(p, 1);
        EXPECT_EQ(p.wait(), 0);
        struct stat st;
        ASSERT_EQ(::stat(file("d1").c_str(), &st), 0);
        // The source has 07755; without the sticky bit 01000 that leaves 06755.
        EXPECT_EQ(st.st_mode & 07777, 06755u);
        EXPECT_EQ(harness::read_file(file("d1")), "set-id program\n");
    }
    // The second of three pairs fails: what this run copied before it is taken back, the file that stood
    // under the failed pair's name stays, and the third pair is copied.
    write_text(file("s3"), "third\n", 0644, owner_.uid, owner_.gid);
    write_text(file("d2"), "was here before\n", 0644, owner_.uid, owner_.gid);
    ::unlink(file("d1").c_str());
    {
        ProxyDriver p;
        startAsOwner(p, {"-rw"});
        ASSERT_TRUE(
            p.sendLists({{file("s1"), file("missing"), file("s3")}, {file("d1"), file("d2"), file("d3")}}));
        expectAck(p, 0, "unable to open input file " + file("missing"));
        EXPECT_EQ(p.wait(), 10);
    }
    EXPECT_FALSE(fs::exists(file("d1")));
    EXPECT_EQ(harness::read_file(file("d2")), "was here before\n");
    EXPECT_EQ(harness::read_file(file("d3")), "third\n");
}

TEST_F(UserProxy, DeletingTriesEveryFile) {
    write_text(file("x1"), "1", 0644, owner_.uid, owner_.gid);
    write_text(file("x3"), "3", 0644, owner_.uid, owner_.gid);
    ProxyDriver p;
    startAsOwner(p, {"-d"});
    // x2 does not exist and stands between two files that do. That x3 is gone afterwards shows the
    // loop went on past the failure, which is reported once at the end, with exit code 16.
    ASSERT_TRUE(p.sendLists({{file("x1"), file("x2"), file("x3")}}));
    expectAck(p, 0, "8394-865 The unlink of file " + file("x2") + " failed");
    EXPECT_EQ(p.wait(), 16);
    EXPECT_FALSE(fs::exists(file("x1")));
    EXPECT_FALSE(fs::exists(file("x3")));
}

TEST_F(UserProxy, EmptyListsSucceedAndUnreadableListsFail) {
    for (const char* mode : {"-r", "-w", "-d"}) {
        ProxyDriver p;
        startAsOwner(p, {mode});
        ASSERT_TRUE(p.sendLists({{}}));
        expectAck(p, 1);
        EXPECT_EQ(p.wait(), 0) << mode;
    }
    // A list that does not decode is reported to the job manager as well as in the exit code.
    ProxyDriver p;
    startAsOwner(p, {"-d"});
    // A bare integer arrives where the list of names should begin.
    ASSERT_TRUE(p.sendInt(-3));
    expectAck(p, 0, "8394-863 Cannot read vector of filenames from the Schedd.");
    EXPECT_EQ(p.wait(), 8);
}

// A job command file parsed as the owner.
class UserProxyParse : public UserProxy {
protected:
    // The whole of "-p" and its fields is a single argument, not one per word. The 17 and node1
    // come back as the job id "node1.17", and the 34 returns in the record number the job is read
    // with.
    std::string parseArgument(int steps) const {
        return "-p " + work_ + " 17 node1 " + std::to_string(steps) + " job.cmd 34";
    }

    // Runs -p up to the job flag.
    int runParse(ProxyDriver& p, int steps, const std::string& text) {
        const std::string jcf = dir_.file("job.cmd");
        write_text(jcf, text, 0644, 0, 0);
        startAsOwner(p, {parseArgument(steps)});
        // This is the second ready flag: startAsOwner has already read the one given for the
        // credential. Only after this one is the command file sent through the pipe.
        int ready = -1;
        EXPECT_TRUE(p.readInt(ready));
        EXPECT_EQ(ready, 1);
        EXPECT_TRUE(p.sendFile(jcf));
        // The function returns a value, which rules out the ASSERT macros, so a failed step does
        // not stop it. If no flag arrives, the caller gets -1.
        int flag = -1;
        EXPECT_TRUE(p.readInt(flag)) << p.errors();
        return flag;
    }
};

TEST_F(UserProxyParse, AParsedJobGoesBackInOneRecord) {
    ProxyDriver p;
    ASSERT_EQ(runParse(p, 2, "#!/bin/sh\n#KZ job_name = twosteps\n#KZ queue\n#KZ queue\necho hi\n"), 1);
    Job* job = nullptr;
    // The record number combines a fixed high part with the last field of the -p argument: 34 is
    // 0x22, so the value is 0x82000022.
    ASSERT_TRUE(p.readJob(0x82000000u | 34u, job));
    // The test owns the job it read; holding it here frees it even when a later ASSERT returns
    // early.
    std::unique_ptr<Job> held(job);
    EXPECT_EQ(std::string(job->id().data()), "node1.17");
    EXPECT_EQ(job->number(), 17);
    EXPECT_EQ(job->stepCount(), 2);
    EXPECT_EQ(std::string(job->name().data()), "twosteps");
    ASSERT_NE(job->credential(), nullptr);
    EXPECT_EQ(job->credential()->uid(), static_cast<int>(owner_.uid));
    EXPECT_TRUE(p.atEnd());
    EXPECT_EQ(p.wait(), 0) << p.errors();
}

TEST_F(UserProxyParse, FailedParsesSendNoJobAndLeaveNoTemporaryFile) {
    // The first text queues two steps where the argument announces one, giving flag 3 and exit
    // code 255. The second uses the keyword "clas", which is not accepted, giving flag 2 and exit
    // code 2.
    struct Case {
        int steps;
        const char* text;
        int flag;
        int exit_code;
    } cases[] = {
        {1, "#KZ queue\n#KZ queue\n", 3, 255},
        {1, "#KZ clas = short\n#KZ queue\n", 2, 2},
    };
    for (const Case& c : cases) {
        ProxyDriver p;
        EXPECT_EQ(runParse(p, c.steps, c.text), c.flag) << c.text;
        EXPECT_TRUE(p.atEnd()) << c.text;
        EXPECT_EQ(p.wait(), c.exit_code) << c.text << p.errors();
        EXPECT_TRUE(names_with("/tmp", "kz_proxy_UJCF." + std::to_string(p.pid()) + ".").empty());
    }
}

TEST_F(UserProxyParse, AFieldThatDoesNotFitIsRefusedWithItsMessage) {
    ProxyDriver p;
    // Started directly, without a credential, because the argument is refused before any exchange.
    // The directory has 2001 characters, the slash and 2000 letters, against a limit of 1023, and
    // the message is looked for in the error output instead of on the pipe.
    ASSERT_TRUE(p.start(bin_ + "/kzuserproxy",
                        {"-i", "-p /" + std::string(2000, 'd') + " 17 node1 1 job.cmd 34"},
                        dir_.file("proxy.err")));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.errors().find("the submit directory of the -p argument is longer than 1023 characters"),
              std::string::npos)
        << p.errors();
}

}  // namespace

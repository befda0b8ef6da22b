// Identity: children that run as another user (account or explicit ids) with exactly that user's groups
// and no way back to root, users that do not exist, a switch that fails in the child, and the per-thread
// effective-uid switch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/thread/Event.h"

namespace {

// Collects output until a read returns 0 or less, so the end of the stream and a failed read look
// the same to the caller.
std::string read_all(FileDesc* fd) {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = fd->read(buf, sizeof buf, 10)) > 0) {
        out.append(buf, n);
    }
    return out;
}

// The numbers on the line "<key>:\t..." of a /proc status text.
std::vector<long> status_field(const std::string& text, const std::string& key) {
    std::vector<long> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests only the start of the line, and the colon keeps a key from
        // matching a longer one that begins with it.
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream fields(line.substr(key.size() + 1));
            long v;
            while (fields >> v) {
                out.push_back(v);
            }
        }
    }
    return out;
}

// Gives the value as text, for fields such as CapEff whose hexadecimal digits status_field would
// read as a decimal number.
std::string status_text(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            return v.substr(v.find_first_not_of(" \t"));
        }
    }
    return "";
}

// Runs "cat /proc/self/status" in a child of p; the child's status text, or "" when it did not run.
std::string child_status(Process& p, int* exit_code) {
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
    Event ended;
    FileDesc* fds[3];
    if (p.open(&ended, fds, "/bin/cat", argv) != 0) {
        return "";
    }
    std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
    in->close();
    // The output is read to its end before the wait; a child blocked on output nobody reads would
    // never end.
    std::string text = read_all(out.get());
    ended.wait();
    *exit_code = p.exit_code();
    return text;
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessMgr::install();
        if (geteuid() != 0) {
            GTEST_SKIP() << "identity switches need root";
        }
    }
};

// A user made for the test, with a primary group and two supplementary ones.
class TestUser {
public:
    // The pid in the name keeps test runs going on at the same time from asking for the same
    // account.
    TestUser() : name_("kzpt" + std::to_string(getpid())) {
        // -N stops useradd from making a group named after the user, so the groups are exactly
        // daemon, adm and floppy, as the test expects.
        std::string cmd = "useradd -M -N -g daemon -G adm,floppy -s /usr/sbin/nologin " + name_ + " 2>&1";
        made_ = std::system(cmd.c_str()) == 0;
    }
    ~TestUser() {
        // An account this object did not make is left alone, for example when useradd failed
        // because the name was taken.
        if (made_) {
            std::string cmd = "userdel " + name_ + " 2>&1";
            (void)!std::system(cmd.c_str());
        }
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
};

TEST_F(IdentityTest, AChildRunsAsTheUserWithItsGroupsAndCannotRegainRoot) {
    TestUser user;
    ASSERT_TRUE(user.made());
    struct passwd* pw = getpwnam(user.name().c_str());
    ASSERT_NE(pw, nullptr);
    const long uid = pw->pw_uid;
    // 54322 appears twice and is also the primary gid; the child must end up with just the two
    // groups 54322 and 54323.
    const gid_t explicit_groups[] = {54322, 54323, 54322};
    struct Case {
        const char* what;
        long uid, gid;
        std::set<long> groups;
    } cases[] = {
        {"account", uid, 1, {1, 4, 25}},  // daemon, adm, floppy
        {"explicit ids", 54321, 54322, {54322, 54323}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process p;
        if (std::string(c.what) == "account") {
            ASSERT_EQ(p.set_user(user.name().c_str()), 0);
            EXPECT_STREQ(p.user()->name().data(), user.name().c_str());
        } else {
            ASSERT_EQ(p.set_identity(54321, 54322, explicit_groups, 3), 0);
        }
        int code = -1;
        const std::string text = child_status(p, &code);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(code, 0);
        // The kernel lists the real, effective, saved and file-system uid in this order; all four
        // must have changed, since a real or saved uid of 0 would let the child take root back.
        EXPECT_EQ(status_field(text, "Uid"), (std::vector<long>{c.uid, c.uid, c.uid, c.uid}));
        EXPECT_EQ(status_field(text, "Gid"), (std::vector<long>{c.gid, c.gid, c.gid, c.gid}));
        std::vector<long> groups = status_field(text, "Groups");
        EXPECT_EQ(std::set<long>(groups.begin(), groups.end()), c.groups);
        // The set above hides repeats, so the count is compared too.
        EXPECT_EQ(groups.size(), c.groups.size());
        EXPECT_EQ(status_text(text, "CapEff"), "0000000000000000");
        EXPECT_EQ(status_text(text, "CapPrm"), "0000000000000000");
    }

    // By uid the same account is found.
    Process by_uid;
    ASSERT_EQ(by_uid.set_user(static_cast<uid_t>(uid)), 0);
    EXPECT_STREQ(by_uid.user()->name().data(), user.name().c_str());
    // set() sorts the groups, so the vector can be compared in ascending order whatever order the
    // look-up gave.
    EXPECT_EQ(by_uid.user()->groups(), (std::vector<gid_t>{1, 4, 25}));
}

TEST_F(IdentityTest, AnUnknownUserIsRefusedAndNoChildStarts) {
    Event ended;
    Process p;
    errno = 0;
    EXPECT_EQ(p.set_user("kz-no-such-user"), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(p.user(), nullptr);
    // A failed set_user is remembered: the start is refused with the same errno instead of running
    // the program under the caller's own identity.
    errno = 0;
    EXPECT_EQ(p.spawnl(&ended, 0, nullptr, "/bin/true", "true", nullptr), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(p.pid(), -1);
    EXPECT_FALSE(ended.posted());

    uid_t free_uid = 3999999;
    while (getpwuid(free_uid) != nullptr) {
        ++free_uid;
    }
    EXPECT_EQ(p.set_user(free_uid), -1);
    EXPECT_EQ(p.set_user(static_cast<uid_t>(-1)), -1);
    // An account's absence (uid and gid -1) is no identity either.
    errno = 0;
    EXPECT_EQ(p.set_identity(static_cast<uid_t>(-1), static_cast<gid_t>(-1), nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p.spawnl(&ended, 0, nullptr, "/bin/true", "true", nullptr), -1);
    EXPECT_EQ(p.pid(), -1);

    // Clearing the user also clears the remembered failure, and the same Process can start a child
    // again.
    p.clear_user();
    ASSERT_GT(p.spawnl(&ended, 0, nullptr, "/bin/true", "true", nullptr), 0);
    EXPECT_EQ(ended.wait(), 0);
    EXPECT_EQ(p.exit_code(), 0);
}

// Gives up root in initialize(), so that the identity switch after it cannot be made.
class DropsRootFirst : public Process {
public:
    // The result 0 lets the start go on, now as uid 65534 without the right to call setgroups, the
    // first switch UserIdentity::apply makes.
    int initialize() override { return setresuid(65534, 65534, 65534); }
};

TEST_F(IdentityTest, AFailedSwitchInTheChildNeverRunsTheProgram) {
    DropsRootFirst p;
    ASSERT_EQ(p.set_user("daemon"), 0);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("echo ran"), nullptr};
    Event ended;
    FileDesc* fds[3];
    // open() succeeds although the switch will fail: that happens later, in the child, and shows
    // up in its error output, its exit code and start_failure().
    ASSERT_EQ(p.open(&ended, fds, "/bin/sh", argv), 0);
    std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
    EXPECT_EQ(read_all(out.get()), "");
    EXPECT_NE(read_all(err.get()).find("cannot run as user daemon (uid 1, gid 1): setgroups failed"),
              std::string::npos);
    ended.wait();
    EXPECT_EQ(p.exit_code(), Process::kExitIdentityFailure);
    EXPECT_EQ(p.start_failure(), Process::StartIdentityFailed);
    EXPECT_EQ(p.start_errno(), EPERM);
}

TEST_F(IdentityTest, SetEuidSwitchesOnlyTheCallingThread) {
    char dir_template[] = "/tmp/kzeuidXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    // mkdtemp makes the directory for its owner alone; the worker needs write permission there as
    // uid 65534.
    ASSERT_EQ(chmod(dir_template, 0777), 0);
    const std::string file = std::string(dir_template) + "/made-as-nobody";
    // 99 is none of the expected ids, so a step that never ran shows up as a failed check.
    uid_t seen_by_main = 99;
    uid_t owner = 99;
    uid_t nested = 99;
    uid_t after = 99;
    std::promise<void> switched, looked;
    std::thread worker([&] {
        if (setEuid(65534) != 0) {
            // Set on failure too, or the main thread would wait for ever.
            switched.set_value();
            return;
        }
        switched.set_value();
        // Holds the worker in its switched state until the main thread has read its own effective
        // uid.
        looked.get_future().wait();
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            owner = st.st_uid;
        }
        close(fd);
        // From one user to another goes through root.
        if (setEuid(1) == 0) {
            nested = geteuid();
        }
        // One call undoes both switches and returns to 0, the uid before the first, not to 65534.
        if (unsetEuid() == 0) {
            after = geteuid();
        }
        EXPECT_EQ(unsetEuid(), 0);  // nothing left to undo
    });
    switched.get_future().wait();
    seen_by_main = geteuid();  // while the worker runs as nobody
    looked.set_value();
    worker.join();
    EXPECT_EQ(seen_by_main, 0u);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(owner, 65534u);
    EXPECT_EQ(nested, 1u);
    EXPECT_EQ(after, 0u);
    unlink(file.c_str());
    rmdir(dir_template);
}

}  // namespace

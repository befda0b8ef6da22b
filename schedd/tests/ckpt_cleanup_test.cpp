// The checkpoint file list and its clean-up pass, on real files with a real program: what is recorded (and
// what is not), the hand-over to the program as the administrator account, what it leaves put back, and
// the passes that do not run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/process/ProcessMgr.h"
#include "schedd/ScheddTimers.h"
#include "tests/harness/harness.h"

namespace {

class CkptCleanup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ProcessMgr::install(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the clean-up program runs as another account");
        ::chmod(dir.path().c_str(), 0777);
        list = dir.file("ckpt_file_list");
        admin("daemon");
    }
    void TearDown() override {
        ::unsetenv("KELDA_CONFIG");
        KzConfig::resetMasterConfig();
    }
    // The master configuration names the administrator account.
    void admin(const std::string& account) {
        std::ofstream(dir.file("Kelda.cfg")) << "KeldaUserid = " << account << "\n";
        ::setenv("KELDA_CONFIG", dir.file("Kelda.cfg").c_str(), 1);
        KzConfig::resetMasterConfig();
    }
    // A checkpointable step of uid 1234 whose checkpoint file is file.
    void record(const std::string& file) {
        Ref<Job> job(new Job(), "test");
        Ref<Credential> owner(new Credential(1234, 100, "alice", "users"), "test");
        job->credential(*owner);
        Step* step = Step::_allocFcn();
        step->id("node1.3.0");
        step->stepVars(new StepVars());
        step->stepVars()->checkpoint(3);
        step->stepVars()->ckptFile(string(file.c_str()));
        job->addStep(step);
        timer.recordCkptFileName(*step);
    }
    // A clean-up program (a shell script) that logs its uid and arguments, then runs body.
    std::string program(const std::string& body) {
        std::string path = dir.file("cleanup");
        std::ofstream(path) << "#!/bin/sh\necho \"uid=$(id -u) args=$*\" >> " << dir.file("cleanup.log")
                            << "\n"
                            << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    harness::TempDir dir{"kelda-ckpt-cleanup", 0777};
    std::string list;
    CkptCleanupTimer timer;
};

// Each recorded line is the owner's uid and the path; a name with a control character or a ".." component,
// or a list that is off, records nothing. The list is the job manager's alone.
TEST_F(CkptCleanup, RecordsPlainPathsWithTheOwnersUidOnly) {
    timer.configure(string(dir.path().c_str()), "/bin/true", 0);
    record("/ckpt/off.ckpt");
    EXPECT_NE(::access(list.c_str(), F_OK), 0);
    timer.configure(string(dir.path().c_str()), "/bin/true", 60);
    LogCapture log;
    for (const char* bad : {"/ckpt/a\nb", "/ckpt/../etc/passwd", "/ckpt/..", "/ckpt/x\x7f"}) {
        record(bad);
    }
    EXPECT_EQ(log.count("is not recorded"), 4) << log.text();
    record("/ckpt/one.ckpt");
    record("/ckpt/two..ckpt");
    EXPECT_EQ(harness::read_file(list), "1234 /ckpt/one.ckpt\n1234 /ckpt/two..ckpt\n");
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

// The pass gives the program the hand-over file and the interval as the administrator account; what the
// program leaves there comes back into the list; a failing program's status is logged.
TEST_F(CkptCleanup, TheProgramRunsAsTheAdministratorAndWhatItLeavesComesBack) {
    std::string prog =
        program("grep keep \"$1\" > \"$1.left\"; cat \"$1.left\" > \"$1\"; rm -f \"$1.left\"\nexit 1\n");
    timer.configure(string(dir.path().c_str()), string(("x " + prog).c_str()), 7);
    record("/ckpt/gone.ckpt");
    record("/ckpt/keep.ckpt");
    LogCapture log(D_CKPT);
    timer.IntervalAction();
    std::string ran = harness::read_file(dir.file("cleanup.log"));
    struct passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    EXPECT_NE(ran.find("uid=" + std::to_string(daemon->pw_uid) + " args=" + list + "_"), std::string::npos)
        << ran;
    EXPECT_NE(ran.find(" 7\n"), std::string::npos) << ran;
    EXPECT_TRUE(log.contains("completed, termsig = 0, coredump = 0, retcode = 1")) << log.text();
    EXPECT_EQ(harness::read_file(list), "1234 /ckpt/keep.ckpt\n");
}

// Passes that do not run: no administrator account (or root as one), a program without a "/", no list.
TEST_F(CkptCleanup, NoAdministratorAccountNoProgramNoListNoPass) {
    std::string prog = program(": > \"$1\"\n");
    struct Case {
        const char* what;
        const char* account;
        std::string configured;
        bool listed;
        std::string logged;
    };
    const Case cases[] = {
        {"no such account", "kelda-nobody-here", prog, true, "does not exist: no clean-up pass."},
        {"root", "root", prog, true, "is root: no clean-up pass."},
        {"no slash", "daemon", "cleanup", true, ""},
        {"no list", "daemon", prog, false, "CkptFileCleanup: cannot rename " + list + " to " + list + "_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(list.c_str());
        ::unlink(dir.file("cleanup.log").c_str());
        admin(c.account);
        timer.configure(string(dir.path().c_str()), string(c.configured.c_str()), 5);
        if (c.listed) {
            record("/ckpt/stays.ckpt");
        }
        LogCapture log;
        timer.IntervalAction();
        EXPECT_NE(::access(dir.file("cleanup.log").c_str(), F_OK), 0) << "the program ran";
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged.c_str())) << log.text();
        }
        EXPECT_EQ(harness::read_file(list), c.listed ? "1234 /ckpt/stays.ckpt\n" : "");
    }
}

}  // namespace

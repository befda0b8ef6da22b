// The starter's tasks as their owner: identity, groups, environment, initial directory, files and limits,
// and the reasons a task that cannot start as its owner gives.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/Credential.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/TaskVars.h"
#include "kzrapi/process/ProcessMgr.h"
#include "peers/starter/OwnerTask.h"
#include "peers/proctrk/TaskKeeper.h"
#include "peers/starter/StepRun.h"
#include "tests/harness/harness.h"

namespace {

// A file that is missing or cannot be read comes back as "", so the comparison in the test fails
// and not this call.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the mode is set and no writer is left when a script is executed. The chmod gives the exact mode
// whatever the umask, and also when the file existed before.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

class OwnerTaskTest : public ::testing::Test {
protected:
    // Runs before each test and is also called by hand for each case of the failed starts, so it
    // has to set again every field those cases change.
    void SetUp() override {
        KELDA_REQUIRE_ROOT("tasks run as another user");
        ProcessMgr::install();
        struct passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
        // This directory stays root's: nobody can pass through it and read in it but cannot create
        // files there. One of the failed starts relies on that.
        dir = std::make_unique<harness::TempDir>("starter-task", 0755);
        work = dir->path() + "/work";
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        // Only the work directory belongs to nobody, so that the task can create its output and
        // error files in it.
        ASSERT_EQ(::chown(work.c_str(), nobody_uid, nobody_gid), 0);
        owner.uid(static_cast<int>(nobody_uid));
        owner.gid(static_cast<int>(nobody_gid));
        owner.userName("nobody");
        vars.initialDir(work.c_str());
        vars.output((work + "/out").c_str());
        vars.error((work + "/err").c_str());
        vars.input("");
        script = dir->path() + "/task.sh";
    }

    // Plans and runs the script; the reason of a failed start, or "" and the wait status in status.
    std::string run(const std::string& body, int& status) {
        // The script is written anew for each run, with read and execute permission for others,
        // since nobody is neither its owner nor root.
        write_file(script, "#!/bin/sh\n" + body, 0755);
        TaskVars task;
        task.executable(script.c_str());
        task.arguments(args.c_str());
        TaskPlan plan;
        std::string why;
        // A refusal while planning and a failure while starting come back the same way, so a test
        // need not know which of the two steps found the reason.
        if (!plan_task(owner, vars, task, script, plan, why)) {
            return why;
        }
        OwnerTask t(plan);
        // The task is waited for after a failed start too. The caller's status is left as it was,
        // -1 in these tests.
        if (t.start(why) != 0) {
            t.wait();
            return why;
        }
        // This is the raw wait status, to be taken apart with the W macros: "exit 7" arrives as 7
        // * 256 = 1792.
        status = t.wait();
        return "";
    }

public:
    // These are public because the lambdas in the table of failed starts reach them through an
    // OwnerTaskTest&, and a class derived from the fixture may not use protected members through a
    // reference to its base.
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
    std::unique_ptr<harness::TempDir> dir;
    std::string work;
    std::string script;
    std::string args;
    Credential owner;
    StepVars vars;
};

TEST_F(OwnerTaskTest, RunsAsTheOwnerWithItsFilesEnvironmentAndDirectory) {
    Vector<string> env;
    env.insert(string("GREETING=hello world"));
    env.insert(string("HOME=/elsewhere"));
    vars.environment(env);
    write_file(dir->path() + "/in", "from the input file\n", 0644);
    vars.input((dir->path() + "/in").c_str());
    args = "one \"two words\" three\\ four";
    int status = -1;
    // Each command's output is read back by position with getline below; cat adds one line because
    // the input file has one. A command added in the middle shifts all the lines after it.
    ASSERT_EQ(run("id -u; id -g; id -G; pwd; echo \"$GREETING\"; echo \"$HOME\"; echo \"$USER\"; cat;"
                  "for a in \"$@\"; do echo \"[$a]\"; done; echo to-err >&2; echo \"$$ $(ps -o sid= -p $$ | "
                  "tr -d ' ')\"",
                  status),
              "");
    EXPECT_EQ(status, 0);
    // The groups the group database gives nobody, not the job's list.
    std::vector<gid_t> groups(64);
    // Holds the room in the vector going in and the number of groups coming out; with more than 64
    // groups the call returns -1 and the assertion stops the test.
    int n = 64;
    ASSERT_GE(::getgrouplist("nobody", nobody_gid, groups.data(), &n), 0);
    std::string expected_groups;
    // Joined with single blanks as id -G prints them, so the comparison covers the order as well
    // as the members.
    for (int i = 0; i < n; ++i) {
        expected_groups += (i ? " " : "") + std::to_string(groups[static_cast<size_t>(i)]);
    }
    std::string out = slurp(work + "/out");
    std::istringstream lines(out);
    std::string uid, gid, all, pwd, greeting, home, user, input, a1, a2, a3, sid;
    std::getline(lines, uid);
    std::getline(lines, gid);
    std::getline(lines, all);
    std::getline(lines, pwd);
    std::getline(lines, greeting);
    std::getline(lines, home);
    std::getline(lines, user);
    std::getline(lines, input);
    std::getline(lines, a1);
    std::getline(lines, a2);
    std::getline(lines, a3);
    std::getline(lines, sid);
    EXPECT_EQ(uid, std::to_string(nobody_uid));
    EXPECT_EQ(gid, std::to_string(nobody_gid));
    EXPECT_EQ(all, expected_groups);
    EXPECT_EQ(pwd, work);
    EXPECT_EQ(greeting, "hello world");
    EXPECT_EQ(home, "/elsewhere");  // the job's value wins over the account's
    EXPECT_EQ(user, "nobody");
    EXPECT_EQ(input, "from the input file");
    EXPECT_EQ(a1, "[one]");
    EXPECT_EQ(a2, "[two words]");
    EXPECT_EQ(a3, "[three four]");
    EXPECT_EQ(slurp(work + "/err"), "to-err\n");
    // The files are the owner's.
    struct stat st {};
    ASSERT_EQ(::stat((work + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_uid);
    EXPECT_EQ(st.st_gid, nobody_gid);
    // A session of its own (its process group is what the starter signals).
    std::istringstream ids(sid);
    // The line holds the shell's pid and its session id. They are equal only for a session leader,
    // which also leads a process group of the same number.
    std::string pid_word, sid_word;
    ids >> pid_word >> sid_word;
    EXPECT_EQ(pid_word, sid_word) << sid;
}

TEST_F(OwnerTaskTest, SameOutputAndErrorFileHoldsBoth) {
    // If the file were opened twice with separate offsets and without appending, "err" would
    // overwrite "out" from the start of the file. Both lines in order show that this does not
    // happen.
    vars.error((work + "/out").c_str());
    int status = -1;
    ASSERT_EQ(run("echo out; echo err >&2", status), "");
    EXPECT_EQ(slurp(work + "/out"), "out\nerr\n");
}

TEST_F(OwnerTaskTest, ExitStatusAndCpuLimitReachTheStarter) {
    int status = -1;
    ASSERT_EQ(run("exit 7", status), "");
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The script spins because sleeping uses no processor time and would not reach the limit. The
    // system sends SIGXCPU at a soft limit and SIGKILL at a hard one, hence both are accepted.
    vars.jobCpuLimits(1, 1);
    ASSERT_EQ(run("while :; do :; done", status), "");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL) << WTERMSIG(status);
}

// A task under its keeper: the keeper ends as the task did (an exit code; a signal to the task's process
// group, which the keeper itself ignores), its record holds the task's own pid and wait status, and a record
// the owner could have made is never taken.
TEST_F(OwnerTaskTest, AKeptTaskLeavesItsStatusInARecordOnlyRootCanWrite) {
    std::string why;
    ASSERT_TRUE(keeper::makeDirectory(work, why)) << why;
    // A signal of 0 sends nothing. The code is the exit code when exited is true and otherwise the
    // signal's number. The second body uses exec so that sleep takes the shell's place and keeps
    // its pid.
    struct Case {
        const char* body;
        int signal;  // sent to the task's process group once it runs
        bool exited;
        int code;
    } cases[] = {{"exit 3\n", 0, true, 3}, {"exec sleep 30\n", SIGTERM, false, SIGTERM}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        write_file(script, std::string("#!/bin/sh\n") + c.body, 0755);
        TaskVars task;
        task.executable(script.c_str());
        TaskPlan plan;
        ASSERT_TRUE(plan_task(owner, vars, task, script, plan, why)) << why;
        // The keeper's fields are added to the finished plan. The index goes into the record's
        // name, so the two cases leave task.0 and task.1.
        plan.keeper_step_dir = work;
        plan.keeper_index = n;
        OwnerTask t(plan);
        ASSERT_EQ(t.start(why), 0) << why;
        // With a keeper there are two processes: pid() is the keeper, which is waited for, and
        // taskPid() the task beneath it.
        EXPECT_NE(t.taskPid(), t.pid());
        if (c.signal != 0) {
            ::kill(-t.pid(), c.signal);
        }
        int status = t.wait();
        EXPECT_EQ(WIFEXITED(status), c.exited) << status;
        EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code) << status;
        keeper::Record r;
        ASSERT_TRUE(keeper::read(work, "task." + std::to_string(n), r));
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.keeper, t.pid());
        EXPECT_EQ(r.task, t.taskPid());
        EXPECT_EQ(r.status, status);
        ++n;
    }
    EXPECT_EQ(keeper::readAll(work).size(), 2u);

    const std::string forged = "end 100 101 0 0 0 0 0 0\n";
    const std::string records = keeper::directory(work);
    // Changes the owner of the path itself, not of a link's target. It returns nothing because
    // ASSERT_EQ needs a void function.
    auto owners = [&](const std::string& path) {
        ASSERT_EQ(::lchown(path.c_str(), nobody_uid, nobody_gid), 0);
    };
    // The owner's file in root's directory; the owner's directory in place of root's; a link to a
    // directory of root's; a second link to a record.
    keeper::Record r;
    write_file(records + "/task.9", forged, 0644);
    owners(records + "/task.9");
    EXPECT_FALSE(keeper::read(work, "task.9", r));
    // The content and owner are those of a genuine record, so only the second link can make this
    // read fail.
    ASSERT_EQ(::link((records + "/task.0").c_str(), (records + "/task.8").c_str()), 0);
    EXPECT_FALSE(keeper::read(work, "task.8", r));
    // The genuine records are kept under another name, to serve as the target of the symbolic link
    // further down.
    ASSERT_EQ(::rename(records.c_str(), (work + "/old").c_str()), 0);
    ASSERT_EQ(::mkdir(records.c_str(), 0755), 0);
    write_file(records + "/task.0", forged, 0644);
    owners(records + "/task.0");
    owners(records);
    EXPECT_TRUE(keeper::readAll(work).empty());
    keeper::removeDirectory(work);
    // The path must be free before the link can be made, whatever removeDirectory left of the
    // owner's directory; rm -f does not mind if nothing is there.
    std::system(("rm -rf '" + records + "'").c_str());
    // Behind the link lies root's own directory, where task.1 is still a record with a single
    // link. An empty result therefore shows that the link was not followed.
    ASSERT_EQ(::symlink((work + "/old").c_str(), records.c_str()), 0);
    EXPECT_TRUE(keeper::readAll(work).empty());
    // The starter makes the directory afresh whatever stood there.
    ASSERT_TRUE(keeper::makeDirectory(work, why)) << why;
    struct stat st {};
    // With stat a link left in place would pass, because its target is a directory of root's too.
    ASSERT_EQ(::lstat(records.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(OwnerTaskTest, ATaskThatCannotStartAsItsOwnerSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(OwnerTaskTest&)> arrange;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no such user", [](OwnerTaskTest& t) { t.owner.userName("no-such-user-kz"); },
         "the user no-such-user-kz is not known on this machine"},
        {"root",
         [](OwnerTaskTest& t) {
             // Name and uid are changed together so that they agree, and the refusal is for being
             // root and not for a uid that does not match the name.
             t.owner.userName("root");
             t.owner.uid(0);
         },
         "no job runs as root"},
        {"uid of another account", [](OwnerTaskTest& t) { t.owner.uid(12345); }, "has uid"},
        {"group not the account's", [](OwnerTaskTest& t) { t.owner.gid(0); },
         "is not a member of the group 0"},
        {"missing initial directory", [](OwnerTaskTest& t) { t.vars.initialDir((t.work + "/gone").c_str()); },
         "cannot change to the initial directory"},
        {"output where the owner may not write",
         [](OwnerTaskTest& t) { t.vars.output((t.dir->path() + "/out").c_str()); },
         "cannot open the output file"},
        {"missing input", [](OwnerTaskTest& t) { t.vars.input((t.work + "/none").c_str()); },
         "cannot open the input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with a new directory and with the credential and files of SetUp, so the
        // change made by one case does not leak into the next.
        TearDown();
        SetUp();
        c.arrange(*this);
        int status = -1;
        // The marker is written by the script's own redirection and not through the step's output
        // file, so its absence means the shell did not run.
        std::string why = run("echo ran > " + work + "/ran", status);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(::access((work + "/ran").c_str(), F_OK), 0) << "the program ran";
    }
}

TEST_F(OwnerTaskTest, AnExecutableTheOwnerCannotReadIsNotRun) {
    write_file(script, "#!/bin/sh\necho ran > " + work + "/ran\n", 0700);  // root's, not nobody's
    TaskVars task;
    task.executable(script.c_str());
    TaskPlan plan;
    std::string why;
    // Planning has to succeed here: the permission is found missing only when the task starts.
    ASSERT_TRUE(plan_task(owner, vars, task, script, plan, why)) << why;
    OwnerTask t(plan);
    EXPECT_NE(t.start(why), 0);
    t.wait();
    EXPECT_NE(why.find("cannot read the executable " + script + ": Permission denied"), std::string::npos)
        << why;
    EXPECT_NE(::access((work + "/ran").c_str(), F_OK), 0);
}

TEST(StepDirectory, OnlyPlainStepIdsNameADirectory) {
    EXPECT_EQ(StepRun::stepDirectory("/x", "node1.12.0"), "/x/node1.12.0");
    // An empty result is the refusal. "a..b" would be a plain name, but two dots in a row are
    // refused wherever they stand.
    for (const char* bad : {"", ".", "..", "../etc", "a/b", "a..b", "/abs"}) {
        EXPECT_EQ(StepRun::stepDirectory("/x", bad), "") << bad;
    }
    // Without an execute directory the result is empty too, and not a path directly under the
    // root.
    EXPECT_EQ(StepRun::stepDirectory("", "node1.12.0"), "");
}

TEST(SplitArguments, BlanksQuotesAndBackslashes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_arguments(""), V{});
    EXPECT_EQ(split_arguments("  a \t b  "), (V{"a", "b"}));
    EXPECT_EQ(split_arguments("\"a b\" c"), (V{"a b", "c"}));
    EXPECT_EQ(split_arguments("a\\ b \\\"c"), (V{"a b", "\"c"}));
    // A quoted nothing is one empty argument, unlike the empty line above, which gives none.
    EXPECT_EQ(split_arguments("\"\""), (V{""}));
}

}  // namespace

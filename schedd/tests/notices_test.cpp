// What the owner of a step learns of it: the mail decision by notification setting, the mail texts (through
// the test mail program), the time lines, the tracker program and the Globus log line, both as the owner.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/mail/MailQueue.h"
#include "kzrapi/process/ProcessMgr.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "tests/harness/harness.h"

namespace {

// Made on the first call and never deleted, so no destructor runs at exit. The tests of this
// program share its store and its notices, so what one test leaves there is seen by the next.
KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

// A mailer that only keeps the message.
class KeptMailer : public Mailer {
public:
    int send() override { return 0; }
};

// Goes up with each owned_step call, as jobs stay in the shared store after a test and insertJob
// refuses an id it already has.
int next_job = 1;

// A step of a job owned by owner, in the trees, with one machine whose Status has the given messages.
ScheddStep* owned_step(const char* owner, int state, const std::vector<std::string>& messages = {}) {
    KwDaemon& d = daemon_object();
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    int number = next_job++;
    job->scheddHost("node1");
    job->number(number);
    job->id(string("notice.") + std::to_string(number).c_str());
    job->name("sim");
    job->submitHost("node1");
    job->submitTime(1700000000);
    // A name without an account gives null, and 4242 then stands in for both uid and gid, so a job
    // can have an owner the system does not know.
    struct passwd* pw = ::getpwnam(owner);
    job->credential(*new Credential(pw != nullptr ? static_cast<int>(pw->pw_uid) : 4242,
                                    pw != nullptr ? static_cast<int>(pw->pw_gid) : 4242, owner, owner));
    // Two steps, with ids such as notice.1.0 and notice.1.1. Only the first is moved into the
    // wanted state; the second stays as inserted, so the job still has an unfinished step when the
    // first is given an end state.
    for (int i = 0; i < 2; ++i) {
        Step* s = Step::_allocFcn();
        s->id(job->id() + "." + std::to_string(i).c_str());
        s->stepVars(new StepVars());
        job->addStep(s);
    }
    // Has to come before findStep, which looks in the store's trees. EXPECT and not ASSERT,
    // because ASSERT may only be used in a function that returns void.
    EXPECT_EQ(d.store().insertJob(job, 0), 0);
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    // findStep takes a reference under the name "test". It passes to the caller, who ends with
    // rel_stepRef("test").
    ScheddStep* step = d.store().findStep(first->id(), "test");
    step->Lock("test", __LINE__);
    // An end state is set by plain requeueStep too, not by the lifecycle's enterEndState, which
    // also runs the step's end; the tests call the notices themselves.
    d.store().requeueStep(step, state);
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine("notice-m0", 1), "owned_step");
    auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
    a->attribute->state(Status::STATE_COMPLETED);
    for (const std::string& text : messages) {
        a->attribute->setMessage(string(text.c_str()), 2);
    }
    Step::MachineStatusList::cursor_t at = nullptr;
    first->machineStatusList().insert_last(a, at);
    // Kept by hand in line with the one association just inserted. The bare step below is made by
    // setting this count back to 0.
    first->machineCount(1);
    step->createMachineList();
    // Slot 0 belongs to the only machine and gets the same Status object as the association, so
    // the messages set above are found by either way.
    step->messageSlot(0, a->attribute);
    step->UnLock("test", __LINE__);
    return step;
}

class OwnerNoticesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_object();
        ProcessMgr::install();
        // The hook owns the communique it is handed: it frees it without sending, so a test needs
        // no other machine to be up.
        Dispatch::treeSendHook = [](HierarchicalCommunique* hc) { delete hc; };
    }
    static void TearDownTestSuite() { Dispatch::treeSendHook = nullptr; }
    OwnerNotices& notices() { return daemon_object().notices(); }
    // The effective uid counts, since that is what lets the process run programs and write files
    // as another user.
    static bool root() { return ::geteuid() == 0; }
};

TEST_F(OwnerNoticesTest, MailDecisionByNotificationSetting) {
    using N = OwnerNotices;
    struct Case {
        int notification;
        int mail;
        int state;
        // In wait status form: the exit value is in bits 8 to 15 and the ending signal in the low
        // seven. So 3 << 8 = 768 is an exit with value 3, and a plain 9 is an end by signal 9.
        int completion;
        bool messages;
        bool wanted;
    } cases[] = {
        // Error: a normal end with exit value 3 gets none; an end by signal 9, a step not run, a machine
        // message, an unrestartable end and the reject limit get one.
        {N::NOTIFY_ERROR, N::MAIL_COMPLETION, Step::STATE_COMPLETED, 3 << 8, false, false},
        {N::NOTIFY_ERROR, N::MAIL_COMPLETION, Step::STATE_COMPLETED, 9, false, true},
        {N::NOTIFY_ERROR, N::MAIL_NOT_RUNNABLE, Step::STATE_NOT_RUN, 0, false, true},
        {N::NOTIFY_ERROR, N::MAIL_COMPLETION, Step::STATE_REMOVED, 0, true, true},
        {N::NOTIFY_ERROR, N::MAIL_NONRESTARTABLE_ENDED, Step::STATE_REMOVED, 0, false, true},
        {N::NOTIFY_ERROR, N::MAIL_REJECT_LIMIT, Step::STATE_REJECTED, 0, false, true},
        // Complete: a removed step without machine messages gets none, a completed one does.
        {N::NOTIFY_COMPLETE, N::MAIL_COMPLETION, Step::STATE_REMOVED, 0, false, false},
        {N::NOTIFY_COMPLETE, N::MAIL_COMPLETION, Step::STATE_COMPLETED, 0, false, true},
        {N::NOTIFY_COMPLETE, N::MAIL_COMPLETION, Step::STATE_VACATED, 0, false, false},
        {N::NOTIFY_ALWAYS, N::MAIL_COMPLETION, Step::STATE_VACATED, 0, false, true},
        {N::NOTIFY_START, N::MAIL_REJECT_LIMIT, Step::STATE_REJECTED, 0, true, false},
        {N::NOTIFY_NEVER, N::MAIL_NONRESTARTABLE_ENDED, Step::STATE_REMOVED, 9, true, false},
    };
    // The last two rows show that the setting outranks the event: NOTIFY_START drops a reject
    // limit mail despite machine messages, and NOTIFY_NEVER drops an unrestartable end with signal
    // 9 and messages.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "notification " << c.notification << " mail " << c.mail << " state " << c.state);
        EXPECT_EQ(OwnerNotices::mailWanted(c.notification, c.mail, c.state, c.completion, c.messages),
                  c.wanted);
    }
}

TEST_F(OwnerNoticesTest, TimeLinesAndTheCompletionMail) {
    KeptMailer times;
    times.initialize("alice", "", "t");
    // The sum is 90061 seconds: one day, one hour, one minute and one second. Days are printed
    // apart, and the hours start again from 00 after each full day.
    OwnerNotices::mailFormatTime(times, "Real Time:", 86400 + 3600 + 60 + 1);
    EXPECT_STREQ(times.body().data(), "               Real Time:   1 01:01:01\n");

    ScheddStep* step = owned_step("root", Step::STATE_COMPLETED, {"exit code 3 on this machine"});
    KwStep* kw = step->step();
    // The executable and its arguments are set on the master task alone, so the mail can only show
    // them by going from the step through its node to that task.
    Task* master = new Task();
    master->taskType(Task::MASTER_TASK);
    master->taskVars()->executable("/home/alice/sim");
    master->taskVars()->arguments("-n 4");
    Node* node = new Node();
    node->addTask(master);
    kw->addNode(node);
    kw->dispatchCount(2);
    kw->dispatchStart(1700000100);
    // Real time runs from submission, not from dispatch: 1700000200 - 1700000000 = 200 seconds,
    // printed as 00:03:20. Counted from the dispatch at 1700000100 it would be 00:01:40.
    kw->completionDate(1700000200);
    step->rejectCount = 1;
    KeptMailer mail;
    mail.initialize("alice", "node1", "sim");
    notices().mailJobCompletion(step, mail, nullptr);
    std::string body = mail.body().data();
    // Each text is looked for on its own, so their order in the mail is not checked. The dates are
    // checked by label only, which keeps the test independent of time zone and date format.
    for (const char* line :
         {"\nKeldane Job Step: ", "\tExecutable: /home/alice/sim\n", "\tExecutable arguments: -n 4\n",
          "\tState for machine: notice-m0\n", "\texit code 3 on this machine\n",
          "This job step was dispatched to run 2 time(s).\n",
          "This job step was rejected by Starter 1 time(s).\n", "Submitted at: ", "Started at: ",
          "Completed at: ", "               Real Time:   0 00:03:20\n", "     Job Step User Time:"}) {
        EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
    }
    step->rel_stepRef("test");

    // A step with no machines shows the extra text under the heading.
    ScheddStep* bare = owned_step("root", Step::STATE_REMOVED);
    // The association made by owned_step stays in the list; the count of 0 is what makes this a
    // step without machines.
    bare->step()->machineCount(0);
    KeptMailer unrestartable;
    unrestartable.initialize("alice", "", "sim");
    notices().mailCompleteNonrestartable(bare, unrestartable);
    EXPECT_NE(std::string(unrestartable.body().data()).find("\tNon restartable completion state.\n"),
              std::string::npos);
    bare->rel_stepRef("test");
}

// notifyUser: an API job's step is never mailed; a step removed while it did not run neither; the notify
// user gets the mail, at no host.
TEST_F(OwnerNoticesTest, WhoIsMailed) {
    harness::TempDir maildir("kelda-notices-mail", 0755);
    LocalMailer::setMailProgram((std::string(KELDA_TEST_MAILER) + " -t " + maildir.path()).c_str());
    // The test mail program leaves one file per message in maildir, so counting files counts
    // mails. Names with a leading dot, "." and ".." among them, are left out, and a directory that
    // can't be opened counts as 0.
    auto mails = [&] {
        int n = 0;
        if (DIR* d = ::opendir(maildir.path().c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                n += e->d_name[0] != '.' ? 1 : 0;
            }
            ::closedir(d);
        }
        return n;
    };
    ScheddStep* step = owned_step("root", Step::STATE_RUNNING);
    // With this setting a completion mail for a completed step is wanted, so when the later calls
    // send nothing, the setting is not the cause.
    step->step()->stepVars()->notification(OwnerNotices::NOTIFY_COMPLETE);
    step->step()->stepVars()->notifyUser("carol");
    step->Lock("test", __LINE__);
    // The step itself is still running; the end state reaches notifyUser as an argument.
    notices().notifyUser(step, OwnerNotices::MAIL_COMPLETION, Step::STATE_COMPLETED);
    step->UnLock("test", __LINE__);
    // The mail program runs in the mail sender: wait until it has had the message.
    ASSERT_TRUE(MailQueue::drain());
    ASSERT_EQ(mails(), 1);
    std::string text;
    if (DIR* d = ::opendir(maildir.path().c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                text = harness::read_file(maildir.file(e->d_name));
            }
        }
        ::closedir(d);
    }
    // The newline right after the name is part of the check: an address with a host would not
    // match.
    EXPECT_NE(text.find("To: carol\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: sim\n"), std::string::npos) << text;

    step->flags |= ScheddStep::NO_MAIL;
    notices().notifyUser(step, OwnerNotices::MAIL_COMPLETION, Step::STATE_COMPLETED);
    // Cleared again before the API flag is set, so each of the two silent calls has a single
    // cause.
    step->flags &= ~ScheddStep::NO_MAIL;
    step->step()->job()->apiFlag(1);
    notices().notifyUser(step, OwnerNotices::MAIL_COMPLETION, Step::STATE_COMPLETED);
    // Without this wait a mail queued by mistake might arrive only after the count, and the test
    // would pass.
    ASSERT_TRUE(MailQueue::drain());
    EXPECT_EQ(mails(), 1);
    step->rel_stepRef("test");
    // The mail program is set for the whole process and the old one writes into a directory that
    // goes away with this test.
    LocalMailer::setMailProgram("/bin/true");
}

// The tracker runs as the owner, with the step id, its argument, the state and the completion code; an owner
// without an account gets no tracker (never one run as root).
TEST_F(OwnerNoticesTest, TrackerRunsAsTheOwner) {
    if (!root()) {
        GTEST_SKIP() << "needs root to run a program as another user";
    }
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The owner must be able to create a file here. The umask may cut the mode given at creation,
    // so chmod sets it once more.
    harness::TempDir dir("kelda-notices-tracker", 0777);
    ::chmod(dir.path().c_str(), 0777);
    std::string out = dir.file("called");
    std::string script = dir.file("tracker.sh");
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // and no longer open for writing when it is run. Its first word out is the uid it really runs
    // under.
    std::ofstream(script) << "#!/bin/sh\necho \"$(id -u) $*\" > " << out << "\necho complaint >&2\n";
    ::chmod(script.c_str(), 0755);

    ScheddStep* step = owned_step("nobody", Step::STATE_COMPLETED);
    step->step()->stepVars()->trackerProgram(string(script.c_str()));
    step->step()->stepVars()->trackerArgument("monitor-7");
    // 256 is 1 << 8, an exit with value 1. The tracker is given the raw code, so the line expected
    // below ends in 256 and not in 1.
    step->step()->completionCode(256);
    notices().trackerProcess(step, Step::STATE_COMPLETED);
    // Read without waiting, which relies on trackerProcess coming back only after the program has
    // ended.
    std::string called = harness::read_file(out);
    EXPECT_EQ(called,
              std::to_string(nobody->pw_uid) + " " + step->id().data() + " monitor-7 Completed 256\n");
    step->rel_stepRef("test");

    ::unlink(out.c_str());
    ScheddStep* ghost = owned_step("kelda-no-such-user", Step::STATE_COMPLETED);
    ghost->step()->stepVars()->trackerProgram(string(script.c_str()));
    // Compared with a count taken just before, as trackers run by other tests are in it too.
    long long before = notices().trackersRun();
    notices().trackerProcess(ghost, Step::STATE_COMPLETED);
    EXPECT_EQ(notices().trackersRun(), before);
    EXPECT_EQ(::access(out.c_str(), F_OK), -1);
    ghost->rel_stepRef("test");
}

// The Globus log line is appended as the owner: a directory the owner may not write keeps nothing, a FIFO
// is refused without blocking, and an environment without the second entry writes nothing.
TEST_F(OwnerNoticesTest, GlobusLogIsWrittenAsTheOwner) {
    if (!root()) {
        GTEST_SKIP() << "needs root to write as another user";
    }
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    harness::TempDir open_dir("kelda-notices-globus", 0777);
    ::chmod(open_dir.path().c_str(), 0777);
    // Belongs to root with mode 0700: root could write here and the owner can't, so a log file in
    // it would show a write with root's rights.
    harness::TempDir closed_dir("kelda-notices-closed", 0700);
    std::string log = open_dir.file("gram.log");
    std::string fifo = open_dir.file("gram.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

    ScheddStep* step = owned_step("nobody", Step::STATE_COMPLETED);
    auto environment = [&](const std::vector<std::string>& entries) {
        Vector<string> env(0, 5);
        for (const std::string& e : entries) {
            env.insert(string(e.c_str()));
        }
        step->step()->stepVars()->environment(env);
    };
    // Unlike the tracker's argument, the log line carries the decoded exit value: 768 is written
    // as 3.
    step->step()->completionCode(3 << 8);
    environment({"GLOBUS_NOTIFY_USER=YES", "GLOBUS_LOG=" + log});
    notices().writeGlobusLogFile(step, Step::STATE_COMPLETED);
    // A second call on the same file; finding both lines below shows that the log is appended to
    // and not replaced.
    notices().writeGlobusLogFile(step, Step::STATE_RESUME_PENDING);
    std::string text = harness::read_file(log);
    std::string id = step->id().data();
    EXPECT_NE(text.find(";" + id + ";8;3\n"), std::string::npos) << text;
    EXPECT_NE(text.find(";" + id + ";16;3\n"), std::string::npos) << text;
    // rfind with start position 0 can match only at the very beginning, so this tests the prefix
    // of the file.
    EXPECT_EQ(text.rfind("001;", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The file did not exist before, so its owner is the user under whom it was created.
    EXPECT_EQ(st.st_uid, nobody->pw_uid);

    environment({"GLOBUS_NOTIFY_USER=YES", "GLOBUS_LOG=" + closed_dir.file("gram.log")});
    notices().writeGlobusLogFile(step, Step::STATE_COMPLETED);
    // The check runs as root, who may look into the closed directory, so -1 means that the file is
    // absent and not that access was denied.
    EXPECT_EQ(::access(closed_dir.file("gram.log").c_str(), F_OK), -1);

    environment({"GLOBUS_NOTIFY_USER=YES", "GLOBUS_LOG=" + fifo});
    // Nobody reads the FIFO, so a plain open for writing would wait for a reader and the test
    // would hang here.
    notices().writeGlobusLogFile(step, Step::STATE_COMPLETED);

    ::unlink(log.c_str());
    environment({"GLOBUS_NOTIFY_USER=YES"});
    notices().writeGlobusLogFile(step, Step::STATE_COMPLETED);
    EXPECT_EQ(::access(log.c_str(), F_OK), -1);
    step->rel_stepRef("test");

    // These are the numbers the log line carries before the exit value, where a completed step
    // gave 8 and a resume pending one 16. The value 30 gets the same 4 as a step not run.
    EXPECT_EQ(OwnerNotices::gramState(Step::STATE_IDLE), 1);
    EXPECT_EQ(OwnerNotices::gramState(Step::STATE_PREEMPT_PENDING), 2);
    EXPECT_EQ(OwnerNotices::gramState(Step::STATE_NOT_RUN), 4);
    EXPECT_EQ(OwnerNotices::gramState(30), 4);
}

}  // namespace

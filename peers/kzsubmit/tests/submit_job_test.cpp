// What kzsubmit makes of a parsed job command file: the executables it sends (distinct, numbered in step
// order, opened as the user), the job's identity once numbered, and the job as it travels to the job
// manager.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "peers/kzsubmit/SubmitJob.h"
#include "tests/harness/harness.h"

namespace {

// Checks the steps between parsing and sending inside the test process, without a job manager. The
// fixture writes a small job and its program to a temporary directory and parses the job for an
// invented user. The tests then call number_executables(), followed by open_executables() or
// fill_job(), and look at the tasks and steps through tasks_of() and steps_of(). One test also
// sends the job through a memory stream and examines the decoded copy, and the last checks
// current_user() against the system calls.
struct JobDeleter {
    void operator()(Job* j) const { delete j; }
};
using JobPtr = std::unique_ptr<Job, JobDeleter>;

// The cursor holds the position between the two calls, so both must use the same one. Only
// pointers are collected: they are valid as long as the job lives.
std::vector<Step*> steps_of(Job& job) {
    std::vector<Step*> out;
    JobStep::cursor_t c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        out.push_back(s);
    }
    return out;
}

// Flattens the nodes of a step into one list, node by node.
std::vector<Task*> tasks_of(Step& step) {
    std::vector<Task*> out;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step.nodes().next(nc); n != nullptr; n = step.nodes().next(nc)) {
        // Declared inside the outer loop so that it is null again for each node; a null link
        // starts a list at its first element.
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            out.push_back(t);
        }
    }
    return out;
}

// The temporary stream is closed at the end of the statement, so the file has its full size when a
// test opens it.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

class SubmitJobTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite and prepares the process as main() does before
    // it parses: a current thread, then the job allocators.
    static void SetUpTestSuite() {
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
        register_job_allocators();
    }

    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        ASSERT_EQ(::mkdir(dir_.file("bin").c_str(), 0755), 0);
        // The file on disk has the same text as the one parsed below, because a step without an
        // executable runs the job command file itself and open_executables() has to find it.
        write(dir_.file("job.cmd"), kFile);
        // Ten bytes, the size expected of the tasks that run it.
        write(dir_.file("bin/simulate"), "0123456789");
        // Invented values keep the expected owner, group and uid the same on every machine. The
        // files are still opened with the rights of the test process.
        user_.name = "alice";
        user_.uid = 1001;
        user_.gid = 100;
        user_.group = "staff";
        user_.home = "/home/alice";
        // Relative executables are resolved against this directory: "bin/simulate" becomes the
        // path of that file under dir_.
        user_.cwd = dir_.path().c_str();
        JcfError e;
        Job* job = nullptr;
        ASSERT_EQ(parse_job_command_file("job.cmd", kFile, user_, &job, &e), 0) << e.text().data();
        // The parser hands the job over as a bare pointer; from here job_ deletes it.
        job_.reset(job);
    }

    // Three steps: the script itself, a parallel step of another program (its master and its tasks run
    // it), and the script again, named by its file.
    static constexpr const char* kFile =
        "#!/bin/sh\n"
        "#KZ environment = A=1; B=2\n"
        "#KZ notify_user = bob@login.example\n"
        "#KZ step_name = prepare\n"
        "#KZ queue\n"
        "#KZ executable = bin/simulate\n"
        "#KZ dependency = prepare == 0\n"
        "#KZ node = 2\n"
        "#KZ queue\n"
        "#KZ executable = job.cmd\n"
        "#KZ queue\n";

    harness::TempDir dir_{"kelda-kzsubmit"};
    JcfUser user_;
    JobPtr job_;
};

TEST_F(SubmitJobTest, ExecutablesAreDistinctAndNumberedInStepOrder) {
    std::vector<kzsubmit::Executable> x = kzsubmit::number_executables(*job_);
    // Three steps give two entries: the first runs job.cmd by default and the third names it, and
    // both come to the same full path.
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].path, dir_.file("job.cmd"));
    EXPECT_EQ(x[0].index, 0);
    EXPECT_EQ(x[1].path, dir_.file("bin/simulate"));
    EXPECT_EQ(x[1].index, 1);

    std::vector<Step*> steps = steps_of(*job_);
    ASSERT_EQ(steps.size(), 3u);
    // By step: job.cmd is 0, bin/simulate is 1, and the third step gets 0 again instead of a new
    // index.
    const int expected[3] = {0, 1, 0};
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<Task*> tasks = tasks_of(*steps[i]);
        // Without this check a step with no tasks would pass the loop below unexamined.
        ASSERT_FALSE(tasks.empty());
        for (Task* t : tasks) {
            EXPECT_EQ(t->taskVars()->executableNumber(), expected[i]) << "step " << i;
        }
    }
    EXPECT_EQ(tasks_of(*steps[1]).size(), 2u);

    // Opened as files: each task learns the size of its executable.
    std::string why;
    // Takes the list that number_executables() made, so the numbering has to come first.
    ASSERT_TRUE(kzsubmit::open_executables(*job_, x, why)) << why;
    EXPECT_EQ(x[1].size, 10);
    EXPECT_EQ(x[0].size, static_cast<long long>(std::string(kFile).size()));
    // The size has to reach both tasks of the parallel step, not just the first.
    for (Task* t : tasks_of(*steps[1])) {
        EXPECT_EQ(t->taskVars()->executableSize(), 10);
    }
}

TEST_F(SubmitJobTest, AnExecutableThatCannotBeReadStopsTheSubmission) {
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir_.file("dir").c_str(), 0755), 0);
    struct Case {
        std::string executable;
        std::string why;
    } cases[] = {
        {"missing", "cannot read the executable " + dir_.file("missing") + ": No such file or directory"},
        {"dir", "the executable " + dir_.file("dir") + " is not a regular file"},
        // A FIFO is refused without waiting for a writer.
        {"fifo", "the executable " + dir_.file("fifo") + " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        // The first step runs job.cmd, which can be opened, and the second names the faulty file.
        // The failure therefore comes at the second of two entries and shows that the whole list
        // is gone through.
        std::string text = "#KZ queue\n#KZ executable = " + c.executable + "\n#KZ queue\n";
        Job* job = nullptr;
        JcfError e;
        ASSERT_EQ(parse_job_command_file("job.cmd", text.c_str(), user_, &job, &e), 0) << e.text().data();
        // Takes ownership before the next assertion, which may leave the test early.
        JobPtr owned(job);
        std::vector<kzsubmit::Executable> x = kzsubmit::number_executables(*job);
        ASSERT_EQ(x.size(), 2u);
        std::string why;
        EXPECT_FALSE(kzsubmit::open_executables(*job, x, why));
        EXPECT_EQ(why, c.why);
    }
}

TEST_F(SubmitJobTest, TheNumberedJobArrivesWithItsIdentity) {
    std::vector<kzsubmit::Executable> x = kzsubmit::number_executables(*job_);
    Vector<int> groups;
    // Two different values in descending order, so that the check of element 1 (27) below also
    // shows that the order is kept.
    groups.insert(100);
    groups.insert(27);
    // Host, number and time are fixed here, where main() takes them from the job manager's answer
    // and the clock, so the ids can be compared literally: "sched.example" and 42 give
    // "sched.example.42".
    kzsubmit::fill_job(*job_, "sched.example", 42, "login.example", 1700000000, static_cast<int>(x.size()),
                       groups);

    // The tagged form, as JobArrived carries it.
    MemoryStream out;
    out.set_command(0x12000022);
    // Sent through the base type, as the receiving side also gets an Element and has to find out
    // which kind it is.
    Element* sent = job_.get();
    ASSERT_TRUE(out.route(sent));
    ASSERT_TRUE(out.endofrecord(1));
    MemoryStream in;
    // A named vector, so that the bytes exist while they are fed to the second stream.
    std::vector<unsigned char> payload = MemoryStream::payload(out.bytes());
    in.route_bytes(payload.data(), static_cast<unsigned>(payload.size()));
    in.endofrecord(1);
    in.rewind();
    Element* made = nullptr;
    ASSERT_EQ(Element::route_decode(in, made), 1);
    // Gives null when the decoded element is not a Job, which the next line turns into a failure.
    JobPtr got(dynamic_cast<Job*>(made));
    ASSERT_TRUE(got);
    got->adoptSteps();

    EXPECT_STREQ(got->id().data(), "sched.example.42");
    EXPECT_STREQ(got->fullId().data(), "sched.example.42@sched.example");
    EXPECT_EQ(got->number(), 42);
    EXPECT_STREQ(got->scheddHost().data(), "sched.example");
    EXPECT_STREQ(got->submitHost().data(), "login.example");
    EXPECT_EQ(got->submitTime(), 1700000000);
    EXPECT_EQ(got->executableCount(), 2);
    EXPECT_STREQ(got->schedulerId().data(), "");
    EXPECT_EQ(got->apiFlag(), 0);
    ASSERT_NE(got->credential(), nullptr);
    // Owner and group come from the user given to the parser; fill_job() adds only the
    // supplementary groups.
    EXPECT_STREQ(got->owner().data(), "alice");
    EXPECT_STREQ(got->group().data(), "staff");
    EXPECT_EQ(got->credential()->uid(), 1001);
    ASSERT_EQ(got->credential()->groups().size(), 2);
    EXPECT_EQ(got->credential()->groups()[1], 27);

    std::vector<Step*> steps = steps_of(*got);
    ASSERT_EQ(steps.size(), 3u);
    for (size_t i = 0; i < steps.size(); ++i) {
        // Step numbers start at 0, so the three ids end in ".0", ".1" and ".2".
        EXPECT_EQ(std::string(steps[i]->id().data()), "sched.example.42." + std::to_string(i));
    }
    EXPECT_EQ(tasks_of(*steps[1])[1]->taskVars()->executableNumber(), 1);
    // The job command file's environment, notify user and dependency travel in the step variables.
    StepVars& run = *steps[1]->stepVars();
    // Size first, because the elements are read by index below. "A=1; B=2" is split at the
    // semicolon and the blank after it is dropped.
    ASSERT_EQ(run.environment().size(), 2);
    EXPECT_STREQ(run.environment()[0].data(), "A=1");
    EXPECT_STREQ(run.environment()[1].data(), "B=2");
    // Written before the first queue line but checked on the second step: such a setting carries
    // over to later steps.
    EXPECT_STREQ(run.notifyUser().data(), "bob@login.example");
    EXPECT_STREQ(run.dependency().data(), "prepare == 0");
    // The dependency stands after the first queue line, so it must not reach back to the first
    // step.
    EXPECT_STREQ(steps[0]->stepVars()->dependency().data(), "");
}

TEST(SubmittingUserTest, IsTheProcesssOwnUser) {
    // Set before current_user() is called, since the environment is read at that moment.
    ASSERT_EQ(::setenv("KZSUBMIT_TEST_VARIABLE", "yes", 1), 0);
    kzsubmit::SubmittingUser user;
    std::string why;
    ASSERT_TRUE(kzsubmit::current_user(user, why)) << why;
    EXPECT_EQ(user.jcf.uid, static_cast<int>(::getuid()));
    EXPECT_EQ(user.jcf.gid, static_cast<int>(::getgid()));
    EXPECT_FALSE(user.jcf.name.empty());
    // With a null buffer and size 0, getcwd() allocates the result itself, so it has to be freed.
    char* cwd = ::getcwd(nullptr, 0);
    EXPECT_STREQ(user.jcf.cwd.data(), cwd);
    std::free(cwd);
    bool found = false;
    // Searched through, because the position of a variable in the environment is not fixed.
    for (int i = 0; i < user.jcf.environment.size(); ++i) {
        found = found || user.jcf.environment[i] == "KZSUBMIT_TEST_VARIABLE=yes";
    }
    EXPECT_TRUE(found);
    // Called with size 0, getgroups() stores nothing and returns just the number of supplementary
    // groups, so only the count is compared.
    EXPECT_EQ(user.groups.size(), ::getgroups(0, nullptr));
}

}  // namespace

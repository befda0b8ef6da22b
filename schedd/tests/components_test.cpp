// The job manager's components each built on their own, without the daemon object: the step counters and
// drain control, a job store with its own counters and history and the end of its steps (StepFinish), and
// the spool's repair and its failure and recovery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/SemaphoreConfig.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "schedd/DrainControl.h"
#include "schedd/History.h"
#include "schedd/JobKeys.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddStep.h"
#include "schedd/Spool.h"
#include "schedd/StepCounters.h"
#include "schedd/lifecycle/StepFinish.h"
#include "tests/harness/harness.h"

namespace {

// The pieces a job store is handed, made here instead of by the daemon object.
struct Parts {
    std::atomic<int> shutting_down{0};
    StepCounters counters;
    JobKeys keys;
    History history{shutting_down};
    IntervalTimer context_timer;
    SemaphoreConfig config_lock;
    DrainControl drain{counters, context_timer, config_lock};
    JobStore store{counters, history, keys, drain};
    Spool spool{store, drain};
    StepFinish finish{store, history, keys, spool};
};

// A job of n steps of the built-in scheduler, with the job manager's own classes.
KwJob* make_job(int number, int n) {
    KwJob* job = new KwJob();
    job->scheddHost("node1");
    job->number(number);
    job->id(string("node1.") + std::to_string(number).c_str());
    for (int i = 0; i < n; ++i) {
        KwStep* s = new KwStep();
        s->id(job->id() + "." + std::to_string(i).c_str());
        s->stepVars(new StepVars());
        job->addStep(s);
    }
    return job;
}

void move(JobStore& store, ScheddStep* s, int state) {
    s->Lock("test", __LINE__);
    store.requeueStep(s, state);
    s->UnLock("test", __LINE__);
}

// The step into an end state as the lifecycle moves it: the state, then the step's end.
void end(Parts& p, ScheddStep* s, int state) {
    s->Lock("test", __LINE__);
    p.store.requeueStep(s, state);
    p.finish.stepEnded(s);
    s->UnLock("test", __LINE__);
}

TEST(DrainControl, EachCommandLeavesItsStateByTheActiveSteps) {
    struct Case {
        int running;  // steps counted running when the command comes
        int command;  // 0 drain, 1 drain from the spool, 2 flush, 3 resume
        int state;
        bool before_spool_error;
    } cases[] = {
        {0, 0, DrainControl::DRAINED, true},     {1, 0, DrainControl::DRAINING, true},
        {0, 1, DrainControl::DRAINED, false},    {1, 1, DrainControl::DRAINING, false},
        {0, 2, DrainControl::FLUSHED, false},    {1, 2, DrainControl::FLUSHING, false},
        {1, 3, DrainControl::DRAIN_NONE, false},
    };
    for (const Case& c : cases) {
        Parts p;
        KwJob* job = make_job(1, 1);
        JobStep::cursor_t cursor = nullptr;
        Step* step = job->getFirstStep(cursor);
        step->restoreState(Step::STATE_RUNNING, Step::STATE_IDLE, 0);
        for (int i = 0; i < c.running; ++i) {
            p.counters.countStep(step, 1, "test");
        }
        EXPECT_EQ(p.drain.hasActiveSteps(), c.running > 0);
        switch (c.command) {
            case 0:
            case 1:
                p.drain.drainCommand(c.command == 1);
                break;
            case 2:
                p.drain.flushCommand();
                break;
            default:
                p.drain.drainCommand(false);
                p.drain.resumeCommand();
        }
        EXPECT_EQ(p.drain.drainState(), c.state) << "case " << c.running << "/" << c.command;
        EXPECT_EQ(p.drain.drainedBeforeSpoolError(), c.before_spool_error) << c.command;
        EXPECT_EQ(p.drain.drainedOrDraining(),
                  c.state == DrainControl::DRAINED || c.state == DrainControl::DRAINING);
        delete job;
    }
}

TEST(StepCounters, AStepIsCountedInItsStateAndHeldOnlyWhereHoldsCount) {
    StepCounters counters;
    KwJob* job = make_job(2, 1);
    JobStep::cursor_t cursor = nullptr;
    Step* step = job->getFirstStep(cursor);
    step->stepVars()->holdKind(1);
    step->restoreState(Step::STATE_IDLE, Step::STATE_IDLE, 0);
    counters.countStep(step, 1, "test");
    EXPECT_EQ(counters.counter(StepCounters::C_IDLE), 1);
    EXPECT_EQ(counters.counter(StepCounters::C_HELD), 1);
    counters.countStep(step, -1, "test");
    step->restoreState(Step::STATE_COMPLETED, Step::STATE_IDLE, 0);
    counters.countStep(step, 1, "test");
    int all[StepCounters::C_COUNTERS];
    counters.snapshot(all, "test");
    EXPECT_EQ(all[StepCounters::C_IDLE], 0);
    EXPECT_EQ(all[StepCounters::C_COMPLETED], 1);
    // A finished step is no longer held.
    EXPECT_EQ(all[StepCounters::C_HELD], 0);
    EXPECT_FALSE(counters.hasActiveSteps());
    delete job;
}

// A job store with its own counters and history, a spool in a directory of its own, and the steps' end.
class LifecycleStepFinish : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        p.spool.directory(string(dir.path().c_str()));
    }

    harness::TempDir dir{"components"};
    Parts p;
};

TEST_F(LifecycleStepFinish, TheStoreOnItsOwnKeepsItsCountersAndTheStepsEndsEndTheJobOnce) {
    KwJob* job = make_job(3, 2);
    ASSERT_EQ(p.store.insertJob(job, 0), 0);
    EXPECT_EQ(p.store.jobCount(), 1);
    EXPECT_EQ(p.store.stepCount(), 2);
    EXPECT_EQ(p.counters.counter(StepCounters::C_IDLE), 2);
    // Without a job queue file a write reports a failure instead of crashing.
    JobStep::cursor_t cursor = nullptr;
    EXPECT_EQ(p.store.writeStepToJobQueue(job->getFirstStep(cursor), "test"), -1);
    // The job's executable in the spool, which its end removes.
    std::string executable = dir.file("job000003.ickpt.0");
    int fd = ::open(executable.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    ScheddStep* a = p.store.findStep(job->id() + ".0", "test");
    ScheddStep* b = p.store.findStep(job->id() + ".1", "test");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    move(p.store, a, Step::STATE_RUNNING);
    EXPECT_TRUE(p.drain.hasActiveSteps());
    // The store alone keeps the counters of an end state; the step's end counts it in its job.
    move(p.store, a, Step::STATE_COMPLETED);
    EXPECT_EQ(a->job()->completedStepCount(), 0);
    end(p, a, Step::STATE_COMPLETED);
    EXPECT_EQ(a->job()->completedStepCount(), 1);
    // Counted once, however often it ends.
    end(p, a, Step::STATE_COMPLETED);
    EXPECT_EQ(a->job()->completedStepCount(), 1);
    EXPECT_EQ(p.finish.stepsHaveTerminatedRuns(), 0);
    EXPECT_EQ(p.counters.counter(StepCounters::C_COMPLETED), 1);
    end(p, b, Step::STATE_REMOVED);
    EXPECT_TRUE(harness::eventually([&] { return p.finish.stepsHaveTerminatedRuns() == 1; }));
    EXPECT_FALSE(harness::eventually([&] { return p.finish.stepsHaveTerminatedRuns() > 1; }, 200));
    EXPECT_EQ(p.counters.counter(StepCounters::C_COMPLETED), 1);
    EXPECT_EQ(p.counters.counter(StepCounters::C_REMOVED), 1);
    EXPECT_EQ(p.counters.counter(StepCounters::C_IDLE), 0);
    // The job's end took it out of the trees and its files out of the spool.
    EXPECT_EQ(p.store.jobCount(), 0);
    EXPECT_EQ(p.store.stepCount(), 0);
    EXPECT_NE(::access(executable.c_str(), F_OK), 0);
    a->rel_stepRef("test");
    b->rel_stepRef("test");
}

TEST_F(LifecycleStepFinish, AJobWhoseStepsAllEndedBeforeTheRestartEndsOnceTheRestoredStepsEnd) {
    KwJob* job = make_job(4, 2);
    JobStep::cursor_t cursor = nullptr;
    job->getFirstStep(cursor)->restoreState(Step::STATE_COMPLETED, Step::STATE_RUNNING, 1);
    job->getNextStep(cursor)->restoreState(Step::STATE_REMOVED, Step::STATE_RUNNING, 1);
    // Read back as finished: neither the insertion nor the requeue of every step counts them in the job.
    ASSERT_EQ(p.store.insertJob(job, 1), 0);
    p.store.requeueAllSteps();
    ScheddStep* a = p.store.findStep(job->id() + ".0", "test");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->job()->completedStepCount(), 0);
    EXPECT_EQ(p.counters.counter(StepCounters::C_COMPLETED), 1);
    a->rel_stepRef("test");
    p.finish.restoredSteps();
    EXPECT_TRUE(harness::eventually([&] { return p.finish.stepsHaveTerminatedRuns() == 1; }));
    EXPECT_EQ(p.store.jobCount(), 0);
    // A second walk finds nothing left to end.
    p.finish.restoredSteps();
    EXPECT_FALSE(harness::eventually([&] { return p.finish.stepsHaveTerminatedRuns() > 1; }, 200));
}

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        p.spool.directory(string(dir.path().c_str()));
    }
    void touch(const std::string& name) {
        int fd = ::open(dir.file(name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    bool exists(const std::string& name) { return ::access(dir.file(name).c_str(), F_OK) == 0; }

    harness::TempDir dir{"components"};
    Parts p;
};

TEST_F(SpoolTest, FileNamesAndTheRepairKeepOnlyTheOwnersFiles) {
    EXPECT_STREQ(p.spool.spoolFile(7, "jcf", -1).data(), (dir.path() + "/job000007.jcf").c_str());
    EXPECT_STREQ(p.spool.spoolFile(12, "ickpt", 2).data(), (dir.path() + "/job000012.ickpt.2").c_str());

    for (const char* f : {"job000001.jcf", "job000001.ickpt.0", "job000002.jcf", "job000002.ckpt.1",
                          "job_queue.dir", "job_queue.pag", "other"}) {
        touch(f);
    }
    UiList<Job> owners;
    KwJob* job = make_job(1, 1);
    owners.insert_last(job);
    EXPECT_EQ(p.spool.removeJobFilesFromSpool(owners), 0);
    owners.delete_first();
    delete job;
    EXPECT_TRUE(exists("job000001.jcf"));
    EXPECT_TRUE(exists("job000001.ickpt.0"));
    EXPECT_FALSE(exists("job000002.jcf"));
    EXPECT_FALSE(exists("job000002.ckpt.1"));
    // The queue's own files and what is not a job file stay.
    EXPECT_TRUE(exists("job_queue.dir"));
    EXPECT_TRUE(exists("job_queue.pag"));
    EXPECT_TRUE(exists("other"));
}

TEST_F(SpoolTest, AQueueFileIsMadeWithItsExactModeAndAFailureRecoversOnceTheSpoolTakesData) {
    // No configuration: no administrators to mail.
    mode_t saved = ::umask(077);
    JobQueue* queue = nullptr;
    KzError* e = p.spool.openQueue(queue, "job_queue", "job queue", JobQueue::JOB_QUEUE, "test");
    ASSERT_EQ(e, nullptr);
    ASSERT_NE(queue, nullptr);
    ::umask(saved);
    for (const char* f : {"job_queue.pag", "job_queue.dir"}) {
        struct stat st {};
        if (::stat(dir.file(f).c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
        }
    }
    struct stat pag {};
    ASSERT_EQ(::stat(dir.file("job_queue.pag").c_str(), &pag), 0);
    EXPECT_STREQ(p.spool.queueFileName(JobQueue::JOB_QUEUE).data(), (dir.path() + "/job_queue").c_str());

    // A failure marks the spool unavailable and drains the job manager through its own machine's queue; a
    // second failure changes nothing.
    EXPECT_FALSE(p.spool.spoolError());
    p.spool.setSpoolError("write", p.spool.queueFileName(JobQueue::JOB_QUEUE).data());
    EXPECT_TRUE(p.spool.spoolError());
    EXPECT_TRUE(harness::eventually([&] { return p.drain.drainState() == DrainControl::DRAINED; }));
    EXPECT_FALSE(p.drain.drainedBeforeSpoolError());
    p.spool.setSpoolError("write", p.spool.queueFileName(JobQueue::JOB_QUEUE).data());
    EXPECT_TRUE(p.spool.spoolError());
    // The spool takes data again: the check clears the failure and resumes what the failure drained.
    p.spool.checkSpool();
    EXPECT_FALSE(p.spool.spoolError());
    EXPECT_TRUE(harness::eventually([&] { return p.drain.drainState() == DrainControl::DRAIN_NONE; }));
    p.spool.closeQueues();
    delete queue;
}

// The scheduler of an arriving API job: the first registration with an id, whatever the resource manager's
// own registration (without an id) comes before it, and none once no registration has an id.
TEST(ScheddRegistrations, AnApiJobsSchedulerIsTheFirstRegistrationWithAnId) {
    Parts p;
    ScheddRegistrations r(p.store);
    auto list_of = [](std::initializer_list<const char*> ids) {
        auto* list = new ContextList<SchedulerRegistration>();
        ContextList<SchedulerRegistration>::cursor_t at = nullptr;
        for (const char* id : ids) {
            list->insert_last(new SchedulerRegistration(string(id), string("sched-host"), 9700), at);
        }
        return list;
    };
    EXPECT_EQ(std::string(r.firstSchedulerId().data()), "");
    std::unique_ptr<ContextList<SchedulerRegistration>> three(list_of({"", "sched1", "sched2"}));
    ASSERT_TRUE(r.apply(*three, ScheddRegistrations::ADD));
    EXPECT_EQ(std::string(r.firstSchedulerId().data()), "sched1");
    std::unique_ptr<ContextList<SchedulerRegistration>> gone(list_of({"sched1"}));
    ASSERT_TRUE(r.apply(*gone, ScheddRegistrations::REMOVE));
    EXPECT_EQ(std::string(r.firstSchedulerId().data()), "sched2");
    std::unique_ptr<ContextList<SchedulerRegistration>> own(list_of({""}));
    ASSERT_TRUE(r.apply(*own, ScheddRegistrations::REPLACE_ALL));
    EXPECT_EQ(std::string(r.firstSchedulerId().data()), "");
}

}  // namespace

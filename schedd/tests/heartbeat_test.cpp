// The API heartbeat of a job on the framework's test clock: its intervals as the checks add up, the three
// attempts and the completion of a job whose API process has gone, a job without an id, a stopped timer.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/thread/TimerMgr.h"
#include "schedd/HeartbeatTimer.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "tests/harness/harness.h"

namespace {

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        kz_set_clock(&clock_);
        Machine* m = Machine::find_machine("apihost", 1);
        m->rel_ref("test");
        HeartbeatTimer::setProbe([this](const string& host, int port) {
            EXPECT_EQ(std::string(host.data()), "apihost");
            EXPECT_EQ(port, 9000);
            probes++;
            return answering.load();
        });
        HeartbeatTimer::setCompleter([this](const string& id, long long submitted) {
            std::lock_guard<std::mutex> lock(m_);
            completed = std::string(id.data()) + "@" + std::to_string(submitted);
            return 0;
        });
    }
    void TearDown() override {
        if (job_ != nullptr) {
            job_->rel_ref("test");
        }
        HeartbeatTimer::setProbe({});
        HeartbeatTimer::setCompleter({});
        kz_set_clock(nullptr);
    }

    // The record of an API job (with the test's reference) and its timer.
    HeartbeatTimer* makeJob(const char* id = "node1.1") {
        auto* job = new KwJob();
        job->scheddHost("node1");
        job->id(id);
        job->apiFlag(1);
        job->apiPort(9000);
        job->submitHost("apihost");
        job->submitTime(1234);
        auto* step = new KwStep();
        step->id(string(id) + ".0");
        step->stepVars(new StepVars());
        job->addStep(step);
        job_ = new ScheddJob(job);
        job_->get_ref("test");
        return dynamic_cast<HeartbeatTimer*>(job_->heartbeatTimer());
    }

    void advance_ms(long long ms) {
        clock_.advance_us(ms * 1000);
        TimerMgr::instance().settle();
    }
    bool probed(int n) {
        return harness::eventually([&] { return probes.load() == n; }, 5000);
    }
    // Moves the clock on in steps until the n-th probe: a retry's wait reads the clock when its thread
    // gets there, which may be after the "Delaying" line the test saw, so one move of the whole delay
    // could come before the wait began.
    bool probedAfterSteps(int n, int step_ms) {
        return harness::eventually(
                   [&] {
                       if (probes.load() >= n) {
                           return true;
                       }
                       advance_ms(step_ms);
                       return false;
                   },
                   10000, 20) &&
               probes.load() == n;
    }

    TestClock clock_;
    ScheddJob* job_ = nullptr;
    std::atomic<int> probes{0};
    std::atomic<bool> answering{true};
    std::mutex m_;
    std::string completed;
};

TEST_F(Heartbeat, AnsweringPortIsCheckedEveryMinuteThenEveryTwoFiveAndTenMinutes) {
    LogCapture log(D_SCHEDULER);
    HeartbeatTimer* t = makeJob();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->interval(), 60000);
    for (int check = 1; check <= 45; ++check) {
        int interval = t->interval();
        advance_ms(interval - 1);
        ASSERT_TRUE(probed(check - 1)) << check;
        advance_ms(1);
        ASSERT_TRUE(probed(check)) << check;
        int expected = check < 14 ? 60000 : check < 29 ? 120000 : check < 41 ? 300000 : 600000;
        EXPECT_EQ(t->interval(), expected) << "after check " << check;
    }
    EXPECT_EQ(log.count("HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n"), 1);
    EXPECT_EQ(log.count("HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n"), 1);
    EXPECT_EQ(log.count("HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n"), 1);
    std::lock_guard<std::mutex> lock(m_);
    EXPECT_EQ(completed, "");
}

TEST_F(Heartbeat, ThreeRefusedAttemptsDelayOneAndTwoSecondsThenCompleteTheJob) {
    LogCapture log;
    answering = false;
    HeartbeatTimer* t = makeJob();
    advance_ms(60000);
    ASSERT_TRUE(probed(1));
    // The attempts wait on their own thread: the clock moves them on.
    ASSERT_TRUE(
        harness::eventually([&] { return log.count("Delaying 1 seconds and retrying ...") == 1; }, 5000));
    ASSERT_TRUE(probedAfterSteps(2, 250));
    ASSERT_TRUE(
        harness::eventually([&] { return log.count("Delaying 2 seconds and retrying ...") == 1; }, 5000));
    ASSERT_TRUE(probedAfterSteps(3, 250));
    EXPECT_TRUE(harness::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(m_);
            return completed == "node1.1@1234";
        },
        5000));
    EXPECT_EQ(log.count("HEARTBEAT: API Process not responding. Job node1.1 submission time "), 1);
    EXPECT_EQ(t->interval(), 60000);
}

TEST_F(Heartbeat, EmptyJobIdWakesHourlyAndAStoppedTimerDoesNothing) {
    HeartbeatTimer* idless = makeJob("");
    advance_ms(60000);
    EXPECT_EQ(idless->interval(), 3600000);
    advance_ms(3600000);
    EXPECT_EQ(probes.load(), 0);
    job_->rel_ref("test");

    HeartbeatTimer* t = makeJob();
    job_->stopHeartbeat();
    advance_ms(60000);
    // A tick that comes after the stop.
    t->IntervalAction();
    EXPECT_EQ(probes.load(), 0);
    EXPECT_EQ(t->interval(), 0);
}

// More checks fall due at once than there are checkers: at most 64 run side by side, the others wait their
// turn, and every one of them is made.
TEST_F(Heartbeat, ChecksFallingDueTogetherShareTheCheckersAndNoneIsLost) {
    constexpr int kJobs = 100;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    HeartbeatTimer::setProbe([&](const string&, int) {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
            std::unique_lock<std::mutex> lock(gate);
            opened.wait(lock, [&] { return open; });
        }
        --running;
        ++done;
        return true;
    });
    std::vector<ScheddJob*> jobs;
    for (int i = 1; i <= kJobs; ++i) {
        makeJob(("node1." + std::to_string(i)).c_str());
        jobs.push_back(job_);
        job_ = nullptr;
    }
    advance_ms(60000);
    EXPECT_TRUE(harness::eventually([&] { return running.load() == 64; }, 5000)) << running.load();
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    EXPECT_TRUE(harness::eventually([&] { return done.load() == kJobs; }, 10000)) << done.load();
    EXPECT_EQ(most.load(), 64);
    for (ScheddJob* j : jobs) {
        j->rel_ref("test");
    }
}

}  // namespace

// The step lock while steps are routed, and the step's messages under the "messages lock".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "job_test_util.h"
#include "kzrapi/base/dprintf.h"

using namespace job_test;
using namespace std::chrono_literals;

namespace {

// Gives each test a job with one step. The fixture keeps step_ as a plain pointer and never
// deletes it after handing it to job_, so use it only while job_ exists.
class StepLockTest : public JobModelTest {
protected:
    void SetUp() override {
        JobModelTest::SetUp();
        job_.reset(new Job());
        job_->id("sched.example.4");
        step_ = new Step();
        step_->id("sched.example.4.0");
        job_->addStep(step_);
    }

    // Routes the job on another thread, on a stream with the command word, in the tagged or fast form.
    std::future<int> route_elsewhere(unsigned int command, bool fast) {
        // launch::async forces a real second thread. With a deferred launch the routing would not
        // start until get(), and waiting for it would show nothing about the lock.
        return std::async(std::launch::async, [this, command, fast]() -> int {
            MemoryStream s;
            // The command has to be set before routing, because it decides whether the step lock
            // is taken.
            s.set_command(command);
            int ok = fast ? job_->routeFastPath(s) : job_->route(s);
            // Gives 1 only if both the routing and the closing of the record succeed.
            return ok && s.endofrecord(1) ? 1 : 0;
        });
    }

    std::unique_ptr<Job> job_;
    Step* step_ = nullptr;
};

TEST_F(StepLockTest, UnlockedRouteIgnoresAHeldStepLock) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        // Passing no stream takes the write lock unconditionally, since there is no command that
        // could waive it.
        step_->contextLock(nullptr);
        std::future<int> done = route_elsewhere(Step::UNLOCKED_ROUTE, fast);
        // The lock is still held here, so being ready proves that the route did not wait for it.
        // The 30 seconds only bound a hang; a good run goes on at once.
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(done.get(), 1);
        step_->contextUnLock(nullptr);
    }
}

TEST_F(StepLockTest, EveryOtherRouteWaitsForTheStepLock) {
    // Five commands in two forms make ten rounds, and each spends the full 50 ms waiting, so a
    // passing run takes at least half a second.
    for (unsigned int command : {0u, 0x26000000u, 0x27000001u, 0x17000000u, 0x23000019u}) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << command << (fast ? " fast" : " tagged"));
            step_->contextLock(nullptr);
            std::future<int> done = route_elsewhere(command, fast);
            // It cannot finish while the lock is held; a wrong implementation would be ready here.
            EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
            // Must come before the next wait: the routing thread can finish only after this
            // release.
            step_->contextUnLock(nullptr);
            ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(done.get(), 1);
        }
    }
}

// The traced value is 1 while the lock is free or held for reading and 0 while it is held for
// writing. The release line prints the value before the release, hence 0 after a write lock.
TEST_F(StepLockTest, LockTraces) {
    LogCapture log(D_LOCKING);
    MemoryStream s;
    ASSERT_TRUE(job_->route(s));
    // Encoding only reads the step, so it takes the read lock, and takes it once per route.
    EXPECT_EQ(log.count("Attempting to lock Step sched.example.4.0 for read, value = 1\n"), 1);
    EXPECT_EQ(log.count("virtual void Step::contextReadLock(KzStream*): Got Step read lock, value = 1\n"), 1);
    EXPECT_EQ(log.count("Releasing lock on Step sched.example.4.0 , value = 1\n"), 1);
    log.clear();

    // This stream has no unlocked command, so passing it locks just as a null stream does.
    step_->contextLock(&s);
    step_->contextUnLock(&s);
    EXPECT_TRUE(log.contains("virtual void Step::contextLock(KzStream*)-"));
    EXPECT_EQ(log.count("Attempting to lock Step sched.example.4.0 for write, value = 1\n"), 1);
    EXPECT_EQ(log.count("virtual void Step::contextLock(KzStream*): Got Step write lock, value = 0\n"), 1);
    EXPECT_EQ(log.count("Releasing lock on Step sched.example.4.0 , value = 0\n"), 1);
    log.clear();

    MemoryStream unlocked;
    unlocked.set_command(Step::UNLOCKED_ROUTE);
    ASSERT_TRUE(job_->route(unlocked));
    // A write lock, a read lock and a single unlock would not balance on a real lock. They do here
    // because each call sees the unlocked command and leaves the lock alone, so its value stays 1.
    step_->contextLock(&unlocked);
    step_->contextReadLock(&unlocked);
    step_->contextUnLock(&unlocked);
    EXPECT_FALSE(log.contains("Step sched.example.4.0"));
    EXPECT_EQ(step_->stepLock().value(), 1);
}

TEST_F(StepLockTest, MessagesAppendCopyAndClear) {
    string out("old");
    // The text is copied into the caller's string, replacing "old" even when the step has no
    // messages, and that same string is returned.
    EXPECT_EQ(&step_->getMessages(out), &out);
    EXPECT_STREQ(out.data(), "");
    step_->messages("x");
    step_->messages("y");
    EXPECT_STREQ(step_->getMessages(out).data(), "xy");
    step_->clearMessages();
    EXPECT_STREQ(step_->getMessages(out).data(), "");
}

// Appending and clearing take the messages lock for writing, so the value drops from 1 to 0;
// copying takes it for reading and the value stays 1. This lock is separate from the step lock.
TEST_F(StepLockTest, MessagesLockTraces) {
    LogCapture log(D_LOCKING);
    step_->messages("x");
    string out;
    step_->getMessages(out);
    step_->clearMessages();
    const char* expected[] = {
        "void Step::messages(const string&): Attempting to get messages lock, value = 1\n",
        "void Step::messages(const string&): Got messages lock, value = 0\n",
        "void Step::messages(const string&): Releasing messages lock, value = 0\n",
        "string& Step::getMessages(string&): Getting read lock of messages lock, value = 1\n",
        "string& Step::getMessages(string&): Got messages lock for read, value = 1\n",
        "string& Step::getMessages(string&): Releasing messages lock, value = 1\n",
        "void Step::clearMessages(): Attempting to get messages lock, value = 1\n",
        "void Step::clearMessages(): Got messages lock, value = 0\n",
        "void Step::clearMessages(): Releasing messages lock, value = 0\n",
    };
    std::vector<LogCapture::Message> lines = log.messages();
    // The count must match exactly, so one more locking trace inside these three methods fails the
    // test. It also keeps the loop within expected.
    ASSERT_EQ(lines.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].flags, D_LOCKING);
    }
}

// A step's messages travel with it, and a received text replaces the one the receiver had.
TEST_F(StepLockTest, MessagesTravelWithTheStep) {
    // Set once before the loop, so both forms are encoded from the same text.
    step_->messages("first\n");
    for (bool fast : {false, true}) {
        Bytes wire = encode(*step_, fast);
        auto got = decode<Step>(wire, fast);
        ASSERT_NE(got, nullptr);
        string out;
        EXPECT_STREQ(got->getMessages(out).data(), "first\n");
        Step receiver;
        // If decoding appended instead of replacing, the receiver would end up with
        // "stalefirst\n".
        receiver.messages("stale");
        MemoryStream s;
        load(s, wire, wire.size());
        if (fast) {
            ASSERT_TRUE(receiver.routeFastPath(s));
        } else {
            // Pointing at receiver makes the decode reuse it, stale text included, where a null
            // target would give a new step.
            Element* target = &receiver;
            ASSERT_TRUE(Element::route_decode(s, target));
        }
        EXPECT_STREQ(receiver.getMessages(out).data(), "first\n");
    }
}

}  // namespace

// The job manager's job control requests of users without the process around them: each transaction runs
// on one end of a socket pair whose sender identity the test sets, over steps in the trees and a job queue
// file of the test's.
#include <fcntl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobCheckInboundTransaction.h"
#include "schedd/JobStore.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/JobIdleInboundTransaction.h"
#include "tests/harness/harness.h"

namespace {

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

constexpr int kOwnerUid = 4101;
constexpr int kOtherUid = 4102;

// The two ends of a connection; the request arrives from the peer as the named user.
struct Link {
    explicit Link(int uid, const char* user) {
        FileDesc* ends[2];
        EXPECT_EQ(FileDesc::socketpair(ends), 0);
        ours = std::make_unique<NetRecordStream>(ends[0]);
        peer = std::make_unique<NetRecordStream>(ends[1]);
        ours->set_sender(uid, uid, "node1", 1, user);
        peer->encode();
    }
    // Ends the request: the transaction reads it from the start of its record.
    void send() {
        EXPECT_TRUE(peer->endofrecord(1));
        ::shutdown(peer->get_fd(), SHUT_WR);
        ours->decode();
        EXPECT_TRUE(ours->skiprecord());
    }
    // The answers, one int per record, until the transaction's end.
    std::vector<int> answers() {
        ::shutdown(ours->get_fd(), SHUT_WR);
        peer->decode();
        std::vector<int> out;
        int v = 0;
        while (peer->skiprecord() && peer->route(v)) {
            out.push_back(v);
        }
        return out;
    }
    std::unique_ptr<NetRecordStream> ours;
    std::unique_ptr<NetRecordStream> peer;
};

class JobControlRequests : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_object();
        queue.reset(new JobQueue(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0600,
                                 JobQueue::SpoolErrorFn(), JobQueue::JOB_QUEUE));
        d().store().jobQueue(queue.get());
    }
    void TearDown() override { d().store().jobQueue(nullptr); }
    KwDaemon& d() { return daemon_object(); }

    // A job of the owner in the trees and the job queue, its steps in the given states.
    std::string makeJob(const std::vector<int>& states, long long submitted = 1700000000) {
        KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
        // Numbers go on across the tests: the trees are the one daemon object's.
        static int next = 1;
        int number = next++;
        job->scheddHost("node1");
        job->number(number);
        job->id(string("node1.") + std::to_string(number).c_str());
        job->submitTime(submitted);
        job->credential(*new Credential(kOwnerUid, kOwnerUid, "owner", "owners"));
        for (size_t i = 0; i < states.size(); ++i) {
            Step* s = Step::_allocFcn();
            s->id(job->id() + "." + std::to_string(i).c_str());
            s->stepVars(new StepVars());
            job->addStep(s);
        }
        EXPECT_EQ(queue->store(*job, 0), 0);
        EXPECT_EQ(d().insertJob(job, 0), 0);
        for (size_t i = 0; i < states.size(); ++i) {
            ScheddStep* step = d().findStep(job->id() + "." + std::to_string(i).c_str(), "test");
            step->Lock("test", __LINE__);
            d().requeueStep(step, states[i]);
            step->UnLock("test", __LINE__);
            step->rel_stepRef("test");
        }
        return job->id().data();
    }
    int stateOf(const std::string& id) {
        ScheddStep* step = d().findStep(id.c_str(), "test");
        if (step == nullptr) {
            return -100;
        }
        int s = step->step()->state();
        step->rel_stepRef("test");
        return s;
    }
    std::vector<int> idle(const std::string& id, int uid, const char* user) {
        Link link(uid, user);
        string sid = id.c_str();
        string name = "owner";  // a name in the body is never taken as the sender
        EXPECT_TRUE(link.peer->route(sid) && link.peer->route(name));
        link.send();
        JobIdleInboundTransaction t(link.ours.get(), nullptr);
        t.set_data(&d().lifecycle());
        t.do_command();
        return link.answers();
    }
    std::vector<int> check(const std::string& id, int submitted, int uid, const char* user) {
        Link link(uid, user);
        string sid = id.c_str();
        EXPECT_TRUE(link.peer->route(sid) && link.peer->route(submitted));
        link.send();
        JobCheckInboundTransaction t(link.ours.get(), nullptr);
        t.set_data(&d().store());
        t.do_command();
        return link.answers();
    }

    harness::TempDir dir{"kelda-jobctl"};
    std::unique_ptr<JobQueue> queue;
};

TEST_F(JobControlRequests, IdleStopsAtTheFirstStepItCannotMakeIdleAndOnlyForTheOwner) {
    const std::string job = makeJob({Step::STATE_VACATED, Step::STATE_RUNNING, Step::STATE_VACATED});
    // Another user, whatever name the body carries: -2, nothing changes.
    EXPECT_EQ(idle(job, kOtherUid, "other"), std::vector<int>{-2});
    EXPECT_EQ(stateOf(job + ".0"), Step::STATE_VACATED);
    // The owner: the first step idle, the running one refused, the third untouched.
    EXPECT_EQ(idle(job, kOwnerUid, "owner"), std::vector<int>{-3});
    EXPECT_EQ(stateOf(job + ".0"), Step::STATE_IDLE);
    EXPECT_EQ(stateOf(job + ".1"), Step::STATE_RUNNING);
    EXPECT_EQ(stateOf(job + ".2"), Step::STATE_VACATED);
    // A single step that can be made idle; an unknown step and a word that is no id: -4.
    EXPECT_EQ(idle(job + ".2", kOwnerUid, "owner"), std::vector<int>{1});
    EXPECT_EQ(stateOf(job + ".2"), Step::STATE_IDLE);
    EXPECT_EQ(idle(job + ".7", kOwnerUid, "owner"), std::vector<int>{-4});
    EXPECT_EQ(idle("node1.99999", kOwnerUid, "owner"), std::vector<int>{-4});
    EXPECT_EQ(idle("no..id", kOwnerUid, "owner"), std::vector<int>{-4});
    // An administrator's command (root) may.
    const std::string held = makeJob({Step::STATE_HOLD});
    EXPECT_EQ(idle(held, 0, "root"), std::vector<int>{1});
    EXPECT_EQ(stateOf(held + ".0"), Step::STATE_IDLE);
}

TEST_F(JobControlRequests, AnIdleThatCannotBeStoredLeavesTheStepAsItWas) {
    const std::string job = makeJob({Step::STATE_REJECTED});
    d().store().jobQueue(nullptr);
    EXPECT_EQ(idle(job, kOwnerUid, "owner"), std::vector<int>{-3});
    EXPECT_EQ(stateOf(job + ".0"), Step::STATE_REJECTED);
}

TEST_F(JobControlRequests, TheJobCheckAnswersOnlyTheOwnerAboutTheSameJob) {
    const std::string job = makeJob({Step::STATE_IDLE}, 1700000123);
    EXPECT_EQ(check(job, 1700000123, kOwnerUid, "owner"), std::vector<int>{0});
    EXPECT_EQ(check(job, 1700000124, kOwnerUid, "owner"), std::vector<int>{-1});
    EXPECT_EQ(check(job, 1700000123, kOtherUid, "other"), std::vector<int>{-1});
    EXPECT_EQ(check("node1.99999", 1700000123, kOwnerUid, "owner"), std::vector<int>{-1});
}

}  // namespace

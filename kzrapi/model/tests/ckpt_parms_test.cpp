// The checkpoint records through a memory stream, the dispatch of an update to its handler by its event,
// and the choice of the next checkpoint file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <string>

#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/model/tests/record_round_trip.h"
#include <cstdlib>
#include <unistd.h>

namespace {

// Sends checkpoint orders, updates, answers and whole steps through a memory stream and compares
// the decoded copy with what was set, including fields left unset on purpose. The helper here
// registers the model allocators and hands the record to record_round_trip; callers put the copy
// it returns in a Ref labelled "test" and check it for null before reading fields. The tests on
// steps register the job allocators as well, before they make a step. A recording subclass shows
// which handler processData picks for an event, and the last test works on real files whose
// modification times it sets itself.
template <class T>
T* round_trip(T& e) {
    // Done on each call, so a test run alone does not depend on an earlier one having registered
    // them.
    register_model_allocators();
    return record_round_trip(e);
}

TEST(CkptParms, OrderForTheMasterTravelsWithTheOwnersCredential) {
    CkptParms order(3);
    order.stepId("node1.7.0");
    order.host("node1");
    order.limitsAsGiven(1);
    order.limit().hard = 600;
    order.limit().soft = 300;
    order.kind(CkptParms::CKPT_ABORT);
    order.continueStep(0);
    // The constructor copies the plain order. Step id, host, limits, kind and the continue flag
    // are set on the order alone, so they can reach the decoded record through this copy only.
    PolyfoldCkptParms p(order);
    p.protect(94);
    p.polyfoldJobId("pf-42");
    p.ckptDirectory("/ckpt/alice");
    p.limitMark(1);
    Ref<Credential> owner(new Credential(1000, 100, "alice", "users"), "test");
    p.credential(owner.get());

    Ref<PolyfoldCkptParms> r(round_trip(p), "test");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmdType(), 3);
    EXPECT_EQ(r->cmdCode(), 94);
    EXPECT_STREQ(r->stepId().data(), "node1.7.0");
    EXPECT_STREQ(r->host().data(), "node1");
    // No port was set, so -1 is what an order without one must show after the trip.
    EXPECT_EQ(r->originPort(), -1);
    EXPECT_EQ(r->limitsAsGiven(), 1);
    EXPECT_EQ(r->limit().hard, 600);
    EXPECT_EQ(r->limit().soft, 300);
    EXPECT_STREQ(r->limit().name.data(), "CHECKPOINT TIME");
    EXPECT_EQ(r->kind(), CkptParms::CKPT_ABORT);
    EXPECT_EQ(r->continueStep(), 0);
    EXPECT_STREQ(r->polyfoldJobId().data(), "pf-42");
    EXPECT_STREQ(r->ckptDirectory().data(), "/ckpt/alice");
    EXPECT_EQ(r->limitMark(), 1);
    ASSERT_NE(r->credential(), nullptr);
    // The decoder makes its own credential; the same pointer here would mean that nothing had been
    // decoded.
    EXPECT_NE(r->credential(), owner.get());
    EXPECT_EQ(r->credential()->uid(), 1000);
    EXPECT_STREQ(r->credential()->userName().data(), "alice");

    // An order without a credential arrives without one.
    PolyfoldCkptParms bare;
    Ref<PolyfoldCkptParms> b(round_trip(bare), "test");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->credential(), nullptr);
}

// The handler each event reaches; the framework's part marks the step checkpointing and clears it.
class Recorder : public CkptUpdateData {
public:
    // This handler and the next two note their name and then run the base handler, so the change
    // to the step's checkpointing mark is the real one.
    int processCkptStart(Step* s) override {
        last = "start";
        return CkptUpdateData::processCkptStart(s);
    }
    int processCkptEnd(Step* s) override {
        last = "end";
        return CkptUpdateData::processCkptEnd(s);
    }
    int processCkptStartFail(Step* s) override {
        last = "fail";
        return CkptUpdateData::processCkptStartFail(s);
    }
    // Does not call the base, so a request leaves the step as the test prepared it and just the
    // choice of handler is checked.
    int requestCkpt(Step*) override {
        last = "request";
        return 1;
    }
    // Stays empty while no handler has run, which is how the unknown event is recognised.
    std::string last;
};

TEST(CkptParms, UpdateTravelsAndReachesTheHandlerOfItsEvent) {
    CkptUpdateData u;
    u.stepId("node1.7.0");
    u.event(CkptUpdateData::ENDED);
    u.startTime(1700000000);
    u.endTime(1700000042);
    u.returnCode(CkptUpdateData::kForStarter);
    u.wallClock(17);
    // Messages are joined as they are, with no separator added: the space in "first. second."
    // comes from the end of this first piece.
    u.appendMessage("first. ");
    u.appendMessage("second.");
    u.response(1);
    Ref<CkptUpdateData> r(round_trip(u), "test");
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->stepId().data(), "node1.7.0");
    EXPECT_EQ(r->event(), CkptUpdateData::ENDED);
    EXPECT_EQ(r->startTime(), 1700000000);
    EXPECT_EQ(r->endTime(), 1700000042);
    EXPECT_EQ(r->returnCode(), CkptUpdateData::kForStarter);
    EXPECT_EQ(r->wallClock(), 17);
    EXPECT_STREQ(r->message().data(), "first. second.");
    EXPECT_EQ(r->response(), 1);

    struct Case {
        int event;
        const char* handler;
        int checkpointing_after;
    };
    // ENDED_VACATE and ENDED share one handler. Event 9 belongs to none: last stays empty and the
    // checkpointing mark keeps its 1.
    for (const Case& c :
         {Case{CkptUpdateData::REQUEST, "request", 1}, Case{CkptUpdateData::STARTED, "start", 1},
          Case{CkptUpdateData::ENDED_VACATE, "end", 0}, Case{CkptUpdateData::ENDED, "end", 0},
          Case{CkptUpdateData::START_FAILED, "fail", 0}, Case{9, "", 1}}) {
        SCOPED_TRACE(c.event);
        Step step;
        // Set beforehand so that a 0 after processData proves the handler cleared it. The step and
        // the recorder are new in each pass, so nothing carries over from the case before.
        step.checkpointing(1);
        Recorder rec;
        rec.event(c.event);
        rec.processData(&step);
        EXPECT_EQ(rec.last, c.handler);
        EXPECT_EQ(step.checkpointing(), c.checkpointing_after);
    }
}

// The routing of another cluster's command travels with its order and its updates, and a checkpoint's
// answer keeps both its return fields and the update's; an order of this cluster keeps its old form.
TEST(CkptParms, AnotherClustersCommandKeepsItsRoutingOnTheWayThereAndBack) {
    // Makes a new object per call, so the order and the update below do not share one. The
    // pointers are handed to remote() and the test does not release them itself.
    auto routing = [] {
        auto* r = new RemoteCmdParms();
        r->issuingCluster = "A";
        r->remoteCluster = "B";
        r->issuingUser = "alice";
        r->origHostName = "cmdhost";
        r->localInboundSchedd = "outA";
        r->remoteInboundSchedd = "inB";
        r->targetHost = "ownerB";
        r->socketPort = 4711;
        r->origCmd = 94;
        return r;
    };
    // A failed ASSERT leaves just this lambda, not the test that calls it; the null check comes
    // first because the lines after it dereference r.
    auto expect_routing = [](const RemoteCmdParms* r) {
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->issuingCluster.data(), "A");
        EXPECT_STREQ(r->remoteCluster.data(), "B");
        EXPECT_STREQ(r->issuingUser.data(), "alice");
        EXPECT_STREQ(r->origHostName.data(), "cmdhost");
        EXPECT_STREQ(r->localInboundSchedd.data(), "outA");
        EXPECT_STREQ(r->remoteInboundSchedd.data(), "inB");
        EXPECT_STREQ(r->targetHost.data(), "ownerB");
        EXPECT_EQ(r->socketPort, 4711);
        EXPECT_EQ(r->origCmd, 94);
    };
    CkptParms order;
    order.stepId("ownerB.3.0");
    order.userName("alice");
    order.remote(routing());
    // The flag reads back as 1 when it does not travel, so 0 is the value that shows it did.
    order.remoteAnswer(0);
    Ref<CkptParms> o(round_trip(order), "test");
    ASSERT_TRUE(o);
    EXPECT_STREQ(o->userName().data(), "alice");
    EXPECT_EQ(o->remoteAnswer(), 0);
    expect_routing(o->remote());

    // Without the routing neither it nor the answer flag travels: the flag is read back as 1.
    CkptParms local;
    local.remoteAnswer(0);
    Ref<CkptParms> l(round_trip(local), "test");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->remote(), nullptr);
    EXPECT_EQ(l->remoteAnswer(), 1);

    CkptUpdateData u;
    u.stepId("ownerB.3.0");
    u.event(CkptUpdateData::START_FAILED);
    u.remote(routing());
    Ref<CkptUpdateData> ur(round_trip(u), "test");
    ASSERT_TRUE(ur);
    EXPECT_EQ(ur->event(), CkptUpdateData::START_FAILED);
    expect_routing(ur->remote());

    CkptReturnData answer;
    answer.rc = -1;
    answer.type = 1;
    answer.cmd = 135;
    answer.flags = 1;
    answer.desthostname = "cmdhost";
    answer.socketport = 4711;
    answer.messages = "The remote Schedd inB is returning a CkptUpdate to the local outbound Schedd.\n";
    answer.stepId = "ownerB.3.0";
    answer.event = CkptUpdateData::ENDED;
    answer.startTime = 1700000000;
    answer.endTime = 1700000042;
    answer.ckptReturnCode = 3;
    // The cast makes the helper work on the base type, as a receiver that expects some ReturnData
    // would. The dynamic_cast on the result then shows that decoding chose the checkpoint class
    // from the record itself.
    Ref<ReturnData> ar(round_trip(static_cast<ReturnData&>(answer)), "test");
    auto* ckpt = dynamic_cast<CkptReturnData*>(ar.get());
    ASSERT_NE(ckpt, nullptr);
    // The record was sent with rc -1, which failed() must report.
    EXPECT_TRUE(ckpt->failed());
    EXPECT_EQ(ckpt->cmd, 135);
    EXPECT_EQ(ckpt->flags, 1);
    EXPECT_STREQ(ckpt->desthostname.data(), "cmdhost");
    EXPECT_EQ(ckpt->socketport, 4711);
    EXPECT_STREQ(ckpt->messages.data(), answer.messages.data());
    EXPECT_STREQ(ckpt->stepId.data(), "ownerB.3.0");
    EXPECT_EQ(ckpt->event, CkptUpdateData::ENDED);
    EXPECT_EQ(ckpt->startTime, 1700000000);
    EXPECT_EQ(ckpt->endTime, 1700000042);
    EXPECT_EQ(ckpt->ckptReturnCode, 3);
}

// A step's checkpoint order travels in its tagged form (the job queue record) and is forgotten whole.
TEST(CkptParms, StepKeepsItsOrderInTheTaggedFormAndForgetsItWhole) {
    // Steps need these in addition to the model allocators that round_trip registers.
    register_job_allocators();
    Ref<Step> step(Step::_allocFcn(), "test");
    step->id("node1.7.0");
    step->checkpointing(1);
    step->ckptApiPort(9700);
    step->ckptRequesterHost("node2");
    step->ckptOrderKind(3);
    step->ckptNotifyNegotiator(1);
    auto* routing = new RemoteCmdParms();
    routing->issuingCluster = "A";
    routing->remoteInboundSchedd = "inB";
    routing->socketPort = 4711;
    step->ckptRemote(routing);
    Ref<Step> bare(Step::_allocFcn(), "test");
    // A step without routing must come back with a null pointer, not with an empty RemoteCmdParms.
    Ref<Step> b(round_trip(*bare), "test");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ckptRemote(), nullptr);
    Ref<Step> r(round_trip(*step), "test");
    ASSERT_TRUE(r);
    ASSERT_NE(r->ckptRemote(), nullptr);
    EXPECT_STREQ(r->ckptRemote()->issuingCluster.data(), "A");
    EXPECT_STREQ(r->ckptRemote()->remoteInboundSchedd.data(), "inB");
    EXPECT_EQ(r->ckptRemote()->socketPort, 4711);
    EXPECT_EQ(r->checkpointing(), 1);
    EXPECT_EQ(r->ckptApiPort(), 9700);
    EXPECT_STREQ(r->ckptRequesterHost().data(), "node2");
    EXPECT_EQ(r->ckptOrderKind(), 3);
    EXPECT_EQ(r->ckptNotifyNegotiator(), 1);
    // The cleared port is -1 while the cleared kind and mark are 0, so code that asks whether a
    // port is held must not test for zero.
    r->clearCkptOrder();
    EXPECT_EQ(r->checkpointing(), 0);
    EXPECT_EQ(r->ckptApiPort(), -1);
    EXPECT_EQ(r->ckptRequesterHost().length(), 0);
    EXPECT_EQ(r->ckptOrderKind(), 0);
    EXPECT_EQ(r->ckptRemote(), nullptr);
}

// The virtual addresses of a step travel in its tagged form (the job queue record, the start order), the
// machines' own in their usage records, and are forgotten whole (an arriving job's steps hold none).
TEST(CkptParms, StepKeepsItsVirtualAddressesInTheTaggedForm) {
    register_job_allocators();
    Ref<Step> step(Step::_allocFcn(), "test");
    step->id("node1.8.0");
    step->vipNetwork("ckptnet");
    step->masterVirtualAddress("10.77.0.4");
    step->vipNetmask("255.255.255.0");
    step->polyfoldJobId("pf.8");
    step->peHostName("node1");
    step->virtualAddressesHeld(1);
    step->vipAlias("10.77.0.5/24 eth0");
    // getMachineUsage makes the usage record when the step has none for that name, as here on a
    // new step.
    step->getMachineUsage("node1")->virtualAddress("10.77.0.1");
    // This record gets no address, so the copy must hold a node2 record whose address is empty,
    // distinct from having no record.
    step->getMachineUsage("node2");
    Ref<Step> r(round_trip(*step), "test");
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->vipNetwork().data(), "ckptnet");
    EXPECT_STREQ(r->masterVirtualAddress().data(), "10.77.0.4");
    EXPECT_STREQ(r->vipNetmask().data(), "255.255.255.0");
    EXPECT_STREQ(r->polyfoldJobId().data(), "pf.8");
    EXPECT_STREQ(r->peHostName().data(), "node1");
    EXPECT_EQ(r->virtualAddressesHeld(), 1);
    EXPECT_STREQ(r->vipAlias().data(), "10.77.0.5/24 eth0");
    // The lookup on the copy uses findMachineUsage, which answers null for a missing machine and
    // so cannot hide a lost record by making one.
    ASSERT_NE(r->findMachineUsage("node1"), nullptr);
    EXPECT_STREQ(r->findMachineUsage("node1")->virtualAddress().data(), "10.77.0.1");
    ASSERT_NE(r->findMachineUsage("node2"), nullptr);
    EXPECT_EQ(r->findMachineUsage("node2")->virtualAddress().length(), 0);
    r->clearVirtualAddresses();
    EXPECT_EQ(r->virtualAddressesHeld(), 0);
    EXPECT_EQ(r->masterVirtualAddress().length(), 0);
    EXPECT_EQ(r->vipNetwork().length(), 0);
    EXPECT_EQ(r->vipAlias().length(), 0);
}

// The newest of ckpt_0 and ckpt_1 is never the next one written.
TEST(CkptParms, NextCheckpointFileIsTheOlderOne) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelda-ckpt-tag.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto touch = [&](const char* name, long seconds) {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement. The times have to be set after
        // that, since writing the file would move its modification time to now.
        std::ofstream(path) << "x";
        // The first entry is the access time, the second the modification time; both get the same
        // second.
        struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
        ::utimes(path.c_str(), tv);
    };
    string d = dir.c_str();
    // The answer is the tag of the newest file, and the next checkpoint goes to the other one: 1
    // means ckpt_0 is written next.
    EXPECT_EQ(getPolyfoldCkptTag(d), 1);  // none yet: ckpt_0 comes first
    touch("ckpt_0", 1000);
    EXPECT_EQ(getPolyfoldCkptTag(d), 0);
    touch("ckpt_1", 2000);
    // ckpt_1 at 2000 is newer than ckpt_0 at 1000, so the tag is 1 and ckpt_0 may be overwritten.
    EXPECT_EQ(getPolyfoldCkptTag(d), 1);
    // Writing ckpt_0 again at 3000 puts it ahead of ckpt_1 at 2000, and the tag turns back to 0.
    // The wide gaps keep the result independent of the file system's time resolution.
    touch("ckpt_0", 3000);
    EXPECT_EQ(getPolyfoldCkptTag(d), 0);
    ::unlink((dir + "/ckpt_0").c_str());
    ::unlink((dir + "/ckpt_1").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

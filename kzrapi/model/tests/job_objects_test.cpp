// Jobs: reference traces, credentials, the step container and the allocator hooks.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "job_test_util.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/model/tests/record_round_trip.h"

using namespace job_test;

namespace {

using JobTest = JobModelTest;

std::string address_of(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

TEST_F(JobTest, ReferenceTraces) {
    LogCapture log(D_REFCOUNT);
    auto* job = new Job();
    job->id("sched.example.7");
    auto* step = new Step();
    step->id("sched.example.7.0");
    const std::string name = "sched.example.7(" + address_of(job) + ")";

    EXPECT_EQ(job->get_ref("holder"), 1);
    EXPECT_EQ(job->get_ref(nullptr), 2);
    EXPECT_EQ(job->rel_ref(nullptr), 1);
    EXPECT_EQ(step->get_ref("holder"), 1);
    EXPECT_EQ(step->rel_ref("holder"), 0);  // deletes the step; its id was copied for the trace
    EXPECT_EQ(job->rel_ref("holder"), 0);   // deletes the job

    std::vector<LogCapture::Message> lines = log.messages();
    const std::string expected[] = {
        "+REF(JOB): " + name + ": count incremented to 1, label holder.\n",
        "+REF(JOB): " + name + ": count incremented to 2, label NULL.\n",
        "-REF(JOB): " + name + ": count decremented to 1, label NULL.\n",
        "+REF(STEP): sched.example.7.0: count incremented to 1, label holder.\n",
        "-REF(STEP): sched.example.7.0: count decremented to 0, label holder.\n",
        "-REF(JOB): " + name + ": count decremented to 0, label holder.\n",
    };
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].flags, D_REFCOUNT);
    }
}

TEST_F(JobTest, NoReferenceTracesWithoutTheCategory) {
    DebugFlags saved = dprintf_enabled();
    dprintf_set_enabled(saved & ~D_REFCOUNT);
    {
        LogCapture log;
        auto* job = new Job();
        job->get_ref("x");
        job->rel_ref("x");
        auto* step = new Step();
        step->get_ref("x");
        step->rel_ref("x");
        EXPECT_EQ(log.messages().size(), 0u);
    }
    dprintf_set_enabled(saved);
}

// A release that drives the count below 0 (here: of a job nobody took a reference on) aborts.
TEST(JobDeathTest, ReleaseBelowZeroAborts) {
    EXPECT_DEATH(
        {
            auto* job = new Job();
            job->rel_ref("b");
        },
        "below zero");
}

// Each setter takes a reference on the new credential and releases the old one, with its own label.
TEST_F(JobTest, CredentialReferences) {
    auto* first = new Credential(501, 100, "alice", "staff");
    auto* second = new Credential(502, 100, "bob", "staff");
    first->get_ref("test");
    second->get_ref("test");
    {
        Job job;
        EXPECT_EQ(job.credential(), nullptr);
        EXPECT_STREQ(job.owner().data(), "");
        job.credential(*first);
        EXPECT_EQ(first->display_ref(), 2);
        EXPECT_STREQ(job.owner().data(), "alice");
        EXPECT_STREQ(job.group().data(), "staff");

        job.credential(*first);  // the same one again: one reference still
        EXPECT_EQ(first->display_ref(), 2);

        job.credential(*second);
        EXPECT_EQ(first->display_ref(), 1);
        EXPECT_EQ(second->display_ref(), 2);

        job.submittingCredential(*first);
        EXPECT_EQ(first->display_ref(), 2);
        // The credential becomes the submitting credential, as a move to another cluster does.
        job.credential(*job.submittingCredential());
        EXPECT_EQ(job.credential(), first);
        EXPECT_EQ(first->display_ref(), 3);
        EXPECT_EQ(second->display_ref(), 1);
    }
    // The job released both of its references.
    EXPECT_EQ(first->display_ref(), 1);
    first->rel_ref("test");
    second->rel_ref("test");
}

// A credential whose last holder was the job goes with its replacement.
TEST_F(JobTest, ReplacedCredentialIsFreed) {
    Job job;
    job.credential(*new Credential(1, 1, "a", "g"));
    job.credential(*new Credential(2, 2, "b", "g"));  // the first is deleted (the sanitizer build checks)
    job.submittingCredential(*new Credential(3, 3, "c", "g"));
    EXPECT_EQ(job.credential()->uid(), 2);
    EXPECT_EQ(job.credential()->display_ref(), 1);
}

// A received job holds one reference on each credential it brought.
TEST_F(JobTest, ReceivedCredentialsHaveOneReference) {
    std::unique_ptr<Job> sent(full_job());
    for (bool fast : {false, true}) {
        auto got = decode<Job>(encode(*sent, fast), fast);
        ASSERT_NE(got, nullptr);
        ASSERT_NE(got->credential(), nullptr);
        ASSERT_NE(got->submittingCredential(), nullptr);
        EXPECT_EQ(got->credential()->display_ref(), 1);
        EXPECT_EQ(got->submittingCredential()->display_ref(), 1);
        EXPECT_NE(got->credential(), got->submittingCredential());
    }
    // A job without credentials sends none and receives none.
    Job bare;
    bare.id("bare.1");
    for (bool fast : {false, true}) {
        auto got = decode<Job>(encode(bare, fast), fast);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->credential(), nullptr);
        EXPECT_EQ(got->submittingCredential(), nullptr);
    }
}

// A job decoded again (an update) gets new credentials: the one it held may be shared, and its other
// holders keep what they had.
TEST_F(JobTest, ReceivedCredentialsReplaceSharedOnes) {
    std::unique_ptr<Job> sent(full_job());
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        auto* shared = new Credential(9, 9, "old", "old");
        shared->get_ref("other holder");
        Job receiver;
        receiver.credential(*shared);
        receiver.submittingCredential(*shared);
        EXPECT_EQ(shared->display_ref(), 3);
        Bytes wire = encode(*sent, fast);
        MemoryStream s;
        load(s, wire, wire.size());
        if (fast) {
            ASSERT_TRUE(receiver.routeFastPath(s));
        } else {
            Element* target = &receiver;
            ASSERT_TRUE(Element::route_decode(s, target));
        }
        EXPECT_EQ(receiver.credential()->uid(), 501);
        EXPECT_EQ(receiver.submittingCredential()->uid(), 502);
        EXPECT_STREQ(shared->userName().data(), "old");
        EXPECT_EQ(shared->display_ref(), 1);
        shared->rel_ref("other holder");
    }
}

TEST_F(JobTest, StepContainer) {
    Job job;
    EXPECT_EQ(job.stepCount(), 0);
    JobStep::cursor_t cursor = nullptr;
    EXPECT_EQ(job.getFirstStep(cursor), nullptr);
    Step* a = new Step();
    Step* b = new Step();
    b->number(1);  // the number is the step's key in the job's list
    job.addStep(a);
    job.addStep(b);
    EXPECT_EQ(job.stepCount(), 2);
    EXPECT_EQ(job.getFirstStep(cursor), a);
    EXPECT_EQ(job.getNextStep(cursor), b);
    EXPECT_EQ(job.getNextStep(cursor), nullptr);
    EXPECT_EQ(a->job(), &job);
    EXPECT_EQ(b->job(), &job);

    // A step stands for itself.
    EXPECT_EQ(a->getFirstJobStep(cursor), a);
    EXPECT_EQ(a->getNextJobStep(cursor), nullptr);
    EXPECT_EQ(a->size(), 1);

    // Received steps point at the job that received them.
    for (bool fast : {false, true}) {
        auto got = decode<Job>(encode(job, fast), fast);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->stepCount(), 2);
        for (Step* s = got->getFirstStep(cursor); s != nullptr; s = got->getNextStep(cursor)) {
            EXPECT_EQ(s->job(), got.get());
        }
    }
}

// Successors: appended in order, removed by identity, never deleted.
TEST_F(JobTest, SuccessorList) {
    Step first;
    Step a;
    Step b;
    first.addSucc(&a);
    first.addSucc(&b);
    first.addSucc(&a);
    EXPECT_EQ(first.successors().count(), 3);
    first.removeSucc(&a);
    EXPECT_EQ(first.successors().count(), 2);
    UiLink<Step>* cursor = nullptr;
    EXPECT_EQ(first.successors().next(cursor), &b);
    EXPECT_EQ(first.successors().next(cursor), &a);
    Step stranger;
    first.removeSucc(&stranger);
    EXPECT_EQ(first.successors().count(), 2);
}

// Daemons install their own job and step classes; every object the factory builds is one of them.
class ScheddJobLike : public Job {};
class ScheddStepLike : public Step {};

TEST_F(JobTest, AllocatorHooksMakeTheDaemonsClasses) {
    std::unique_ptr<Job> sent(full_job());
    Job* (*saved_job)() = Job::_allocFcn;
    Step* (*saved_step)() = Step::_allocFcn;
    Job::_allocFcn = []() -> Job* { return new ScheddJobLike(); };
    Step::_allocFcn = []() -> Step* { return new ScheddStepLike(); };
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        Bytes wire = encode(*sent, fast);
        MemoryStream s;
        load(s, wire, wire.size());
        Element* made = nullptr;
        std::unique_ptr<Job> got;
        if (fast) {
            got.reset(static_cast<Job*>(Context::allocate_context(KZ_JOB)));
            ASSERT_TRUE(got->routeFastPath(s));
        } else {
            ASSERT_TRUE(Element::route_decode(s, made));
            got.reset(static_cast<Job*>(made));
        }
        EXPECT_NE(dynamic_cast<ScheddJobLike*>(got.get()), nullptr);
        JobStep::cursor_t cursor = nullptr;
        int steps = 0;
        for (Step* st = got->getFirstStep(cursor); st != nullptr; st = got->getNextStep(cursor)) {
            EXPECT_NE(dynamic_cast<ScheddStepLike*>(st), nullptr);
            ++steps;
        }
        EXPECT_EQ(steps, 2);
    }
    Job::_allocFcn = saved_job;
    Step::_allocFcn = saved_step;
}

}  // namespace

// Return data keeps every field through the wire; a new record is a success with no listener, and only an
// outcome (type 1) with a result below 0 is a failure.
TEST(ReturnDataWire, EveryFieldTravels) {
    register_job_allocators();
    ReturnData d;
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.socketport, -1);
    EXPECT_FALSE(d.failed());
    d.rc = -2;
    d.desthostname = "login.west";
    d.socketport = 40123;
    d.cmd = 34;
    d.type = 1;
    d.returnKind = 1;
    d.flags = 1;
    d.timestamp = 1700000000;
    d.jobId = "out.west.7";
    d.messages = "kzsubmit: 8394-837 The job out.west.7 failed to connect to the remote Schedd.\n";
    Ref<ReturnData> got(record_round_trip(d), "test");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rc, -2);
    EXPECT_STREQ(got->desthostname.data(), "login.west");
    EXPECT_EQ(got->socketport, 40123);
    EXPECT_EQ(got->cmd, 34);
    EXPECT_EQ(got->type, 1);
    EXPECT_EQ(got->returnKind, 1);
    EXPECT_EQ(got->flags, 1);
    EXPECT_EQ(got->timestamp, 1700000000);
    EXPECT_STREQ(got->jobId.data(), "out.west.7");
    EXPECT_STREQ(got->messages.data(), d.messages.data());
    EXPECT_TRUE(got->failed());
    got->type = 0;
    EXPECT_FALSE(got->failed());
}

// The credential's flag word and a step's flags from before a move travel in the tagged form; while unset
// they are left out, so the forms stay what they were.
TEST(MoveFieldsWire, TheCredentialFlagsAndAMovedStepsFlagsTravelOnlyWhenSet) {
    register_job_allocators();
    auto bytes = [](Element& e) {
        MemoryStream out;
        Element* sent = &e;
        EXPECT_TRUE(out.route(sent) && out.endofrecord(1));
        return out.bytes().size();
    };
    Credential plain(2001, 100, "alice", "staff");
    Credential proxied(2001, 100, "alice", "staff");
    proxied.flags(Credential::PROXY | Credential::MAPPED);
    EXPECT_GT(bytes(proxied), bytes(plain));
    Ref<Credential> got(record_round_trip(proxied), "test");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->flags(), 0x3000);
    Ref<Credential> none(record_round_trip(plain), "test");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->flags(), 0);

    StepVars vars;
    EXPECT_EQ(vars.movedStepFlags(), -1);
    vars.movedStepFlags(0x18);
    Ref<StepVars> moved(record_round_trip(vars), "test");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->movedStepFlags(), 0x18);
    StepVars fresh;
    Ref<StepVars> unmoved(record_round_trip(fresh), "test");
    ASSERT_TRUE(unmoved);
    EXPECT_EQ(unmoved->movedStepFlags(), -1);
}

// A job query's answer keeps its jobs, in order and each with its steps, through the tagged wire; an
// empty answer (a give-up) travels as one with no job.
TEST_F(JobTest, AJobQueryAnswerCarriesItsJobs) {
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        QJobReturnData d;
        d.rc = n == 0 ? -5 : 0;
        d.cmd = 31;
        d.type = 1;
        d.messages = n == 0 ? "gave up\n" : "";
        for (int i = 0; i < n; ++i) {
            Job* job = full_job();
            job->id(string(i == 0 ? "b1.7" : "b1.3"));
            d.addJob(job);
        }
        Ref<QJobReturnData> got(record_round_trip(d), "test");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rc, d.rc);
        EXPECT_EQ(got->cmd, 31);
        EXPECT_STREQ(got->messages.data(), d.messages.data());
        ASSERT_EQ(got->jobs.count(), n);
        ContextList<Job>::cursor_t cursor = nullptr;
        for (int i = 0; i < n; ++i) {
            Job* job = got->jobs.next(cursor);
            EXPECT_STREQ(job->id().data(), i == 0 ? "b1.7" : "b1.3");
            JobStep::cursor_t steps = nullptr;
            EXPECT_NE(job->getFirstStep(steps), nullptr);
        }
    }
}

// Every class of the job model through a memory stream in both forms, and what a broken body does.
#include <gtest/gtest.h>

#include <memory>

#include "job_test_util.h"
#include "kzrapi/model/JobRoute.h"
#include "wire_builder.h"

using namespace job_test;

namespace {

// Each class with every field set.
template <class T>
std::unique_ptr<T> make_full();

template <>
std::unique_ptr<Rusage> make_full() {
    return std::make_unique<Rusage>(usage_numbered(40));
}
template <>
std::unique_ptr<EventUsage> make_full() {
    return std::make_unique<EventUsage>(9, "vacated", 1700000500, Rusage(usage_numbered(1)),
                                        Rusage(usage_numbered(2)));
}
template <>
std::unique_ptr<DispatchUsage> make_full() {
    return std::unique_ptr<DispatchUsage>(full_dispatch_usage(3));
}
template <>
std::unique_ptr<MachineUsage> make_full() {
    auto m = std::make_unique<MachineUsage>("m3.example");
    m->addDispatchUsage(full_dispatch_usage(4));
    m->addDispatchUsage(full_dispatch_usage(5));
    return m;
}
template <>
std::unique_ptr<Credential> make_full() {
    auto c = std::make_unique<Credential>();
    fill(*c, 600);
    return c;
}
template <>
std::unique_ptr<KzResourceReq> make_full() {
    auto r = std::make_unique<KzResourceReq>("ConsumableMemory", 1LL << 40, 3);
    r->set_mpl_id(2);
    return r;
}
template <>
std::unique_ptr<StepVars> make_full() {
    auto v = std::make_unique<StepVars>();
    fill(*v);
    return v;
}
template <>
std::unique_ptr<TaskVars> make_full() {
    auto v = std::make_unique<TaskVars>();
    fill(*v);
    return v;
}
template <>
std::unique_ptr<TaskInstance> make_full() {
    auto t = std::make_unique<TaskInstance>(5, "m5.example");
    t->virtualAddress("10.1.2.3");
    return t;
}
template <>
std::unique_ptr<Task> make_full() {
    return std::unique_ptr<Task>(full_task(2, Task::MASTER_TASK));
}
template <>
std::unique_ptr<Node> make_full() {
    return std::unique_ptr<Node>(full_node(4));
}
template <>
std::unique_ptr<Step> make_full() {
    return std::unique_ptr<Step>(full_step(3));
}
template <>
std::unique_ptr<StepList> make_full() {
    auto l = std::make_unique<StepList>();
    l->name("StepList.7");
    l->number(7);
    l->addJobStep(full_step(0));
    l->addJobStep(full_step(1, "m2.example"));
    return l;
}
template <>
std::unique_ptr<Job> make_full() {
    return std::unique_ptr<Job>(full_job());
}

template <class T>
class RoundTripTest : public JobModelTest {};

using Classes = ::testing::Types<Rusage, EventUsage, DispatchUsage, MachineUsage, Credential, KzResourceReq,
                                 StepVars, TaskVars, TaskInstance, Task, Node, Step, StepList, Job>;
TYPED_TEST_SUITE(RoundTripTest, Classes);

// A received object holds what was sent, field for field, and writes the same bytes again.
TYPED_TEST(RoundTripTest, EveryFieldArrivesInBothForms) {
    auto sent = make_full<TypeParam>();
    std::string expected = text_of(*sent);
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        Bytes wire = encode(*sent, fast);
        auto got = decode<TypeParam>(wire, fast);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(text_of(*got), expected);
        EXPECT_EQ(encode(*got, fast), wire);
    }
}

// A body cut short at any word fails and leaves nothing behind: no object (the sanitizer build sees
// leaks) and no reference on the process's machines.
TYPED_TEST(RoundTripTest, TruncatedBodyFailsAndLeaksNothing) {
    auto sent = make_full<TypeParam>();
    Machine* m1 = Machine::find_machine("m1.example", 1);
    Machine* m2 = Machine::find_machine("m2.example", 1);
    int refs1 = m1->display_ref();
    int refs2 = m2->display_ref();
    for (bool fast : {false, true}) {
        Bytes wire = encode(*sent, fast);
        for (size_t cut = 0; cut < wire.size(); cut += 4) {
            EXPECT_EQ(decode<TypeParam>(wire, fast, cut), nullptr)
                << (fast ? "fast" : "tagged") << " cut " << cut;
        }
    }
    EXPECT_EQ(m1->display_ref(), refs1);
    EXPECT_EQ(m2->display_ref(), refs2);
    m1->rel_ref("test");
    m2->rel_ref("test");
}

// XDR words of an encoded body, to corrupt one of them.
int word(const Bytes& b, size_t at) {
    return static_cast<int>(static_cast<unsigned>(b[at]) << 24 | static_cast<unsigned>(b[at + 1]) << 16 |
                            static_cast<unsigned>(b[at + 2]) << 8 | b[at + 3]);
}
void set_word(Bytes& b, size_t at, int v) {
    unsigned u = static_cast<unsigned>(v);
    b[at] = static_cast<unsigned char>(u >> 24);
    b[at + 1] = static_cast<unsigned char>(u >> 16);
    b[at + 2] = static_cast<unsigned char>(u >> 8);
    b[at + 3] = static_cast<unsigned char>(u);
}
// The offset of the value that follows the first occurrence of a tag.
size_t value_of(const Bytes& b, int tag) {
    for (size_t at = 0; at + 8 <= b.size(); at += 4) {
        if (word(b, at) == tag) {
            return at + 4;
        }
    }
    ADD_FAILURE() << "tag " << tag << " not found";
    return 0;
}

using CorruptJobTest = JobModelTest;

TEST_F(CorruptJobTest, BadValuesFailTheDecode) {
    std::unique_ptr<Job> job(full_job());
    const Bytes wire = encode(*job, false);
    struct Case {
        const char* what;
        int tag;
        int offset;  // of the word to change, from the value's type word
        int value;
    } cases[] = {
        {"an unknown value type", 22003, 0, 999},
        {"a string where the job number belongs", 22003, 0, KZ_STRING},
        {"a state outside the table", 40006, 4, 23},
        {"a negative state", 40005, 4, -1},
        {"a sequence count beyond the limit", 40041, 4, kMaxSequenceCount + 1},
        {"a negative sequence count", 40041, 4, -2},
        {"a list element of another type", 22015, 0, KZ_STEP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = wire;
        set_word(bad, value_of(bad, c.tag) + c.offset, c.value);
        EXPECT_EQ(decode<Job>(bad, false), nullptr);
    }
}

// A nested object under a tag that takes a plain value is read and thrown away; an unknown tag with a
// plain value is skipped.
TEST_F(CorruptJobTest, StrayItemsAreReadAndDropped) {
    Credential c;
    fill(c, 700);
    MemoryStream s;
    int type = KZ_CREDENTIAL;
    int tag = 31001;
    s.route(type);
    s.route(tag);
    StepVars stray;  // an object where the uid belongs: the decode fails, the object is not kept
    stray.route(s);
    s.route(tag);
    int end = KZ_SPEC_END;
    s.route(end);
    s.endofrecord(1);
    s.rewind();
    Element* made = nullptr;
    EXPECT_EQ(Element::route_decode(s, made), 0);

    MemoryStream t;
    t.route(type);
    int unknown = 31999;
    t.route(unknown);
    IntegerElement(5).route(t);
    tag = 31003;
    t.route(tag);
    StringElement(string("alice")).route(t);
    unknown = 31998;
    t.route(unknown);
    stray.route(t);  // an object under an unknown tag: read and deleted
    t.route(end);
    t.endofrecord(1);
    t.rewind();
    made = nullptr;
    ASSERT_EQ(Element::route_decode(t, made), 1);
    std::unique_ptr<Credential> got(dynamic_cast<Credential*>(made));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->userName().data(), "alice");
}

// Bodies nested deeper than any program sends fail their decode instead of exhausting the stack: a job
// inside a job under a tag the job does not take (the tagged form), and a step list inside a step list
// (the fast form). The same shapes at a modest depth still arrive.
TEST_F(CorruptJobTest, DeepNestingFailsTheDecode) {
    struct Wire : wire_test::WireBuilder<Wire> {};
    auto tagged = [](int depth) {
        Wire w;
        for (int i = 0; i < depth; ++i) {
            w.i(KZ_JOB).i(22999);
        }
        w.i(KZ_JOB).i(KZ_SPEC_END);
        for (int i = 0; i < depth; ++i) {
            w.i(KZ_SPEC_END);
        }
        return w.b;
    };
    auto fast = [](int depth) {
        // A step list's fast body: name, number, no step variables, then its list (locate 0, owns 1,
        // mode 0) whose one element, keyed "k", is a step list again; the innermost list is empty.
        Wire w;
        for (int i = 0; i < depth; ++i) {
            w.s("a").i(0).i(0).i(0).i(1).i(0).string_element("k").i(KZ_STEP_LIST);
        }
        w.s("a").i(0).i(0).i(0).i(1).i(0);
        for (int i = 0; i <= depth; ++i) {
            w.string_element(".end of context list.");
        }
        return w.b;
    };
    EXPECT_EQ(decode<Job>(tagged(100000), false), nullptr);
    EXPECT_EQ(decode<StepList>(fast(30000), true), nullptr);
    EXPECT_NE(decode<Job>(tagged(40), false), nullptr);
    std::unique_ptr<StepList> got = decode<StepList>(fast(40), true);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->jobSteps().count(), 1);
}

// The step variables' environment, notify user and dependency come last in the fast form, for peers at
// protocol version 210 and above only; an older peer gets and sends a step without them, every other field
// in its place.
TEST_F(CorruptJobTest, FastFormLeavesTheJobCommandFileFieldsOutForOlderPeers) {
    std::unique_ptr<Step> sent(full_step(3));
    const Bytes current = encode(*sent, true);
    Bytes older;
    std::unique_ptr<Step> got;
    {
        wire_test::PeerScope peer(209);
        older = encode(*sent, true);
        got = decode<Step>(older, true);
    }
    EXPECT_LT(older.size(), current.size());
    ASSERT_NE(got, nullptr);
    sent->stepVars()->environment(Vector<string>());
    sent->stepVars()->notifyUser("");
    sent->stepVars()->dependency("");
    EXPECT_EQ(text_of(*got), text_of(*sent));
}

}  // namespace

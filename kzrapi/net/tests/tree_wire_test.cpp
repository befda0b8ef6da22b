// The wire form of the tree messages: the communique and its payloads round trip through a memory stream,
// the payload is made through its class's allocator hook, the items lie in the documented order, and a
// damaged message fails its decode.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

// A daemon's job order: one item of its own beside the base's, and a count of the objects made.
class TestJobCmd : public HierJobCmd {
public:
    // Counts every construction, those by the tests themselves included, so a test must compare it
    // with an earlier value to see what a decode made.
    static int made;
    TestJobCmd() { ++made; }
    // The base's items go first and the item 112100 last; if the base fails, nothing of this class
    // is written. The same number must be known to fetch and do_insert, or the note would not
    // survive a round trip.
    int encode(KzStream& stream) override {
        return HierJobCmd::encode(stream) && route_variable(stream, 112100);
    }
    Element* fetch(KZ_Specification s) override {
        return s == 112100 ? Element::allocate_string(note) : HierJobCmd::fetch(s);
    }
    // An Element of another kind, or a null one, fails the cast and is refused with 0, leaving the
    // note as it was. Numbers this class does not own go on to the base.
    int do_insert(KZ_Specification s, Element* value) override {
        if (s == 112100) {
            auto* text = dynamic_cast<StringElement*>(value);
            if (text == nullptr) {
                return 0;
            }
            note = text->value;
            return 1;
        }
        return HierJobCmd::do_insert(s, value);
    }
    string note;
};
int TestJobCmd::made = 0;

// A job manager's start order: the two scale-across buffers after the base's items.
class BufferedStartOrder : public JobStartOrder {
public:
    // The 1 is the order's flag, which the receiver is expected to read back through flag().
    BufferedStartOrder() : JobStartOrder(1) {}
    // Each buffer is a plain integer tag followed by raw bytes, with no Element around them. Only
    // the sending side is overridden, so the class that decodes is the ordinary JobStartOrder,
    // which has to get past these bytes by itself.
    int encode(KzStream& stream) override {
        if (!JobStartOrder::encode(stream)) {
            return 0;
        }
        // The raw datum overload is reached through NetStream. The cast is to a reference, so a
        // stream of another kind throws std::bad_cast instead of returning 0.
        auto& net = dynamic_cast<NetStream&>(stream);
        for (int tag : {KZ_JOB_START_ORDER_BUFFER_1, KZ_JOB_START_ORDER_BUFFER_2}) {
            char bytes[] = "opaque buffer bytes";
            // sizeof counts the terminating zero too, so each buffer is 20 bytes long for 19
            // visible characters.
            datum d{bytes, static_cast<int>(sizeof bytes)};
            if (!stream.route(tag) || !net.route(&d)) {
                return 0;
            }
        }
        return 1;
    }
};

class TreeWire : public ::testing::Test {
protected:
    // The hook and the counter are static and outlive a test. The hook is saved after the
    // registration, so TearDown puts back the value that stood once the allocators were
    // registered, and the counter starts each test at 0.
    void SetUp() override {
        register_job_allocators();
        saved_ = HierJobCmd::_allocFcn;
        TestJobCmd::made = 0;
    }
    void TearDown() override { HierJobCmd::_allocFcn = saved_; }

    // Encodes the communique (route) into one record and decodes it again.
    static HierarchicalCommunique* roundTrip(HierarchicalCommunique& hc,
                                             std::vector<unsigned char>* bytes = nullptr) {
        // Encoding and decoding use separate streams that share only the bytes, so nothing can
        // pass from sender to receiver except through the wire form. The result is null if the
        // decode fails; otherwise the caller holds a reference named "test" and must release it
        // under that name.
        MemoryStream out;
        EXPECT_TRUE(hc.route(out) && out.endofrecord(1));
        if (bytes != nullptr) {
            *bytes = out.bytes();
        }
        MemoryStream in(out.bytes());
        return HierarchicalCommunique::decode(in, "test");
    }

    decltype(HierJobCmd::_allocFcn) saved_;
};

TEST_F(TreeWire, CommuniqueRoundTripsWithTheDaemonsPayloadClass) {
    // Installed before the round trip, because the decoder makes the payload through this hook;
    // the cast to TestJobCmd further down fails if it was not used.
    HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new TestJobCmd; };
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 0);
    hc.fanout(3);
    hc.originator("cm.example");
    for (const char* n : {"node0", "node1", "node2", "node3"}) {
        hc.destination(string(n));
    }
    auto* order = new TestJobCmd;
    order->stepId("cm.example.12.0");
    order->command(55);
    order->dispatchTime(1700000000123LL);
    auto* machines = new Vector<string>(0, 5);
    machines->insert("node2");
    order->machineList(machines);
    order->value(9);
    order->preempt(1);
    order->note = "the daemon's own item";
    order->addErrorMachine("node1", HierarchicalData::HIC_ERR_UNREACHABLE);
    // The delivery bit carries the node's result in the low bits: 0x1000 | 8 travels as 0x1008,
    // the code expected below.
    order->addErrorMachine("node3", HierarchicalData::HIC_ERR_DELIVERY | 8);
    hc.data(order);
    // Handing the payload to the communique stamps it with the communique's id, before anything is
    // encoded.
    EXPECT_EQ(order->originNumber(), hc.id());

    HierarchicalCommunique* back = roundTrip(hc);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->id(), hc.id());
    EXPECT_EQ(back->source(), KIND_SCHEDD);
    EXPECT_EQ(back->destinationDaemon(), KIND_STARTD);
    EXPECT_EQ(back->flag(), 0);
    EXPECT_EQ(back->fanout(), 3);
    EXPECT_STREQ(back->originator().data(), "cm.example");
    ASSERT_EQ(back->destinationCount(), 4);
    EXPECT_STREQ(back->destinationAt(3).data(), "node3");
    // The first of the four names is the receiving node itself, which leaves three to forward to;
    // with a fan-out of 3 each of them is a direct child.
    EXPECT_EQ(back->childCount(), 3);

    auto* got = dynamic_cast<TestJobCmd*>(back->data());
    ASSERT_NE(got, nullptr) << "the payload is not the installed class";
    EXPECT_EQ(got->originNumber(), hc.id());
    EXPECT_STREQ(got->stepId().data(), "cm.example.12.0");
    EXPECT_EQ(got->command(), 55);
    EXPECT_EQ(got->dispatchTime(), 1700000000123LL);
    ASSERT_NE(got->machineList(), nullptr);
    ASSERT_EQ(got->machineList()->size(), 1);
    EXPECT_STREQ((*got->machineList())[0].data(), "node2");
    EXPECT_EQ(got->valuePresent(), 1);
    EXPECT_EQ(got->value(), 9);
    EXPECT_EQ(got->preempt(), 1);
    EXPECT_STREQ(got->note.data(), "the daemon's own item");
    ASSERT_EQ(got->errorCount(), 2);
    string name;
    int code = 0;
    ASSERT_TRUE(got->getErrorMachine(1, name, code));
    EXPECT_STREQ(name.data(), "node3");
    EXPECT_EQ(code, 0x1008);
    // Two entries were added, so index 2 is the first one past the end and must be refused.
    EXPECT_FALSE(got->getErrorMachine(2, name, code));
    back->rel_ref("test");
}

// The message for one child carries the hop's list, level and position and the sender, and no error list.
TEST_F(TreeWire, HopMessageCarriesTheSubtreeAndNoErrors) {
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 1);
    hc.originator("origin");
    auto* order = new HierMasterPort("s.1.0", 40123, "node0");
    // Placed on the payload so that its absence on the other side means something: encodeHop is
    // called with false as its last argument, which leaves the error list out.
    order->addErrorMachine("node9", HierarchicalData::HIC_ERR_UNREACHABLE);
    hc.data(order);
    HierarchicalHop hop;
    // These are the names node 3 covers in a 15-node tree of fan-out 2: at level 2 the stride is 2
    // * 2 = 4, giving 3, 7 and 11. They come from the hop alone, as the communique was given no
    // destinations.
    for (const char* n : {"node3", "node7", "node11"}) {
        hop.names.insert(string(n));
    }
    hop.level = 2;
    hop.position = 3;
    MemoryStream out;
    ASSERT_TRUE(hc.encodeHop(out, hop, "node1", false) && out.endofrecord(1));
    MemoryStream in(out.bytes());
    HierarchicalCommunique* back = HierarchicalCommunique::decode(in, "test");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->level(), 2);
    EXPECT_EQ(back->position(), 3);
    EXPECT_STREQ(back->parent().data(), "node1");
    EXPECT_EQ(back->flag(), 1);
    ASSERT_EQ(back->destinationCount(), 3);
    EXPECT_STREQ(back->destinationAt(0).data(), "node3");
    // Three names minus the node itself leave two, which the default fan-out of 2 allows as direct
    // children.
    EXPECT_EQ(back->childCount(), 2);
    auto* port = dynamic_cast<HierMasterPort*>(back->data());
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->stepId().data(), "s.1.0");
    EXPECT_EQ(port->masterPort(), 40123);
    EXPECT_STREQ(port->masterHost().data(), "node0");
    EXPECT_EQ(port->errorCount(), 0);
    back->rel_ref("test");
}

// The items of the form in their order (WIRE.md, "Tree messages").
TEST_F(TreeWire, ItemsLieInTheDocumentedOrder) {
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 1);
    hc.originator("origin");
    hc.destination(string("a"));
    hc.destination(string("b"));
    auto* order = new HierJobCmd;
    order->addErrorMachine("b", 4);
    hc.data(order);
    MemoryStream out;
    ASSERT_TRUE(hc.route(out) && out.endofrecord(1));
    MemoryStream in(out.bytes());
    long long id = 0;
    int source = 0, destination = 0, flag = 0, fanout = 0, level = -1, count = 0, increment = 0, errors = 0,
        code = 0, type = 0, first_spec = 0;
    long long position = -1;
    string originator, parent, a, b, failed;
    // Reads the items one by one with plain routes instead of the decoder, so a change made alike
    // to both encode and decode still shows. The chain stops at the first item that cannot be
    // read. The increment has to be read although it is not checked, since it lies between the
    // count and the names.
    ASSERT_TRUE(in.route(id) && in.route(source) && in.route(destination) && in.route(flag) &&
                in.route(originator) && in.route(parent) && in.route(fanout) && in.route(level) &&
                in.route(position) && in.route(count) && in.route(increment) && in.route(a) && in.route(b) &&
                in.route(errors) && in.route(failed) && in.route(code) && in.route(type) &&
                in.route(first_spec));
    EXPECT_EQ(id, hc.id());
    // Literal numbers, not the KIND constants, so that renumbering the kinds fails here.
    EXPECT_EQ(source, 2);
    EXPECT_EQ(destination, 4);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(originator.data(), "origin");
    EXPECT_STREQ(parent.data(), "");
    // Fan-out, level and position were never set: a fresh communique stands at the root, level 0
    // and position 0, with a fan-out of 2.
    EXPECT_EQ(fanout, 2);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(b.data(), "b");
    EXPECT_EQ(errors, 1);
    EXPECT_STREQ(failed.data(), "b");
    EXPECT_EQ(code, 4);
    // The type comes before the payload's items, because the decoder must know which class to make
    // before it can read them. Only the first item's number is read after it.
    EXPECT_EQ(type, KZ_HIER_JOB_CMD);
    EXPECT_EQ(first_spec, KZ_HIER_JOB_CMD_STEP_ID);
}

// A start order carries its job; a receiver with the base class reads past a subclass's scale-across
// buffers (opaque bytes, not Elements).
TEST_F(TreeWire, StartOrderCarriesItsJobAndTheBaseReadsPastTheBuffers) {
    Job* job = new Job;
    // The test's own reference; the order takes a second one in setJob. With it the job can still
    // be inspected after the round trip.
    job->get_ref("test");
    job->id("cm.example.12");
    job->name("twelve");
    auto* order = new BufferedStartOrder;
    order->setJob(job);
    order->stepId("cm.example.12.0");
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 1);
    hc.destination(string("node0"));
    hc.data(order);
    HierarchicalCommunique* back = roundTrip(hc);
    ASSERT_NE(back, nullptr);
    auto* got = dynamic_cast<JobStartOrder*>(back->data());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->flag(), 1);
    EXPECT_STREQ(got->stepId().data(), "cm.example.12.0");
    ASSERT_NE(got->job(), nullptr);
    // The receiver must have built a job of its own, not found the sender's. Its count of 1
    // further down is the reference of the received order.
    EXPECT_NE(got->job(), job);
    EXPECT_STREQ(got->job()->id().data(), "cm.example.12");
    EXPECT_STREQ(got->job()->name().data(), "twelve");
    EXPECT_EQ(got->job()->display_ref(), 1);
    back->rel_ref("test");
    // The sender's order still holds the sender's job.
    EXPECT_EQ(job->display_ref(), 2);
    job->rel_ref("test");
}

// A step's network usages reach the execution daemon with the step, in the start order down the tree (103)
// and in the job a direct start (3) carries, both the job's tagged form.
TEST_F(TreeWire, TheStepsNetworkUsagesTravelInTheStartOrder) {
    Job* job = new Job;
    job->get_ref("test");
    job->id("cm.example.14");
    Step* step = Step::_allocFcn();
    step->id("cm.example.14.0");
    // The two ends of the unsigned 64-bit range: the larger one would come back changed if any
    // step narrowed the id to 32 bits.
    const unsigned long long networks[] = {0, 18446744073709551615ULL};
    // The values differ between the two usages, so swapped or repeated entries show: the second
    // has value16 3, flag 1, table class 1023, family 2 and usage value 41. Some come back under
    // other names in the check: value16 as instances(), sharedFlag as usageFlag() and adapter as
    // usageText().
    for (int i = 0; i < 2; ++i) {
        auto* u = new KzNetworkUsage();
        u->networkId(networks[i]);
        u->value16(i + 2);
        u->sharedFlag(i);
        u->tableClass(1023 * i);
        u->adapterFamily(2 * i);
        u->usageValue(40 + i);
        u->adapter(i == 0 ? "first" : "second");
        u->index(i);
        u->requested(1);
        step->addNetworkUsage(u);
    }
    job->addStep(step);
    // Shared by both forms, with form naming the one that failed. A failed ASSERT leaves only this
    // lambda, so the test goes on to its next statement.
    auto check = [](Job* got, const char* form) {
        ASSERT_NE(got, nullptr) << form;
        JobStep::cursor_t c = nullptr;
        Step* s = got->getFirstStep(c);
        ASSERT_NE(s, nullptr) << form;
        ASSERT_EQ(s->networkUsages().size(), 2) << form;
        for (int i = 0; i < 2; ++i) {
            const KzNetworkUsage& u = *s->networkUsages()[i];
            EXPECT_EQ(u.networkId(), i == 0 ? 0ULL : 18446744073709551615ULL) << form;
            EXPECT_EQ(u.instances(), static_cast<unsigned>(i + 2)) << form;
            EXPECT_EQ(u.usageFlag(), i) << form;
            EXPECT_EQ(u.tableClass(), 1023 * i) << form;
            EXPECT_EQ(u.adapterFamily(), 2 * i) << form;
            EXPECT_EQ(u.usageValue(), 40 + i) << form;
            EXPECT_STREQ(u.usageText().data(), i == 0 ? "first" : "second") << form;
            EXPECT_EQ(u.requested(), 1) << form;
        }
    };
    auto* order = new JobStartOrder(1);
    order->setJob(job);
    order->stepId("cm.example.14.0");
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 1);
    hc.destination(string("node0"));
    hc.data(order);
    HierarchicalCommunique* back = roundTrip(hc);
    ASSERT_NE(back, nullptr);
    auto* got = dynamic_cast<JobStartOrder*>(back->data());
    ASSERT_NE(got, nullptr);
    check(got->job(), "tree");
    back->rel_ref("test");

    // The second form: the job alone is routed as an Element, with no communique or order around
    // it.
    MemoryStream out;
    Element* e = job;
    ASSERT_TRUE(out.route(e) && out.endofrecord(1));
    MemoryStream in(out.bytes());
    Element* made = nullptr;
    ASSERT_TRUE(Element::route_decode(in, made));
    Ref<Job> direct(dynamic_cast<Job*>(made), "test");
    // Needed before the check walks the steps of a job decoded on its own; for the job inside the
    // start order the test makes no such call.
    direct->adoptSteps();
    check(direct.get(), "direct");
    job->rel_ref("test");
}

// Absent must stay distinct from zero or empty: a list never set comes back as a null pointer, and
// a value never set as valuePresent() 0.
TEST_F(TreeWire, JobOrderWithoutListOrValueCarriesNeither) {
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 0);
    hc.destination(string("node0"));
    auto* order = new HierJobCmd;
    order->command(53);
    hc.data(order);
    HierarchicalCommunique* back = roundTrip(hc);
    ASSERT_NE(back, nullptr);
    auto* got = dynamic_cast<HierJobCmd*>(back->data());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->command(), 53);
    EXPECT_EQ(got->machineList(), nullptr);
    EXPECT_EQ(got->valuePresent(), 0);
    back->rel_ref("test");
}

// Damaged messages fail the decode: every cut short of the end, a payload type nobody makes, a fan-out of
// 0, a negative error count.
TEST_F(TreeWire, DamagedMessagesFailTheirDecode) {
    HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new TestJobCmd; };
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 0);
    hc.originator("origin");
    hc.destination(string("node0"));
    hc.destination(string("node1"));
    auto* order = new TestJobCmd;
    order->stepId("s");
    order->addErrorMachine("node1", 4);
    hc.data(order);
    std::vector<unsigned char> bytes;
    HierarchicalCommunique* whole = roundTrip(hc, &bytes);
    ASSERT_NE(whole, nullptr);
    whole->rel_ref("test");

    // Strips the record framing, so the offsets below count from the first byte of the communique.
    // decode_body frames each damaged body anew, which makes a cut body a complete but shorter
    // record: the decode has to fail on the contents, not on a broken record.
    std::vector<unsigned char> body = MemoryStream::payload(bytes);
    auto decode_body = [](std::vector<unsigned char> b) {
        MemoryStream out;
        if (!b.empty()) {
            out.route_bytes(b.data(), static_cast<unsigned int>(b.size()));
        }
        out.endofrecord(1);
        MemoryStream in(out.bytes());
        HierarchicalCommunique* got = HierarchicalCommunique::decode(in, "test");
        if (got != nullptr) {
            got->rel_ref("test");
        }
        return got != nullptr;
    };
    // The control: the same bytes, unframed and framed again, still decode, so the failures below
    // come from the damage alone.
    ASSERT_TRUE(decode_body(body));
    // Steps of 4 because the items are padded to that size: "origin" takes 4 bytes of length and 6
    // of text, padded to 12 in all. The loop starts with an empty record and never reaches the
    // whole body.
    for (size_t cut = 0; cut < body.size(); cut += 4) {
        EXPECT_FALSE(decode_body(std::vector<unsigned char>(body.begin(), body.begin() + cut)))
            << "cut at " << cut;
    }
    // Offsets: id 0-7, kinds and flag 8-19, originator "origin" 20-31, parent "" 32-35, fan-out 36.
    auto set_int = [](std::vector<unsigned char> b, size_t at, int v) {
        // Writes the integer most significant byte first, as the wire has it: 9999 becomes 00 00
        // 27 0f and -1 becomes ff ff ff ff. The vector is passed by value, so body stays whole and
        // each damage is tried alone.
        unsigned u = static_cast<unsigned>(v);
        for (int k = 0; k < 4; ++k) {
            b[at + k] = static_cast<unsigned char>(u >> (24 - 8 * k));
        }
        return b;
    };
    EXPECT_FALSE(decode_body(set_int(body, 36, 0)));
    // After fan-out, level, position (36-51) come the list (count 52, increment 56, "node0" 60-71,
    // "node1" 72-83), then the error count at 84.
    EXPECT_FALSE(decode_body(set_int(body, 84, -1)));
    // The payload type follows the one error entry ("node1" 88-99, code 100-103).
    EXPECT_FALSE(decode_body(set_int(body, 104, 9999)));
    // Taken just before the decode, because the sender's order and the earlier decodes have
    // already raised the counter. A whole message must make exactly one payload.
    int before = TestJobCmd::made;
    EXPECT_TRUE(decode_body(body));
    EXPECT_EQ(TestJobCmd::made, before + 1);
}

TEST(TreeErrors, ErrorTextsNameEachBit) {
    struct Case {
        int code;
        const char* text;
    };
    // Known bits are named in turn and joined by a semicolon: 0x24 is 0x4 and 0x20. With the
    // delivery bit the low bits are a result, so in 0x1008 the 8 is printed as a number and not
    // read as a flag. A code with no known bit, 0 included, falls back to its decimal value, as
    // 0x80 does with 128.
    const Case cases[] = {
        {0x4, "the node could not be reached"},
        {0x20, "the node did not acknowledge the message"},
        {0x40, "the node refused the message"},
        {0x1008, "the delivery failed on the node (result 8)"},
        {0x1000, "the delivery failed on the node (result 0)"},
        {0x24, "the node could not be reached; the node did not acknowledge the message"},
        {0x80, "error 128"},
        {0, "error 0"},
    };
    for (const Case& c : cases) {
        string text;
        EXPECT_STREQ(HierarchicalData::hicErrorString(c.code, text).data(), c.text) << c.code;
    }
}

}  // namespace

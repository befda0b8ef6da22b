/*
 * Checks the cluster and multicluster objects on the wire and in memory. The round trip tests
 * build the expected bytes by hand, in the slow form with tagged items and in the fast form with
 * bare values, compare them with what the objects encode, then decode them whole and cut short.
 * Other tests follow the flag bits with their change marks and lock traces, the multicluster
 * object a cluster holds, and the table that received lists resolve their members in. Reference
 * counts are asserted along the way, so a get or release added to a test changes the numbers
 * expected after it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzClusterAttribute.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/model/ReturnData.h"
#include "machine_test_util.h"
#include "record_round_trip.h"

using namespace machine_test;

namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ClusterTest : public MachineFamilyTest {};

// Sets the fields that the round trip and the answer test both expect. The two flags together are
// the 10 that appears in the hand-built bytes.
void fill(KzMCluster& m) {
    m.set_centralManager("cm.west");
    m.set_ssl(1);
    m.set_sslPort(9607);
    m.inboundSchedds().insert(string("in1.east"));
    m.inboundSchedds().insert(string("in2.east"));
    m.outboundSchedds().insert(string("out1.east"));
    m.set_flags(KzMCluster::MC_SCALE_ACROSS_MEMBER | KzMCluster::MC_CM_CONTACTED, 1);
}

// Copies in index order, so the comparisons made with it check the order of the names as well as
// the names.
std::vector<string> texts(Vector<string>& v) {
    std::vector<string> out;
    for (int k = 0; k < v.size(); ++k) {
        out.push_back(v[k]);
    }
    return out;
}

// A local multicluster object that records the contacts it is asked for.
struct RecordingMCluster : KzMCluster {
    using KzMCluster::KzMCluster;
    // Keeps the bare pointer, takes no reference and does not call the base, so no contact is
    // attempted and the remote object must outlive the list.
    void requestRemoteCMContact(KzMCluster* remote) override { asked.push_back(remote); }
    std::vector<KzMCluster*> asked;
};

}  // namespace

TEST_F(ClusterTest, MClusterRoundTripsWithEveryField) {
    KzMCluster sent("west");
    fill(sent);
    Wire slow;
    // The slow form is the stanza type, then pairs of a field number and a tagged value, closed by
    // KZ_SPEC_END.
    slow.i(KZ_MULTICLUSTER_STANZA);
    slow.i(KZ_MCLUSTER_NAME).string_element("west").i(KZ_MCLUSTER_CENTRAL_MANAGER).string_element("cm.west");
    slow.i(KZ_MCLUSTER_SSL).int_element(1).i(KZ_MCLUSTER_SSL_PORT).int_element(9607);
    // An array gives its length after the KZ_ARRAY tag, here 2, and its strings follow as plain
    // strings without a tag each.
    slow.i(KZ_MCLUSTER_INBOUND_SCHEDDS).i(KZ_ARRAY).i(2).i(5).s("in1.east").s("in2.east");
    slow.i(KZ_MCLUSTER_OUTBOUND_SCHEDDS).i(KZ_ARRAY).i(1).i(5).s("out1.east");
    slow.i(KZ_MCLUSTER_FLAGS).int_element(10).i(KZ_SPEC_END);
    // The same values in the same order, but with no field numbers, tags or end mark. The reader
    // can tell the fields apart by position alone, so a field added or moved in routeFastPath
    // changes this format.
    Wire fast;
    fast.s("west")
        .s("cm.west")
        .i(1)
        .i(9607)
        .i(2)
        .i(5)
        .s("in1.east")
        .s("in2.east")
        .i(1)
        .i(5)
        .s("out1.east")
        .i(10);
    EXPECT_EQ(payload_of([&](KzStream& s) { return sent.route(s); }), slow.b);
    EXPECT_EQ(payload_of([&](KzStream& s) { return sent.routeFastPath(s); }), fast.b);

    for (bool is_fast : {false, true}) {
        SCOPED_TRACE(is_fast ? "fast" : "slow");
        const Bytes& full = is_fast ? fast.b : slow.b;
        MemoryStream s;
        load(s, full, full.size());
        // The slow decoder makes the object and stores it here, because the pointer starts null.
        // The fast one fills direct and leaves this null.
        Element* made = nullptr;
        KzMCluster direct;
        ASSERT_TRUE(is_fast ? direct.routeFastPath(s) : Element::route_decode(s, made));
        KzMCluster* got = is_fast ? &direct : dynamic_cast<KzMCluster*>(made);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->name(), "west");
        EXPECT_EQ(got->centralManager(), "cm.west");
        EXPECT_EQ(got->ssl(), 1);
        EXPECT_EQ(got->sslPort(), 9607);
        EXPECT_EQ(texts(got->inboundSchedds()), (std::vector<string>{"in1.east", "in2.east"}));
        EXPECT_EQ(texts(got->outboundSchedds()), (std::vector<string>{"out1.east"}));
        EXPECT_EQ(got->flags(), 10);
        // Must wait until the checks through got are done, since in the slow pass got points to
        // this object. In the fast pass it is null and the delete does nothing.
        delete made;
        // The cut stays below the full size, so each of these records is incomplete and must
        // answer 0, whichever field the data ends in.
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            MemoryStream t;
            load(t, full, cut);
            Element* broken = nullptr;
            KzMCluster target;
            EXPECT_EQ(is_fast ? target.routeFastPath(t) : Element::route_decode(t, broken), 0) << cut;
        }
    }
}

TEST_F(ClusterTest, SetClusterUpAnswersWhetherTheBitChanged) {
    struct Case {
        bool up_before;
        int up;
        int answer;
        bool up_after;
    } cases[] = {
        {false, 1, 1, true},
        {true, 1, 0, true},
        {true, 0, 1, false},
        {false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "up before " << c.up_before << ", set " << c.up);
        KzMCluster m("east");
        // The member bit is set in each case to show that set_cluster_up leaves the other bits
        // alone.
        m.set_flags(KzMCluster::MC_SCALE_ACROSS_MEMBER | (c.up_before ? KzMCluster::MC_CLUSTER_UP : 0), 1);
        // Setting the flags above may leave its own mark. Without this reset the checks below
        // could not tell that set_cluster_up made the mark.
        m.clear_changebits();
        // The answer tells whether the bit moved, not its new state: setting 1 on a cluster
        // already up gives 0, and so does setting 0 on one already down.
        EXPECT_EQ(m.set_cluster_up(c.up), c.answer);
        EXPECT_EQ(m.flagIsSet(KzMCluster::MC_CLUSTER_UP), c.up_after ? 1 : 0);
        EXPECT_EQ(m.flagIsSet(KzMCluster::MC_SCALE_ACROSS_MEMBER), 1);
        // The flags are marked changed, changed or not.
        EXPECT_TRUE(m.changebits().is_marked(KZ_MCLUSTER_FLAGS));
        EXPECT_EQ(m.changebits().bits().count(), 1);
        // is_marked takes the field number itself, while the bit set is indexed from the first
        // multicluster field, hence the subtraction.
        EXPECT_TRUE(m.changebits().bits().test(KZ_MCLUSTER_FLAGS - KZ_MCLUSTER_FIRST_SPEC));
    }
}

TEST_F(ClusterTest, FlagLocksAreTraced) {
    KzMCluster m("east");
    // Opened after the object is made, so the counts below include just the calls that follow.
    LogCapture log(D_LOCKING);
    m.set_cluster_up(1);
    // One matching bit is enough: of the two asked for, up is set and main is not, and the answer
    // is 1.
    EXPECT_EQ(m.flagIsSet(KzMCluster::MC_CLUSTER_UP | KzMCluster::MC_SCALE_ACROSS_MAIN), 1);
    EXPECT_EQ(m.flagIsSet(KzMCluster::MC_SCALE_ACROSS_MAIN), 0);
    EXPECT_TRUE(
        log.contains("LOCK: (bool_t KzMCluster::set_cluster_up(Boolean)) Attempting to lock cluster_cm_lock "
                     "for write.  Current state is Unlocked, 0 shared locks\n"));
    EXPECT_TRUE(
        log.contains("bool_t KzMCluster::set_cluster_up(Boolean) : Got cluster_cm_lock write lock.  state = "
                     "Locked Exclusive"));
    // The two flagIsSet calls must each log one attempt, one grant and one release. set_cluster_up
    // logs under its own name and does not add to these counts.
    EXPECT_EQ(
        log.count("LOCK: (Boolean KzMCluster::flagIsSet(int)) Attempting to lock cluster_cm_lock for read."),
        2);
    EXPECT_EQ(log.count("Boolean KzMCluster::flagIsSet(int) : Got cluster_cm_lock read lock."), 2);
    EXPECT_EQ(log.count("LOCK: (Boolean KzMCluster::flagIsSet(int)) Releasing lock on cluster_cm_lock."), 2);
}

TEST_F(ClusterTest, ScaleAcrossRolesOfTheLocalCluster) {
    struct Case {
        const char* name;
        int multicluster;
        bool has_mcluster;
        int flags;
        int main;
        int local;
    } cases[] = {
        {"not in a multicluster", 0, true, 1, 0, 0}, {"no multicluster object", 1, false, 0, 0, 0},
        {"main cluster", 1, true, 1, 1, 0},          {"member cluster", 1, true, 2, 0, 1},
        {"main and member", 1, true, 3, 1, 0},       {"neither", 1, true, 4, 0, 0},
    };
    // With flags 3 the main role wins: isScaleAcrossMain gives 1 and isScaleAcrossLocal gives 0.
    // With multicluster 0 both give 0 although the main bit is set in the object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KzCluster cluster("east");
        cluster.set_multicluster(c.multicluster);
        KzMCluster* m = new KzMCluster("east");
        // The test's own reference keeps the object alive in the case where the cluster is never
        // given it, and lets the count be read after the calls.
        m->get_ref("test");
        m->set_flags(c.flags, 1);
        if (c.has_mcluster) {
            cluster.setMCluster(m);
        }
        // Taken after setMCluster, so it is 2 where the cluster holds the object and 1 where it
        // does not.
        int refs = m->display_ref();
        EXPECT_EQ(cluster.isScaleAcrossMain(), c.main);
        EXPECT_EQ(cluster.isScaleAcrossLocal(), c.local);
        // The reference getMCluster gave is released again.
        EXPECT_EQ(m->display_ref(), refs);
        m->rel_ref("test");
    }
}

TEST_F(ClusterTest, RemoteContactGoesToTheLocalMultiCluster) {
    KzCluster cluster("east");
    KzMCluster remote("west");
    cluster.requestRemoteCMContact(&remote);  // no multicluster object: nothing
    auto* local = new RecordingMCluster(string("east"));
    cluster.setMCluster(local);
    // A new object starts without a reference, so this 1 is the one the cluster took in
    // setMCluster.
    EXPECT_EQ(local->display_ref(), 1);
    {
        LogCapture log(D_LOCKING);
        cluster.requestRemoteCMContact(&remote);
        EXPECT_TRUE(
            log.contains("LOCK: (void KzCluster::requestRemoteCMContact(KzMCluster*)) Attempting to lock "
                         "void KzCluster::requestRemoteCMContact(KzMCluster*) for read."));
    }
    // A single entry: the call made before the cluster had a multicluster object was dropped, not
    // kept for later.
    EXPECT_EQ(local->asked, std::vector<KzMCluster*>{&remote});
    KzMCluster* got = cluster.getMCluster();
    EXPECT_EQ(got, local);
    // getMCluster adds a reference for its caller, who has to release it: the cluster's 1 has
    // become 2.
    EXPECT_EQ(local->display_ref(), 2);
    // Leaves the cluster's reference as the last one, so local must not be used once
    // setMCluster(nullptr) below has released it.
    got->rel_ref("test");
    // Replacing the multicluster object releases the one held before; the cluster's destructor the last.
    cluster.setMCluster(nullptr);
    EXPECT_EQ(cluster.getMCluster(), nullptr);
}

TEST_F(ClusterTest, ClusterRoundTrips) {
    KzCluster sent("east");
    sent.set_multicluster(1);
    sent.set_centralManager("cm1.east");
    Wire slow;
    slow.i(KZ_CLUSTER_STANZA)
        .i(KZ_CLUSTER_NAME)
        .string_element("east")
        .i(KZ_CLUSTER_MULTICLUSTER)
        .int_element(1);
    slow.i(KZ_CLUSTER_CENTRAL_MANAGER).string_element("cm1.east").i(KZ_SPEC_END);
    Wire fast;
    fast.s("east").i(1).s("cm1.east");
    EXPECT_EQ(payload_of([&](KzStream& s) { return sent.route(s); }), slow.b);
    EXPECT_EQ(payload_of([&](KzStream& s) { return sent.routeFastPath(s); }), fast.b);
    for (bool is_fast : {false, true}) {
        const Bytes& full = is_fast ? fast.b : slow.b;
        // This loop runs up to the full size, so it covers both outcomes: the last pass must
        // succeed and the shorter ones must fail, even the slow record that lacks nothing but its
        // end mark.
        for (size_t cut = 0; cut <= full.size(); cut += 4) {
            MemoryStream s;
            load(s, full, cut);
            Element* made = nullptr;
            KzCluster direct;
            int ok = is_fast ? direct.routeFastPath(s) : Element::route_decode(s, made);
            EXPECT_EQ(ok, cut == full.size() ? 1 : 0) << cut;
            if (ok) {
                KzCluster* got = is_fast ? &direct : dynamic_cast<KzCluster*>(made);
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->name(), "east");
                EXPECT_EQ(got->multicluster(), 1);
                EXPECT_EQ(got->centralManager(), "cm1.east");
            }
            // Runs in failed passes too, so whatever a cut-off decoding left in made is freed; a
            // null pointer is harmless here.
            delete made;
        }
    }
}

TEST_F(ClusterTest, MClusterTableAndLocatingLists) {
    // The second argument allows the table to make a missing entry. The same name then gives the
    // same object again.
    KzMCluster* west = KzMCluster::find_mcluster("west", 1);
    ASSERT_NE(west, nullptr);
    EXPECT_EQ(KzMCluster::find_mcluster("west", 1), west);
    // One reference belongs to the table and one to each of the two lookups. The two releases that
    // follow bring the count back to the table's 1.
    EXPECT_EQ(west->display_ref(), 3);
    west->rel_ref("test");
    west->rel_ref("test");
    EXPECT_EQ(KzMCluster::find_mcluster("north", 0), nullptr);
    EXPECT_EQ(KzMCluster::find_mcluster("", 1), nullptr);
    // The lookups that answered null have not added entries, so west is still alone in the table.
    EXPECT_EQ(KzMCluster::table_size(), 1);
    // Entries are found by a string key; an integer key finds nothing.
    IntegerElement number(1);
    EXPECT_EQ(KzMCluster::locate(number), nullptr);

    // A received list of members resolves to the table's objects.
    ContextList<KzMCluster> sender;
    sender.ownsElements = 0;
    // A separate object that shares just the name with the table's entry, so a receiver that ends
    // up with west must have looked it up by key.
    KzMCluster* sent = new KzMCluster("west");
    sent->set_centralManager("cm.west");
    sent->set_flags(KzMCluster::MC_CLUSTER_UP, 1);
    UiLink<KzMCluster>* cursor = nullptr;
    sender.insert_last(sent, cursor);
    for (bool fast : {false, true}) {
        Bytes bytes =
            payload_of([&](KzStream& s) { return fast ? sender.routeFastPath(s) : sender.route(s); });
        ContextList<KzMCluster> receiver;
        MemoryStream s;
        load(s, bytes, bytes.size());
        // Pointing the target at the list makes the decoder fill it instead of making a new one.
        Element* target = &receiver;
        ASSERT_TRUE(fast ? receiver.routeFastPath(s) : Element::route_decode(s, target));
        UiLink<KzMCluster>* walk = nullptr;
        EXPECT_EQ(receiver.next(walk), west);
        // The table's reference plus the one held by the receiving list.
        EXPECT_EQ(west->display_ref(), 2);
        // The test never sets this on west itself: the received fields were written into the
        // table's object, where other holders of it see them too.
        EXPECT_EQ(west->centralManager(), "cm.west");
        EXPECT_EQ(west->flagIsSet(KzMCluster::MC_CLUSTER_UP), 1);
    }
    // Each receiver gave its reference back when it went out of scope at the end of its pass.
    EXPECT_EQ(west->display_ref(), 1);
    KzMCluster::clear_table();
    EXPECT_EQ(KzMCluster::table_size(), 0);
}

TEST_F(ClusterTest, ClusterAttributeDefaultsAndTraces) {
    auto* attribute = new KzClusterAttribute();
    EXPECT_EQ(attribute->sub_type(), 76);
    EXPECT_STREQ(attribute->type_name(), "KzClusterAttribute");
    Element* key = attribute->key();
    int value = -1;
    EXPECT_EQ(key->type(), KZ_INTEGER);
    EXPECT_TRUE(key->to_int(value));
    EXPECT_EQ(value, 0);
    // The attribute does not even match the key it has just produced, so a list cannot find an
    // existing one by key.
    EXPECT_EQ(attribute->matches(key), 0);
    key->deallocate();
    EXPECT_EQ(attribute->enableRoute(), 1);
    {
        LogCapture log(D_REFCOUNT);  // one category is not enough
        // Not logged, but it takes the count from 0 to 1, and the first message expected below
        // depends on that.
        attribute->get_ref("x");
        EXPECT_EQ(log.count("REF(KZCLUSTERATTRIBUTE)"), 0);
    }
    LogCapture log(D_REFCOUNT | D_SCALEACROSS);
    // A null label is allowed and printed as NULL. From here the count goes 1 to 2, then 1, then
    // 0.
    attribute->get_ref(nullptr);
    attribute->rel_ref("x");
    attribute->rel_ref("last");  // deletes it
    std::vector<std::string> got;
    for (const auto& m : log.messages()) {
        got.push_back(m.text);
    }
    // The whole list is compared, so an extra message in either category would fail the test as
    // well.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "+REF(KZCLUSTERATTRIBUTE): count incremented to 2, label NULL.\n",
                       "-REF(KZCLUSTERATTRIBUTE): count decremented to 1, label x.\n",
                       "-REF(KZCLUSTERATTRIBUTE): count decremented to 0, label last.\n",
                   }));
}

TEST_F(ClusterTest, ClusterAttributesTravelBareAndNeverMatch) {
    KzClusterAttribute one;
    // With no fields to send, the slow form is just the type number and the end mark, and the fast
    // form has no bytes at all.
    EXPECT_EQ(payload_of([&](KzStream& s) { return one.route(s); }), Wire().i(76).i(KZ_SPEC_END).b);
    EXPECT_TRUE(payload_of([&](KzStream& s) { return one.routeFastPath(s); }).empty());

    ContextList<KzClusterAttribute> sender;
    UiLink<KzClusterAttribute>* cursor = nullptr;
    sender.insert_last(new KzClusterAttribute(), cursor);
    sender.insert_last(new KzClusterAttribute(), cursor);
    for (int mode : {1, 2}) {
        for (bool fast : {false, true}) {
            // The mode is given to the sending side alone. The receiver is a plain list, so it has
            // to learn from the bytes whether it may add.
            Bytes bytes = payload_of(
                [&](KzStream& s) { return fast ? sender.routeFastPath(s) : sender.route(s); }, mode);
            ContextList<KzClusterAttribute> receiver;
            UiLink<KzClusterAttribute>* rc = nullptr;
            // One attribute is there before decoding: with the two received, update and add ends
            // at 1 + 2 = 3, while update only stays at 1 and must still read the record to its end
            // without failing.
            receiver.insert_last(new KzClusterAttribute(), rc);
            MemoryStream s;
            load(s, bytes, bytes.size());
            Element* target = &receiver;
            ASSERT_TRUE(fast ? receiver.routeFastPath(s) : Element::route_decode(s, target));
            // Update and add appends every attribute; update only keeps none of them.
            EXPECT_EQ(receiver.count(), mode == 1 ? 3 : 1) << "mode " << mode << (fast ? " fast" : " slow");
        }
    }
}

// Another cluster's multicluster answer keeps its records in order, each with its fields, and the version
// line through the tagged wire; the give-up (no records) travels with its result and texts.
TEST_F(ClusterTest, AMultiClusterAnswerCarriesItsRecords) {
    register_job_allocators();
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        QMclusterReturnData d;
        d.rc = n == 0 ? -9 : 0;
        d.cmd = 141;
        d.type = 1;
        d.messages = n == 0 ? "gave up\n" : "";
        d.version = n == 0 ? "" : "0.1  kelda  Dec 28 2026  RHEL  5.0  210\n";
        for (int i = 0; i < n; ++i) {
            auto* m = new KzMCluster(i == 0 ? "east" : "west");
            // Both records get the same fields, so the name alone tells them apart and shows that
            // their order was kept.
            fill(*m);
            d.addCluster(m);
        }
        Ref<QMclusterReturnData> got(record_round_trip(d), "test");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rc, d.rc);
        EXPECT_EQ(got->cmd, 141);
        EXPECT_STREQ(got->messages.data(), d.messages.data());
        EXPECT_STREQ(got->version.data(), d.version.data());
        // Stops the test on a wrong count, because the loop below dereferences what next() gives
        // without a null check.
        ASSERT_EQ(got->clusters.count(), n);
        // A null cursor starts before the first record, and each next() moves it on by one.
        ContextList<KzMCluster>::cursor_t cursor = nullptr;
        for (int i = 0; i < n; ++i) {
            KzMCluster* m = got->clusters.next(cursor);
            EXPECT_STREQ(m->name().data(), i == 0 ? "east" : "west");
            EXPECT_STREQ(m->centralManager().data(), "cm.west");
            EXPECT_EQ(texts(m->inboundSchedds()), (std::vector<string>{"in1.east", "in2.east"}));
            EXPECT_EQ(m->flagIsSet(KzMCluster::MC_SCALE_ACROSS_MEMBER), 1);
        }
    }
}

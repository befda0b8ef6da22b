// The command parameter records through a memory stream, kzrctl's keywords, and the job identifiers of the
// commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/HostNames.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/ProcId.h"
#include "kzrapi/model/tests/record_round_trip.h"

namespace {

// Registers the parameter allocators before anything is read, because record_round_trip decodes
// into a null Element pointer and the decoder must build the object itself from the type it finds.
// The copy shares nothing with the argument and belongs to the caller, who deletes it. It is null
// after a failed cast, so each test asserts the pointer before using it.
template <class T>
T* round_trip(T& e) {
    register_parms_allocators();
    return record_round_trip(e);
}

TEST(CmdParms, ControlAndQueryParametersTravelWhole) {
    CtlParms ctl;
    ctl.userName("alice");
    ctl.uid(1000);
    ctl.cmdCode(71);
    ctl.controlCode(CtlParms::CTL_CAPTURE);
    ctl.words().insert(string("nightly"));
    CtlParms* c = round_trip(ctl);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->userName().data(), "alice");
    EXPECT_EQ(c->uid(), 1000);
    EXPECT_EQ(c->cmdCode(), 71);
    EXPECT_EQ(c->controlCode(), CtlParms::CTL_CAPTURE);
    ASSERT_EQ(c->words().size(), 1);
    EXPECT_STREQ(c->words()[0].data(), "nightly");
    delete c;

    QueryParms q;
    q.flags(QueryParms::Q_ALL);
    q.list(QueryParms::L_HOSTS).insert(string("node1"));
    // Only slot 2 is filled. The copy must give 7 there and -1 for slot 0, so a slot that was
    // never set can still be told from one that was.
    q.value(2, 7);
    q.attributes().insert(25001);
    QueryParms* r = round_trip(q);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags(), QueryParms::Q_ALL);
    ASSERT_EQ(r->list(QueryParms::L_HOSTS).size(), 1);
    EXPECT_STREQ(r->list(QueryParms::L_HOSTS)[0].data(), "node1");
    EXPECT_EQ(r->value(0), -1);
    EXPECT_EQ(r->value(2), 7);
    ASSERT_EQ(r->attributes().size(), 1);
    EXPECT_EQ(r->attributes()[0], 25001);
    delete r;
}

TEST(CmdParms, KzrctlKeywordsGiveTheirControlCodes) {
    struct Case {
        std::vector<std::string> words;
        // 0 for an accepted command line, -1 for an unknown keyword or a second word that does not
        // fit, -2 for capture without its argument. Keywords are matched with their case, so
        // "Stop" gives -1.
        int result;
        // Compared only when result is 0; the -1 in the refused rows is a filler.
        int code;
        // The single word expected in words(), or null when the list must be empty. The second
        // word can also change the code: "drain" gives CTL_DRAIN with no words, "drain jobmgr"
        // gives CTL_DRAIN_SCHEDD and keeps "jobmgr".
        const char* word;
    } cases[] = {
        {{"start"}, 0, CtlParms::CTL_START, nullptr},
        {{"stop"}, 0, CtlParms::CTL_STOP, nullptr},
        {{"recycle"}, 0, CtlParms::CTL_RECYCLE, nullptr},
        {{"reconfig"}, 0, CtlParms::CTL_RECONFIG, nullptr},
        {{"version"}, 0, CtlParms::CTL_VERSION, nullptr},
        {{"ckconfig"}, 0, CtlParms::CTL_CKCONFIG, nullptr},
        {{"rmshm"}, 0, CtlParms::CTL_RMSHM, nullptr},
        {{"dumplogs"}, 0, CtlParms::CTL_DUMPLOGS, nullptr},
        {{"drain"}, 0, CtlParms::CTL_DRAIN, nullptr},
        {{"drain", "jobmgr"}, 0, CtlParms::CTL_DRAIN_SCHEDD, "jobmgr"},
        {{"resume", "jobmgr"}, 0, CtlParms::CTL_RESUME_SCHEDD, "jobmgr"},
        {{"capture", "ev1"}, 0, CtlParms::CTL_CAPTURE, "ev1"},
        {{"capture"}, -2, -1, nullptr},
        {{"drain", "startd"}, -1, -1, nullptr},
        {{"stop", "now"}, -1, -1, nullptr},
        {{"Stop"}, -1, -1, nullptr},
        {{"halt"}, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        // Built like main's argument list, with the program name first, so "drain jobmgr" is
        // passed with a count of 3. No null pointer closes the list, which leaves the count as its
        // only bound. The pointers lead into the row's strings and a literal, so the parser must
        // not write through them.
        std::vector<char*> argv = {const_cast<char*>("kzrctl")};
        for (const std::string& w : c.words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        // A new object for each row, so that words stored by an earlier row cannot be counted in
        // this one.
        CtlParms p;
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(p.setResmgrCtlParms(static_cast<int>(argv.size()), argv.data(), 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p.controlCode(), c.code);
            EXPECT_EQ(p.words().size(), c.word != nullptr ? 1 : 0);
            if (c.word != nullptr) {
                EXPECT_STREQ(p.words()[0].data(), c.word);
            }
        }
    }
}

TEST(ProcId, IdentifiersAndTheirRefusals) {
    // Zero-filled, and gethostname is given one byte less than the array holds, so the name stays
    // terminated even if the system cuts a long one off without a terminator.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    struct Case {
        const char* word;
        // A job number must be above 0: "node1.0" is refused, although step 0 in "node1.5.0" is
        // valid. The numbers are taken from the end, so "10.0.0.1.5.0" is job 5, step 0 on host
        // 10.0.0.1.
        int job;
        // -1 when the identifier names the whole job, as in "node1.5".
        int step;
        const char* host;  // null: refused; "": this host
    } cases[] = {
        {"node1.5.0", 5, 0, "node1"},
        {"node1.5", 5, -1, "node1"},
        {"node1.example.com.12.3", 12, 3, "node1.example.com"},
        {"7", 7, -1, ""},
        {"7.2", 7, 2, ""},
        {"10.0.0.1.5.0", 5, 0, "10.0.0.1"},
        {"node1", 0, 0, nullptr},
        {"node1.0", 0, 0, nullptr},
        {"node1..5", 0, 0, nullptr},
        {".5", 0, 0, nullptr},
        {"node1.99999999999", 0, 0, nullptr},
        {"-x", 0, 0, nullptr},
        {"", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string word = c.word;
        PROC_ID* id = ConvertToProcId(word.data());
        // A refusal gives no object, so the row ends here, ahead of the field checks and the two
        // frees.
        if (c.host == nullptr) {
            EXPECT_EQ(id, nullptr);
            continue;
        }
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id->job_number, c.job);
        EXPECT_EQ(id->step_number, c.step);
        EXPECT_STREQ(id->host, c.host[0] != '\0' ? c.host : host);
        // The structure and its host string are separate C allocations owned by the caller. The
        // host goes first because its pointer is read from the structure.
        std::free(id->host);
        std::free(id);
    }
}

TEST(HostNames, ComparisonFormAndSafeNames) {
    string a("Node1.Example.COM.");
    // Changes the string in place: letters become lower case and the closing dot is dropped, so
    // two spellings of one host compare equal.
    adjustHostName(a);
    EXPECT_STREQ(a.data(), "node1.example.com");
    EXPECT_TRUE(validHostName("node-1.example_2"));
    // Refused are the empty name, a leading hyphen or dot, blanks and shell characters. A hyphen
    // or underscore further in is allowed, as "node-1.example_2" shows.
    for (const char* bad : {"", "-oProxyCommand=x", "a b", "a;b", "$(x)", ".a"}) {
        EXPECT_FALSE(validHostName(bad)) << bad;
    }
    // The .invalid domain is reserved and holds no real hosts, so no full name can be found; the
    // string must then stay as it was.
    string unknown("no-such-host.invalid");
    formFullHostname(unknown);
    EXPECT_STREQ(unknown.data(), "no-such-host.invalid");
}

TEST(CmdParms, ModificationParametersKeepTheirChangesInOrderWithTheirValueKinds) {
    KzModifyParms m;
    m.stepIds().insert(string("node1.4.0"));
    m.stepIds().insert(string("node1.4.1"));
    // 3 | 0x10000 is 65539, which needs more than 16 bits, so a kind narrowed on its way would
    // come back as 3.
    m.addInt64(3 | 0x10000, 5);
    m.addText(4, "large");
    m.addInt(20, 1800000000);
    KzModifyParms* r = round_trip(m);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->stepIds().size(), 2);
    EXPECT_STREQ(r->stepIds()[1].data(), "node1.4.1");
    ASSERT_EQ(r->changes(), 3);
    EXPECT_EQ(r->kind(0), 3 | 0x10000);
    EXPECT_EQ(r->value(0).type, KZ_INTEGER64);
    EXPECT_EQ(r->value(0).number, 5);
    EXPECT_EQ(r->value(1).type, KZ_STRING);
    EXPECT_STREQ(r->value(1).text.data(), "large");
    EXPECT_EQ(r->value(2).type, KZ_INTEGER);
    EXPECT_EQ(r->value(2).number, 1800000000);
    // Index 3 is one past the last of the three changes. It gives an empty value of type
    // KZ_NULL_TYPE instead of failing.
    EXPECT_EQ(r->value(3).type, KZ_NULL_TYPE);
    delete r;
}

TEST(CmdParms, ResourceTextsAndDimensionsParse) {
    struct Case {
        const char* text;
        // -1 as soon as one entry is malformed; the lists are filled even then, with a count of 0
        // for each malformed entry.
        int result;
        std::vector<std::string> names;
        std::vector<long long> counts;
        std::vector<int> malformed;
        // Set on the earlier of two entries with the same name, compared without case.
        // "ConsumableCpus(2) consumablecpus(3)" gives 1 and 0, and both entries stay in the lists.
        std::vector<int> repeated;
    };
    const Case cases[] = {
        {"", 0, {}, {}, {}, {}},
        {"  ConsumableCpus(2)   ConsumableMemory( 512 ) ",
         0,
         {"ConsumableCpus", "ConsumableMemory"},
         {2, 512},
         {0, 0},
         {0, 0}},
        {"ConsumableCpus(2) consumablecpus(3)",
         0,
         {"ConsumableCpus", "consumablecpus"},
         {2, 3},
         {0, 0},
         {1, 0}},
        // An unclosed entry runs to the end of the text.
        {"Cpus(-1) Mem(x) Gpu Disk( 2",
         -1,
         {"Cpus", "Mem", "Gpu", "Disk"},
         {0, 0, 0, 0},
         {1, 1, 1, 1},
         {0, 0, 0, 0}},
        {"(4)", -1, {"(4)"}, {0}, {1}, {0}},
    };
    for (const Case& c : cases) {
        Vector<string> names;
        Vector<long long> counts;
        Vector<int> malformed;
        Vector<int> repeated;
        EXPECT_EQ(ParseConsumableResourceNameCount(string(c.text), 1, names, counts, malformed, repeated),
                  c.result)
            << c.text;
        std::vector<std::string> got;
        for (int i = 0; i < names.size(); ++i) {
            got.push_back(names[i].data());
        }
        EXPECT_EQ(got, c.names) << c.text;
        // The lists run in parallel, one place per entry. The size is asserted first because the
        // loop uses the same index for all of them.
        ASSERT_EQ(static_cast<size_t>(counts.size()), c.counts.size()) << c.text;
        for (int i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i], c.counts[static_cast<size_t>(i)]) << c.text;
            EXPECT_EQ(malformed[i], c.malformed[static_cast<size_t>(i)]) << c.text;
            EXPECT_EQ(repeated[i], c.repeated[static_cast<size_t>(i)]) << c.text;
        }
    }
    // A negative count is allowed when whole counts are not asked for.
    Vector<string> names;
    Vector<long long> counts;
    Vector<int> malformed;
    Vector<int> repeated;
    EXPECT_EQ(ParseConsumableResourceNameCount(string("Offset(-3)"), 0, names, counts, malformed, repeated),
              0);
    EXPECT_EQ(counts[0], -3);

    Size3D d;
    EXPECT_EQ(parseDimension(string("2x4X 8"), d), 0);
    // Packs the three sizes into one number, 2 * 100 + 4 * 10 + 8 = 248, so swapped dimensions
    // would show as well as wrong ones.
    EXPECT_EQ(d.x * 100 + d.y * 10 + d.z, 248);
    for (const char* bad : {"", "2x4", "2x4x8x1", "2x-4x8", "axbxc", "2x4x99999999999"}) {
        Size3D keep;
        // A marker for the refusals: "2x4" has a valid first size, and storing it before the whole
        // text was checked would turn the 7 into 2.
        keep.x = 7;
        EXPECT_EQ(parseDimension(string(bad), keep), -1) << bad;
        EXPECT_EQ(keep.x, 7) << bad;
    }
}

}  // namespace

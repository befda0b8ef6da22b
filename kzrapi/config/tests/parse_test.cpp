/*
 * Feeds configuration texts to KzConfigParser and checks what lands in the KzStanzaSet, or which
 * faults are reported when the text is bad. Short texts go through Parsed, which parses in its
 * constructor; file handling is tried with real files in a temporary directory, and the large
 * example is taken from the documentation. Values are read back through the stanzas' getters, so
 * inheritance, built-in defaults and $(...) expansion are tested together with the parsing. The
 * last test needs no parser and checks the reference counts, insert results and currency answers
 * of the configuration objects themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_util.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"

using cfgtest::example_config;

namespace {

// Parses a text named "test.conf"; the set is filled only without faults.
struct Parsed {
    // The parse runs in the constructor's body, when parser and set are already built. A test must
    // look at faults before it uses get, because a faulty text leaves the set empty and find then
    // has no stanza to give.
    explicit Parsed(const std::string& text) { faults = parser.parseText(text.c_str(), "test.conf", set); }
    KzStanza* get(const char* name, int kind) { return set.find(name, kind); }
    KzConfigParser parser;
    KzStanzaSet set;
    int faults = 0;
};

// Returning std::string copies the characters, so the result stays valid whatever the lifetime of
// the object that value_text hands back. Lists come out joined by single blanks, which lets a test
// compare a whole list with one literal.
std::string list_text(const KzStanza* s, KzKw kw) {
    return s->value_text(kw).data();
}

}  // namespace

TEST(ConfigParse, ExampleClusterOfTheDocumentation) {
    // The expected values below are those of the documentation's example, so a change to that
    // example has to be matched here. example_config answers an empty string when the marker or a
    // code fence is not found.
    std::string text = example_config();
    ASSERT_FALSE(text.empty()) << "the example of docs/configuration.md is missing";
    ConfigStringContainer plain, macros;
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText(text.c_str(), "kelda.conf", set, &plain, &macros), 0)
        << parser.errorText().data();

    KzStanza* cluster = set.cluster();
    ASSERT_NE(cluster, nullptr);
    EXPECT_STREQ(cluster->name().data(), "demo");
    EXPECT_EQ(list_text(cluster, KW_KELDA_ADMIN), "kelda root");
    EXPECT_EQ(list_text(cluster, KW_CENTRAL_MANAGER_LIST), "cm1");
    // $(...) and the defaults written with it.
    EXPECT_STREQ(cluster->get_string(KW_SCHEDD_LOG).data(), "/var/kelda/log/ScheddLog");
    EXPECT_STREQ(cluster->get_string(KW_MASTER).data(), "/opt/kelda/bin/Kelda_master");
    EXPECT_STREQ(cluster->get_string(KW_STARTER_LOG).data(), "/var/kelda/log/StarterLog");
    // The shift gives 32 * 1048576 = 33554432: sizes are held in bytes, with a megabyte counted as
    // 2 to the power 20.
    EXPECT_EQ(cluster->get_int64(KW_MAX_SCHEDD_LOG), 32LL << 20);
    EXPECT_EQ(list_text(cluster, KW_ACCT), "A_ON");
    EXPECT_EQ(cluster->get_int(KW_RESTARTS_PER_HOUR), 12);

    KzStanza* small = set.find("small", KZ_CLASS_STANZA);
    ASSERT_NE(small, nullptr);
    // Both variables are used again for CPU_LIMIT further down. They then still hold 3600 and
    // 3000, so the -1 expected there can only come from the second get_limit call.
    long long hard = 0, soft = 0;
    ASSERT_TRUE(small->get_limit(KW_WALL_CLOCK_LIMIT, hard, soft));
    EXPECT_EQ(hard, 3600);
    EXPECT_EQ(soft, 3000);
    EXPECT_EQ(small->get_int(KW_PRIORITY), 10);
    EXPECT_STREQ(small->get_string(KW_CLASS_COMMENT).data(), "short jobs");
    ASSERT_TRUE(small->get_limit(KW_CPU_LIMIT, hard, soft));
    EXPECT_EQ(hard, -1);

    EXPECT_EQ(set.count(KZ_MACHINE_STANZA), 3);
    KzStanza* cm1 = set.find("cm1", KZ_MACHINE_STANZA);
    KzStanza* node1 = set.find("NODE1.example.com", KZ_MACHINE_STANZA);  // any case, by the short name
    KzStanza* node2 = set.find("node2", KZ_MACHINE_STANZA);
    ASSERT_TRUE(cm1 && node1 && node2);
    EXPECT_FALSE(cm1->get_bool(KW_STARTD_RUNS_HERE));
    EXPECT_TRUE(cm1->get_bool(KW_SCHEDD_HOST));
    EXPECT_TRUE(node1->get_bool(KW_STARTD_RUNS_HERE));
    EXPECT_EQ(node1->get_int(KW_POLLING_FREQUENCY), 10);  // from the top level
    EXPECT_EQ(node2->get_int(KW_POLLING_FREQUENCY), 5);   // its own
    EXPECT_FALSE(node1->isSet(KW_POLLING_FREQUENCY));     // held once, by the cluster
    EXPECT_EQ(list_text(node1, KW_CLASS), "small(2)");
    EXPECT_STREQ(node1->get_string(KW_MACHINE_GROUP).data(), "default");

    // An adapter is reached in two ways: from the set by "machine/adapter", and from its machine
    // by the bare name. Both must lead to the same object, not to two equal ones.
    ASSERT_EQ(node1->child_count(), 1);
    KzStanza* eth0 = set.find("node1/eth0", KZ_ADAPTER_STANZA);
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(node1->adapter("eth0"), eth0);
    EXPECT_STREQ(eth0->get_string(KW_INTERFACE_ADDRESS).data(), "10.0.0.11");
    EXPECT_STREQ(eth0->get_string(KW_INTERFACE_NAME).data(), "eth0");
    EXPECT_STREQ(eth0->get_string(KW_NETWORK_TYPE).data(), "ethernet");

    // The assignments as written, apart by $(...).
    EXPECT_EQ(macros.size(), 1);
    // The containers keep the text before expansion: the value here is still "$(LOG)/ScheddLog",
    // while get_string above answers "/var/kelda/log/ScheddLog". The same index in keywords and
    // values describes one assignment.
    EXPECT_STREQ(macros.keywords[0].data(), "SCHEDD_LOG");
    EXPECT_STREQ(macros.values[0].data(), "$(LOG)/ScheddLog");
    EXPECT_GT(plain.size(), 20);
    EXPECT_STREQ(plain.stanzas[plain.size() - 1].data(), "adapter node2/eth0");
}

// A value is looked for in the stanza itself, then in what it inherits from, and last in the
// built-in default. For a class that is the class named default: big has its own PRIORITY 7, takes
// MAXJOBS 3 from there and NICE 0 from the built-in. For a machine it is first the group, then the
// top level: a gets 30 from fast, while b, which names no group, gets 60.
TEST(ConfigParse, InheritanceAndExpansionPerStanza) {
    Parsed p(R"(
CENTRAL_MANAGER_LIST = a
LOG = /log
STARTD_LOG = $(LOG)/startd
SCHEDD_INTERVAL = 60
class default {
    PRIORITY = 5
    MAXJOBS = 3
}
class big {
    PRIORITY = 7
}
machine_group fast {
    SCHEDD_INTERVAL = 30
    SPEED = 2.5
}
machine a {
    MACHINE_GROUP = fast
    LOG = /local/log
}
machine b {
}
)");
    ASSERT_EQ(p.faults, 0) << p.parser.errorText().data();
    KzStanza* big = p.get("big", KZ_CLASS_STANZA);
    EXPECT_EQ(big->get_int(KW_PRIORITY), 7);
    EXPECT_EQ(big->get_int(KW_MAXJOBS), 3);  // the default class's
    EXPECT_EQ(big->get_int(KW_NICE), 0);     // the built-in default
    KzStanza* a = p.get("a", KZ_MACHINE_STANZA);
    KzStanza* b = p.get("b", KZ_MACHINE_STANZA);
    EXPECT_EQ(a->get_int(KW_SCHEDD_INTERVAL), 30);  // its group's
    EXPECT_EQ(b->get_int(KW_SCHEDD_INTERVAL), 60);  // the top level's
    EXPECT_DOUBLE_EQ(a->get_float(KW_SPEED), 2.5);
    EXPECT_DOUBLE_EQ(b->get_float(KW_SPEED), 1.0);
    // A top-level $(LOG) follows the machine's own LOG.
    EXPECT_STREQ(a->get_string(KW_STARTD_LOG).data(), "/local/log/startd");
    // The same top-level line, $(LOG)/startd, gives two results, so it must not be expanded once
    // for the whole file: b has no LOG of its own and falls back to /log.
    EXPECT_STREQ(b->get_string(KW_STARTD_LOG).data(), "/log/startd");
}

// Each bad file gives one message naming the file, the line and the reason, and loads nothing.
TEST(ConfigParse, EachFaultIsOneMessageWithFileAndLine) {
    struct Case {
        // Each text must hold exactly one fault, as the loop insists on a count of 1. A new case
        // therefore has to be correct in everything else, for example by defining the classes and
        // groups it names.
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"LOG = /a\nSCHEDD_INTERVALL = 5\n", "test.conf:2: unknown keyword \"SCHEDD_INTERVALL\""},
        {"SCHEDD_INTERVAL = soon\n", "test.conf:1: bad value for SCHEDD_INTERVAL: expected an integer"},
        {"START_DAEMONS = maybe\n", "test.conf:1: bad value for START_DAEMONS: expected true or false"},
        {"CPU_AFFINITY_MODE = ALL\n",
         "test.conf:1: bad value for CPU_AFFINITY_MODE: expected one of NONE, PHYSICAL, LOGICAL"},
        {"ACCT = A_ON A_MAYBE\n",
         "test.conf:1: bad value for ACCT: \"A_MAYBE\" is not one of A_ON, A_OFF, A_DETAIL, A_RES"},
        {"class c {\nWALL_CLOCK_LIMIT = 10, 20\n}\n",
         "test.conf:2: bad value for WALL_CLOCK_LIMIT: the soft limit is above the hard limit"},
        {"class c {\nDATA_LIMIT = 3 furlongs\n}\n", "test.conf:2: bad value for DATA_LIMIT: expected a size"},
        {"machine a {\n}\nmachine A {\n}\n",
         "test.conf:3: duplicate machine stanza \"A\" (first at test.conf:1)"},
        {"machine a {\nadapter e {\n}\nadapter e {\n}\n}\n",
         "test.conf:4: duplicate adapter \"e\" of machine a (first at test.conf:2)"},
        {"machine a {\n  WALL_CLOCK_LIMIT = 5\n}\n",
         "test.conf:2: WALL_CLOCK_LIMIT does not belong in a machine stanza (it stands in class stanzas)"},
        {"PRIORITY = 5\n",
         "test.conf:1: PRIORITY does not belong in the top level (it stands in class stanzas"},
        {"LOG = /a\nLOG = /b\n", "test.conf:2: LOG is set twice in the top level (first at test.conf:1)"},
        {"queue q {\n}\n", "test.conf:1: unknown stanza kind \"queue\""},
        {"cluster c {\n}\n", "test.conf:1: the cluster's keywords stand at the top level"},
        {"adapter e {\n}\n", "test.conf:1: an adapter block stands inside a machine stanza"},
        {"class bad name {\n}\n", "test.conf:1: bad stanza name \"bad name\""},
        {"\nclass c {\nPRIORITY = 1\n", "test.conf:2: stanza \"class c\" is not closed"},
        {"LOG = /a\n}\n", "test.conf:2: } without an open stanza"},
        {"LOG = /a\njust words\n", "test.conf:2: expected KEYWORD = value"},
        {"SCHEDD_LOG = $(NOWHERE)/x\n", "test.conf:1: bad value for SCHEDD_LOG: unknown name $(NOWHERE)"},
        {"LOG = $(SPOOL)\nSPOOL = $(LOG)\n", "refers to itself"},
        {"machine a {\nCLASS = small(2)\n}\n", "test.conf:2: machine a: class \"small\" is not defined"},
        {"machine a {\nMACHINE_GROUP = fast\n}\n",
         "test.conf:2: machine a: machine group \"fast\" is not defined"},
        {"machine a {\nREGION = r1\n}\n", "test.conf:2: machine a: region \"r1\" is not defined"},
        {"CENTRAL_MANAGER_LIST = cm9\n", "test.conf:1: central manager \"cm9\" has no machine stanza"},
        {"user u {\nDEFAULT_CLASS = x\n}\n", "test.conf:2: user u: class \"x\" is not defined"},
        {"multicluster a {\nLOCAL = true\n}\nmulticluster b {\nLOCAL = true\n}\n",
         "only one multicluster stanza is LOCAL"},
        {"multicluster default {\n}\nmulticluster a {\n}\n",
         "test.conf:3: multicluster a: no multicluster stanza is LOCAL"},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.faults, 1) << c.text << "\n" << p.parser.errorText().data();
        std::string msg = p.parser.errors()[0].text().data();
        // The wanted text is only searched for within the message, so a case may leave out the end
        // of a long message or, as for "refers to itself", the file and line.
        EXPECT_NE(msg.find(c.message), std::string::npos) << "got: " << msg << "\nwanted: " << c.message;
        // This holds for late faults too: an undefined class shows only once the stanzas have been
        // read, and still none of them may reach the set. Each case has a fresh set, so nothing
        // can be left from the one before.
        for (int kind : KzStanzaSet::kKinds) {
            EXPECT_EQ(p.set.count(kind), 0) << "a faulty configuration was partly loaded: " << c.text;
        }
    }
}

TEST(ConfigParse, AllFaultsOfAFileAreReportedTogether) {
    Parsed p("FOO = 1\nSCHEDD_INTERVAL = x\nclass c {\nBAR = 2\n}\nclass c {\n}\n");
    ASSERT_EQ(p.faults, 4) << p.parser.errorText().data();
    EXPECT_EQ(p.parser.errors()[0].line, 1);
    EXPECT_EQ(p.parser.errors()[1].line, 4);
    EXPECT_EQ(p.parser.errors()[2].line, 6);
    EXPECT_EQ(p.parser.errors()[3].line, 2);  // values are checked after the form of the whole file
}

TEST(ConfigParse, MissingOrUnreadableFile) {
    cfgtest::TempDir dir;
    KzConfigParser parser;
    KzStanzaSet set;
    std::string missing = dir.file("none.conf");
    // The result is the number of faults, and a file that cannot be read counts as one, with no
    // line number in its message. The same parser is used for all the calls here, and errors()[0]
    // must be the new fault each time: a parse does not keep the errors of the previous one.
    ASSERT_EQ(parser.parse(missing.c_str(), set), 1);
    EXPECT_EQ(std::string(parser.errors()[0].text().data()),
              missing + ": cannot open the file: No such file or directory");
    // A directory is no configuration file (root reads any file, so a mode would not show this).
    ASSERT_EQ(parser.parse(dir.path().c_str(), set), 1);
    EXPECT_EQ(std::string(parser.errors()[0].text().data()),
              dir.path() + ": it is a directory, not a regular file");
    // A missing ADMIN_FILE is reported against that file.
    cfgtest::write_file(dir.file("main.conf"), "ADMIN_FILE = admin.conf\n");
    // The relative name admin.conf is looked up beside main.conf, not in the working directory, as
    // the path in the message shows.
    ASSERT_EQ(parser.parse(dir.file("main.conf").c_str(), set), 1);
    EXPECT_EQ(std::string(parser.errors()[0].text().data()),
              dir.file("admin.conf") + ": cannot open the file: No such file or directory");
}

TEST(ConfigParse, AdminFileAndContinuationLines) {
    cfgtest::TempDir dir;
    // In the file each continued line ends in a backslash, so the three physical lines form one
    // value. Commas and blanks both separate its items, and the list reads back as "a b c".
    cfgtest::write_file(dir.file("main.conf"),
                        "ADMIN_FILE = admin.conf\nKELDA_ADMIN = a, \\\n   b \\\n   c\n");
    cfgtest::write_file(dir.file("admin.conf"), "# stanzas\nclass c {\n    PRIORITY = 3\n}\n");
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parse(dir.file("main.conf").c_str(), set), 0) << parser.errorText().data();
    EXPECT_EQ(parser.files().size(), 2u);
    EXPECT_EQ(set.find("c", KZ_CLASS_STANZA)->get_int(KW_PRIORITY), 3);
    EXPECT_EQ(list_text(set.cluster(), KW_KELDA_ADMIN), "a b c");
}

// Every built-in default reads as its type (each kind of stanza resolves every keyword of its kind), and
// the documentation lists every keyword.
TEST(ConfigParse, DefaultsReadAndDocumentationListsEveryKeyword) {
    // The stanzas set only what the references and the LOCAL rule demand, so nearly everything
    // else resolves to a default. Machine m names region r before r is defined, which is allowed
    // because references are checked after the whole text has been read.
    Parsed p(R"(
class default {
}
class c {
}
user u {
}
group g {
}
machine_group mg {
}
machine m {
    MACHINE_GROUP = mg
    REGION = r
    adapter a {
    }
}
region r {
    REGION_MGR_LIST = m
}
multicluster mc {
    LOCAL = true
}
)");
    ASSERT_EQ(p.faults, 0) << p.parser.errorText().data();
    std::string doc = cfgtest::read_file(std::string(KELDA_SOURCE_DIR) + "/docs/configuration.md");
    for (int i = 0; i < KW_COUNT; ++i) {
        const KzKeyword& k = KzKeywords::get(static_cast<KzKw>(i));
        // The keyword table must stand in the order of the KzKw values: entry i carries id i.
        // Looking it up by name must give that very entry, hence the comparison of addresses.
        EXPECT_EQ(k.id, i) << k.name;
        EXPECT_EQ(KzKeywords::find(k.name), &k);
        EXPECT_NE(doc.find(std::string("| ") + k.name + " |"), std::string::npos)
            << k.name << " is not documented";
        // A default that uses $(...) can only be resolved where the top level is.
        if (std::string(k.default_text).find("$(") != std::string::npos) {
            EXPECT_TRUE(k.scopes & S_CLUSTER) << k.name;
        }
    }
    // A keyword's spec is its id moved up by KZ_CFG_KEYWORD_FIRST. The insert calls in the next
    // test build their specs by the same sum.
    EXPECT_EQ(KzKeywords::get(KW_SCHEDD_INTERVAL).spec, KZ_CFG_KEYWORD_FIRST + KW_SCHEDD_INTERVAL);
}

TEST(ConfigObjects, DefaultsOfTheConfigurationClasses) {
    KzConfig config;
    EXPECT_EQ(config.merge(nullptr), 1);
    EXPECT_EQ(config.isUptoDate(), 0);
    EXPECT_EQ(config.reInit(), 1);
    EXPECT_EQ(config.select_substanza_list(KZ_CLASS_STANZA), nullptr);
    EXPECT_EQ(config.getMClusterVector(), &config.mcluster_vector);
    config.get_ref("test");
    // One reference is not yet use: inUse answers 1 only from the second reference on.
    EXPECT_EQ(config.inUse(), 0);
    config.get_ref("test");
    EXPECT_EQ(config.inUse(), 1);
    // insert answers do_insert's result and gives the value back in every case (the sanitizer build would
    // report a value kept).
    EXPECT_EQ(config.insert(KZ_CFG_KEYWORD_FIRST, Element::allocate_int(1)), 1);
    KzStanza* s = new KzStanza(KZ_CLASS_STANZA, "c");
    s->get_ref("test");
    // The keyword's type decides: a string for the integer PRIORITY is refused with 0, the integer
    // is taken with 1, and the 4 is what reads back.
    EXPECT_EQ(s->insert(KZ_CFG_KEYWORD_FIRST + KW_PRIORITY, Element::allocate_string("high")), 0);
    EXPECT_EQ(s->insert(KZ_CFG_KEYWORD_FIRST + KW_PRIORITY, Element::allocate_int(4)), 1);
    EXPECT_EQ(s->get_int(KW_PRIORITY), 4);
    // This stanza was made by hand and belongs to no set, so there is no default class to inherit
    // from, unlike big in the inheritance test.
    EXPECT_EQ(s->get_int(KW_MAXJOBS), -1);  // not held: the built-in default
    // isCurrent compares the stanza's count with the count of installed configurations.
    s->set_config_count(KzConfig::global_config_count);
    EXPECT_EQ(s->isCurrent(), 1);
    s->set_config_count(KzConfig::global_config_count - 1);
    EXPECT_EQ(s->isCurrent(), 0);
    // Gives back the one reference taken after the stanza was created; s must not be used after
    // this.
    s->rel_ref("test");
}

// kzrconfig's pieces without a database: the -c assignments and the topology conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/kzrconfig/kzrconfig.h"
#include "tests/harness/harness.h"

namespace {

// Runs strings_convert on words and returns its result as plain strings. words is taken by value
// because argv points into its strings, so they must outlive the call; the closing null pointer
// marks the end of the list. The returned array and each entry come from malloc and are freed
// here. A null result becomes the single entry "(null)", so a refusal can sit in the same table as
// ordinary results.
std::vector<std::string> convert(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char** out = strings_convert(argv.data(), '=');
    std::vector<std::string> result;
    if (out == nullptr) {
        result.push_back("(null)");
        return result;
    }
    for (int i = 0; out[i] != nullptr; ++i) {
        result.emplace_back(out[i]);
        std::free(out[i]);
    }
    std::free(out);
    return result;
}

TEST(StringsConvert, AssignmentsKeepBlanksAndOperatorsInTheirValues) {
    // A word with its own '=' starts a new entry, and other words join the entry before them:
    // "a=1", "2", "3" give "a=1 2 3 ". Only the last entry ends in a blank. "!=" does not count as
    // an assignment, so "a=x!=y" stays whole, while "a=b=c" splits into "a=" and "b=c ". Input
    // with no name in front of the first assignment is refused.
    struct Case {
        std::vector<std::string> words, entries;
    } cases[] = {
        {{"a=1", "b=2"}, {"a=1", "b=2 "}},
        {{"a=1", "2", "3"}, {"a=1 2 3 "}},
        {{"a=1", "2"}, {"a=1 2 "}},
        {{"a=x!=y"}, {"a=x!=y "}},
        {{"a=b=c"}, {"a=", "b=c "}},
        {{"a"}, {"(null)"}},
        {{"a!=b=c"}, {"(null)"}},
        {{"=a"}, {"(null)"}},
        {{}, {"(null)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert(c.words), c.entries) << c.words.size();
    }
}

TEST(Topology, LabelLines) {
    // Leading blanks, upper case, a blank before the colon and text after it are all accepted; a
    // comment, a blank line or a setting is no label.
    EXPECT_EQ(is_label_line("kz-config:"), 1);
    EXPECT_EQ(is_label_line("  KZ-SETUP : x"), 1);
    EXPECT_EQ(is_label_line("# kz-config:"), 0);
    EXPECT_EQ(is_label_line("   "), 0);
    EXPECT_EQ(is_label_line("SCHEDD_INTERVAL = 60"), 0);
}

// dir is declared first because the three paths are built from it, and members are initialised in
// declaration order. SetUp creates config and admin empty; each test writes its own topology.
class TopologyFiles : public ::testing::Test {
protected:
    harness::TempDir dir{"kelda-topology"};
    std::string topology = dir.file("topology.txt");
    std::string config = dir.file("config");
    std::string admin = dir.file("admin");
    void SetUp() override {
        std::ofstream(config) << "";
        std::ofstream(admin) << "";
    }
};

TEST_F(TopologyFiles, StanzasGoToTheirFilesWithTheGeneratedComments) {
    std::ofstream(topology) << "before the first label\n"
                               "kz-config: POLLS_PER_UPDATE = 9\n"
                               "SCHEDD_INTERVAL = 30\n"
                               "other-tool:\n"
                               "not ours = 1\n"
                               "KZ-SETUP :\n"
                               "MAIL = /bin/true\n"
                               "kz-regions: \n"
                               "region r1 {\n"
                               "    REGION_MGR_LIST = cm1\n"
                               "}\n";
    // The result is 2 although three labelled stanzas are copied, so it is not a plain stanza
    // count.
    EXPECT_EQ(gen_tmp_configs(topology.c_str(), config.c_str(), admin.c_str()), 2);
    // Lines before the first label and those under other-tool are dropped. Text behind a label
    // moves to a line of its own, which is why "KZ-SETUP :" leaves a ":" line.
    EXPECT_EQ(harness::read_file(config), "# Automatically generated from stanza kz-config of file " +
                                              topology +
                                              ".\n"
                                              "# kz-config:\n"
                                              " POLLS_PER_UPDATE = 9\n"
                                              "SCHEDD_INTERVAL = 30\n"
                                              "# Automatically generated from stanza KZ-SETUP of file " +
                                              topology +
                                              ".\n"
                                              "# KZ-SETUP:\n"
                                              ":\n"
                                              "MAIL = /bin/true\n"
                                              "ADMIN_FILE = " +
                                              admin + "\n");
    // Here the label stays an active line rather than becoming a comment, and gains one blank.
    EXPECT_EQ(harness::read_file(admin), "\n# Automatically generated from stanza kz-regions of file " +
                                             topology +
                                             ".\nkz-regions:  \nregion r1 {\n    REGION_MGR_LIST = cm1\n}\n");
}

TEST_F(TopologyFiles, TheAdministrationFileIsNamedExactlyWhenItGotAStanza) {
    // Two kz-config stanzas: no empty administration file is named.
    std::ofstream(topology) << "kz-config:\nA = 1\nkz-config:\nB = 2\n";
    EXPECT_EQ(gen_tmp_configs(topology.c_str(), config.c_str(), admin.c_str()), 2);
    EXPECT_EQ(harness::read_file(config).find("ADMIN_FILE"), std::string::npos);
    // One kz-regions stanza alone: its file is named, so its stanzas are loaded.
    std::ofstream(config) << "";
    std::ofstream(topology) << "kz-regions:\nregion r1 {\n}\n";
    EXPECT_EQ(gen_tmp_configs(topology.c_str(), config.c_str(), admin.c_str()), 1);
    EXPECT_NE(harness::read_file(config).find("ADMIN_FILE = " + admin + "\n"), std::string::npos);
}

TEST_F(TopologyFiles, UnreadableInputOrAdministrationFileStops) {
    // A missing topology file gives -1.
    EXPECT_EQ(gen_tmp_configs(dir.file("missing").c_str(), config.c_str(), admin.c_str()), -1);
    std::ofstream(topology) << "kz-config:\nA = 1\nkz-regions:\nregion r1 {\n}\n";
    EXPECT_EQ(gen_tmp_configs(topology.c_str(), config.c_str(), dir.file("no/such/admin").c_str()), -1);
    // The kz-config stanza comes before the one whose file cannot be opened, yet config stays
    // empty: a failed run leaves nothing half written there.
    EXPECT_EQ(harness::read_file(config), "");
}

}  // namespace

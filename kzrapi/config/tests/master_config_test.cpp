#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config_test_util.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MasterConfig.h"

using cfgtest::read_file;
using cfgtest::TempDir;
using cfgtest::write_file;

namespace {

int entries(const std::string& dir) {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
        n += e->d_name[0] != '.';
    }
    ::closedir(d);
    return n;
}

}  // namespace

TEST(MasterConfig, ReadsSourcesKeyAndAccounts) {
    TempDir dir;
    write_file(dir.file("Kelda.cfg"),
               "# master\n  keldaconfig = kelda.conf\nKeldaDB = none\nKeldaConfigServers = cm1, cm2\n"
               "KeldaConfigShmKey = 11\nKeldaConfigShmKey = -5\nKeldaUserid = kelda\n");
    string error;
    KzMasterConfig* m = KzMasterConfig::read(dir.file("Kelda.cfg").c_str(), &error);
    ASSERT_NE(m, nullptr) << error.data();
    EXPECT_EQ(m->source_flags,
              KZ_SOURCE_FILES | KZ_SOURCE_SERVERS | KZ_SOURCE_SHM_KEY);  // "none" is no database
    EXPECT_EQ(std::string(m->configFilePath().data()), dir.file("kelda.conf"));
    ASSERT_EQ(m->config_servers.size(), 2);
    EXPECT_STREQ(m->config_servers[1].data(), "cm2");
    EXPECT_EQ(m->shm_key, -5);  // the last line counts
    EXPECT_STREQ(m->user_id.data(), "kelda");
    delete m;

    EXPECT_EQ(KzMasterConfig::read(dir.file("missing.cfg").c_str(), &error), nullptr);
    EXPECT_NE(std::string(error.data()).find("No such file"), std::string::npos);
}

TEST(MasterConfig, KeyChoiceRules) {
    KzMasterConfig m;
    KzConfig::set_shm_key_base(0x51000000);
    unsetenv("KELDA_SHM_KEY");
    EXPECT_EQ(KzConfig::configuredShmKey(nullptr), 0x51000001);
    EXPECT_EQ(KzConfig::configuredShmKey(&m), 0x51000001);
    setenv("KELDA_SHM_KEY", "777", 1);
    EXPECT_EQ(KzConfig::configuredShmKey(&m), 0x51000001);  // no key line: the variable does not count
    m.source_flags = KZ_SOURCE_SHM_KEY;
    m.shm_key = 0;
    EXPECT_EQ(KzConfig::configuredShmKey(&m), 777);  // key 0: the variable
    setenv("KELDA_SHM_KEY", "soon", 1);
    EXPECT_EQ(KzConfig::configuredShmKey(&m), 0x51000001);
    m.shm_key = 4242;
    EXPECT_EQ(KzConfig::configuredShmKey(&m), 4242);
    unsetenv("KELDA_SHM_KEY");
    EXPECT_EQ(KzConfig::generateShmKey(2), 0x51000002);
}

TEST(MasterConfig, SaveShmKeyReplacesOnlyKeyLinesAndKeepsTheRest) {
    TempDir dir;
    std::string path = dir.file("Kelda.cfg");
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        // The key line goes last; every other line stays byte for byte, comments included.
        {"KeldaConfig = /etc/kelda.conf\n# KeldaConfigShmKey is written by the configurator\n"
         "KeldaConfigShmKey = 99\nKeldaUserid  =  kelda \n",
         "KeldaConfig = /etc/kelda.conf\n# KeldaConfigShmKey is written by the configurator\n"
         "KeldaUserid  =  kelda \nKeldaConfigShmKey = 1234\n"},
        // A last line without a line end keeps its own line.
        {"KeldaConfig = a.conf", "KeldaConfig = a.conf\nKeldaConfigShmKey = 1234\n"},
        // The key line as the last line without a line end; a second key line goes too.
        {"  keldaconfigshmkey=1\nKeldaConfig = a\nKeldaConfigShmKey = 2",
         "KeldaConfig = a\nKeldaConfigShmKey = 1234\n"},
        {"", "KeldaConfigShmKey = 1234\n"},
        // A key line continued over two physical lines goes whole.
        {"KeldaConfigShmKey = \\\n 7\nKeldaConfig = a\n", "KeldaConfig = a\nKeldaConfigShmKey = 1234\n"},
        // Key text that continues a comment is part of the comment, for the reader as for the writer.
        {"# old \\\nKeldaConfigShmKey = 7\nKeldaConfig = a\n",
         "# old \\\nKeldaConfigShmKey = 7\nKeldaConfig = a\nKeldaConfigShmKey = 1234\n"},
        // A last line ending in a backslash would swallow the key line: an empty line ends it.
        {"KeldaConfig = a \\", "KeldaConfig = a \\\n\nKeldaConfigShmKey = 1234\n"},
    };
    for (const Case& c : cases) {
        write_file(path, c.before);
        ::chmod(path.c_str(), 0640);
        string error;
        unsigned long long written = 0;
        ASSERT_EQ(KzMasterConfig::saveShmKey(1234, string(path.c_str()), &error, &written), 0)
            << error.data();
        EXPECT_EQ(read_file(path), c.after);
        EXPECT_EQ(written, KzConfigStats::bytes_hash(c.after, std::strlen(c.after)));
        // What was written reads back as the key it records.
        std::unique_ptr<KzMasterConfig> m(KzMasterConfig::read(path.c_str(), &error));
        ASSERT_NE(m, nullptr) << error.data();
        EXPECT_EQ(m->shm_key, 1234);
        struct stat st {};
        ::stat(path.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(entries(dir.path()), 1) << "a temporary file was left behind";
    }
}

TEST(MasterConfig, SaveShmKeyThroughALinkRewritesTheFileItNames) {
    TempDir dir;
    ::mkdir(dir.file("shared").c_str(), 0755);
    std::string target = dir.file("shared/Kelda.cfg");
    std::string link = dir.file("Kelda.cfg");
    write_file(target, "KeldaConfig = kelda.conf\n");
    ASSERT_EQ(::symlink("shared/Kelda.cfg", link.c_str()), 0);
    string error;
    ASSERT_EQ(KzMasterConfig::saveShmKey(77, string(link.c_str()), &error), 0) << error.data();
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), "KeldaConfig = kelda.conf\nKeldaConfigShmKey = 77\n");
    EXPECT_EQ(entries(dir.path()), 2);
    EXPECT_EQ(entries(dir.file("shared")), 1) << "a temporary file was left behind";
}

TEST(MasterConfig, SaveShmKeyWritesNothingWhenTheReadFails) {
    TempDir dir;
    string error;
    EXPECT_EQ(KzMasterConfig::saveShmKey(5, string(dir.file("Kelda.cfg").c_str()), &error), -1);
    EXPECT_NE(std::string(error.data()).find("No such file"), std::string::npos);
    EXPECT_EQ(entries(dir.path()), 0);
    // A master file that is a directory cannot be read either: it stays as it is.
    ::mkdir(dir.file("Kelda.cfg").c_str(), 0755);
    EXPECT_EQ(KzMasterConfig::saveShmKey(5, string(dir.file("Kelda.cfg").c_str()), &error), -1);
    EXPECT_EQ(entries(dir.path()), 1);
}

TEST(MasterConfig, ToolHelpers) {
    TempDir dir;
    write_file(dir.file("Kelda.cfg"), "#KeldaDB = old\nkeldadb = first\nKeldaDB = second\n");
    char* v = get_config_value(dir.file("Kelda.cfg").c_str(), "KeldaDB", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "second");
    std::free(v);
    EXPECT_EQ(get_config_value(dir.file("Kelda.cfg").c_str(), "KeldaConfig", 0), nullptr);
    EXPECT_TRUE(ckcommentln("   # x"));
    EXPECT_FALSE(ckcommentln("x # y"));
    EXPECT_TRUE(blankline(" \t"));
    setenv("KELDA_CONFIG", dir.file("Kelda.cfg").c_str(), 1);
    char* p = get_kelda_cfg();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), dir.file("Kelda.cfg"));
    std::free(p);
    unsetenv("KELDA_CONFIG");
}

// Reading the configuration's files: what every program refuses to read, what the root-only rule adds,
// and the logical lines that the master file reader and the configuration parser share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "config_test_util.h"
#include "kzrapi/config/ConfigFile.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/MasterConfig.h"

using cfgtest::write_file;

namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
    bool read;
    std::string why;
};

Outcome readUnder(const std::string& path, bool root_only, std::size_t limit = KZ_CONFIG_FILE_LIMIT) {
    KzFileRule rule;
    rule.root_only = root_only;
    std::string text;
    Outcome o;
    o.read = kz_read_config_file(path.c_str(), limit, text, o.why, rule);
    return o;
}

}  // namespace

TEST(ConfigFile, EveryProgramReadsOnlyBoundedRegularFiles) {
    cfgtest::TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    write_file(dir.file("big"), std::string(100, 'x'));
    write_file(dir.file("plain"), "KeldaConfig = kelda.conf\n");
    struct Case {
        std::string path;
        std::size_t limit;
        bool read;
        const char* why;
    } cases[] = {
        // A FIFO without a writer would block an open for reading for ever.
        {fifo, KZ_CONFIG_FILE_LIMIT, false, "it is not a regular file"},
        // A device would be read without end.
        {"/dev/zero", KZ_CONFIG_FILE_LIMIT, false, "it is not a regular file"},
        {dir.path(), KZ_CONFIG_FILE_LIMIT, false, "it is a directory, not a regular file"},
        {dir.file("big"), 99, false, "it is larger than 99 bytes"},
        {dir.file("big"), 100, true, ""},
        {dir.file("plain"), KZ_MASTER_FILE_LIMIT, true, ""},
        {dir.file("missing"), KZ_MASTER_FILE_LIMIT, false, "cannot open the file: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto start = std::chrono::steady_clock::now();
        Outcome o = readUnder(c.path, false, c.limit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(o.read, c.read);
        EXPECT_EQ(o.why, c.why);
    }
}

TEST(ConfigFile, RootOnlyRuleTakesWhatOnlyRootCouldHaveWritten) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the files are given to another user";
    }
    cfgtest::RootOnlyDir dir;
    ASSERT_TRUE(dir.made()) << "no directory of root's own for the test";
    cfgtest::TempDir tmp;  // below /tmp, which everybody may write
    auto file = [](const std::string& path, uid_t owner, mode_t mode) {
        write_file(path, "KeldaConfig = kelda.conf\n");
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    };
    file(dir.file("roots"), 0, 0644);
    file(dir.file("users"), kNobody, 0644);
    file(dir.file("shared"), 0, 0664);
    ::mkdir(dir.file("userdir").c_str(), 0755);
    ASSERT_EQ(::chown(dir.file("userdir").c_str(), kNobody, 0), 0);
    file(dir.file("userdir/roots"), 0, 0644);
    ::mkdir(dir.file("opendir").c_str(), 0777);
    ::chmod(dir.file("opendir").c_str(), 0777);
    file(dir.file("opendir/roots"), 0, 0644);
    ASSERT_EQ(::symlink(dir.file("users").c_str(), dir.file("to-users").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("roots").c_str(), dir.file("to-roots").c_str()), 0);
    file(tmp.file("roots"), 0, 0644);
    struct Case {
        std::string path;
        bool read;
        std::string why;
    } cases[] = {
        {dir.file("roots"), true, ""},
        {dir.file("users"), false, "it is owned by uid 65534, not by root"},
        {dir.file("shared"), false, "others than root may write it"},
        {dir.file("userdir/roots"), false,
         "its directory " + dir.file("userdir") +
             " cannot be trusted: it is owned by uid 65534, not by root"},
        {dir.file("opendir/roots"), false,
         "its directory " + dir.file("opendir") + " cannot be trusted: others than root may write it"},
        // A link counts for the file it names.
        {dir.file("to-users"), false, "it is owned by uid 65534, not by root"},
        {dir.file("to-roots"), true, ""},
        {tmp.file("roots"), false, "its directory /tmp cannot be trusted: others than root may write it"},
        // Root's own by its owner, but its content is this process's (or, for a set-user-id program, its
        // caller's environment).
        {"/proc/self/environ", false,
         "it lies on a file system whose files root did not write (/proc, /sys, FUSE ...)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome o = readUnder(c.path, true);
        EXPECT_EQ(o.read, c.read);
        EXPECT_EQ(o.why, c.why);
    }
}

TEST(ConfigFile, BothReadersSeeTheSameLogicalLines) {
    // A comment that ends in a backslash takes the next line with it, for the master file reader as for the
    // configuration parser: the KeldaConfig line below is part of a comment for both.
    const std::string text =
        "# the shared settings \\\nKeldaConfig = /elsewhere/kelda.conf\nKeldaConfigServers = cm1 \\\n  cm2\n";
    std::unique_ptr<KzMasterConfig> m(KzMasterConfig::parse(text, "/etc/Kelda.cfg"));
    EXPECT_EQ(m->source_flags, KZ_SOURCE_SERVERS);
    EXPECT_TRUE(m->config_file.empty());
    ASSERT_EQ(m->config_servers.size(), 2);
    EXPECT_STREQ(m->config_servers[1].data(), "cm2");
    EXPECT_EQ(m->content_hash, KzConfigStats::bytes_hash(text.data(), text.size()));

    const std::string config = "# the administrators \\\nKELDA_ADMIN = intruder\nCLUSTER_NAME = demo\n";
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText(config.c_str(), "kelda.conf", set), 0) << parser.errorText().data();
    Vector<string> admins(0, 5);
    set.cluster()->get_list(KW_KELDA_ADMIN, admins);
    EXPECT_EQ(admins.size(), 0);
}

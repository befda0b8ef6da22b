// kzrconfig and Kelda_configurator with a configuration database, as separate processes: the embedded SQLite
// database and a private PostgreSQL server, each test with its own directory and master configuration
// file (KELDA_CONFIG), data sources (ODBCINI) and, for the configurator, a private IPC namespace.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/config/KzConfigStats.h"
#include "kzrapi/config/KzShmConfig.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/KzTables.h"
#include "kzrdbapi/TxObject.h"
#include "tests/harness/harness.h"
#include "tests/harness/postgres.h"

namespace {

enum class Backend { SQLite, PostgreSQL };

const char* kConfig =
    "CLUSTER_NAME = demo\n"
    "KELDA_ADMIN = root\n"
    "CENTRAL_MANAGER_LIST = cm1\n"
    "POLLING_FREQUENCY = 10\n"
    "SCHEDD_LOG = $(LOG)/ScheddLog\n"
    "class small {\n    CLASS_COMMENT = short jobs; 'quoted' \"too\"\n    PRIORITY = 10\n}\n"
    "machine_group gpu {\n    MAX_STARTERS = 4\n}\n"
    "machine cm1 {\n    STARTD_RUNS_HERE = false\n}\n"
    "machine node1 {\n    CLASS = small(2)\n    adapter eth0 {\n        INTERFACE_ADDRESS = 10.0.0.11\n    "
    "}\n}\n"
    "machine node2 {\n    MACHINE_GROUP = gpu\n    POLLING_FREQUENCY = 5\n}\n";

struct Outcome {
    int status = -1;
    std::string out;
};

class DbCluster {
public:
    explicit DbCluster(Backend kind) : dir_("kelda-kzrconfig", 0755) {
        master_ = dir_.file("Kelda.cfg");
        std::string ini = dir_.file("odbc.ini");
        static int n = 0;
        if (kind == Backend::PostgreSQL) {
            server_ = std::make_unique<harness::PrivatePostgres>(dir_.path());
            if (!server_->running()) {
                skip_ = server_->reason();
                return;
            }
            dsn_ = "kelda_pg" + std::to_string(server_->port());
            std::ofstream(ini) << server_->odbcIniSection(dsn_, "postgres");
        } else {
            dsn_ = "kelda_lite" + std::to_string(++n);
            std::ofstream(ini) << "";
        }
        ::chmod(ini.c_str(), 0644);
        env_ = {"KELDA_CONFIG=" + master_, "ODBCINI=" + ini};
        ::setenv("ODBCINI", ini.c_str(), 1);
        write("kelda.conf", kConfig);
        write("Kelda.dsn", "DSN = " + dsn_ + "\n");
    }
    ~DbCluster() {
        DBConnectionPool::terminate();
        ::unsetenv("ODBCINI");
    }

    const std::string& skip() const { return skip_; }
    const std::string& dsn() const { return dsn_; }
    const std::string& master() const { return master_; }
    const harness::TempDir& dir() const { return dir_; }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_.file(name)) << text;
    }

    // Runs a program with the cluster's environment, standard input from input, as uid (-1: root); with
    // namespace, in a private IPC namespace.
    Outcome run(std::vector<std::string> words, const std::string& input = "", int uid = -1,
                bool namespace_ = false) const {
        std::vector<std::string> env = env_;
        if (uid >= 0) {
            words[0] = harness::program_for_user(words[0], uid, dir_.path());
            // The driver manager opens a user's odbc.ini for writing: the user gets a copy of his own.
            std::string own = dir_.file("odbc-" + std::to_string(uid) + ".ini");
            std::ofstream(own) << harness::read_file(dir_.file("odbc.ini"));
            (void)!::chown(own.c_str(), uid, uid);
            env.push_back("ODBCINI=" + own);
        }
        std::string out_file = dir_.file("out.txt");
        std::ofstream(dir_.file("in.txt")) << input;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (namespace_ && ::unshare(CLONE_NEWIPC) != 0) {
                ::_exit(126);
            }
            int in = ::open(dir_.file("in.txt").c_str(), O_RDONLY);
            int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (const auto& e : env) {
                ::putenv(const_cast<char*>(e.c_str()));
            }
            if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& w : words) {
                argv.push_back(w.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        Outcome o;
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = harness::read_file(out_file);
        return o;
    }

    Outcome kzrconfig(std::vector<std::string> args, const std::string& input = "", int uid = -1) const {
        args.insert(args.begin(), KZRCONFIG);
        return run(args, input, uid);
    }

    // Loads kelda.conf into the database.
    void load() const {
        Outcome o = kzrconfig({"-i", "-q", "-f", dir_.file("kelda.conf")});
        ASSERT_EQ(o.status, 0) << o.out;
    }

    std::vector<std::string> env_;

private:
    harness::TempDir dir_;
    std::unique_ptr<harness::PrivatePostgres> server_;
    std::string skip_, dsn_, master_;
};

class KzrconfigDb : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { KELDA_REQUIRE_ROOT("kzrconfig -i and the configurator it runs need root"); }
};

#define SKIP_WITHOUT(cluster)             \
    if (!(cluster).skip().empty()) {      \
        GTEST_SKIP() << (cluster).skip(); \
    }

TEST_P(KzrconfigDb, InitialisePointsTheMasterFileAtTheDatabaseAndRestoresItAfterAFailure) {
    DbCluster c(GetParam());
    SKIP_WITHOUT(c);
    const std::string before =
        "# KeldaDB once named another database\n"
        "KeldaDB = olddb\n"
        "KeldaConfig = kelda.conf\n"
        "KeldaConfigShmKey = 4242\n"
        "KeldaUserid = kelda";  // no line end at the end
    c.write("Kelda.cfg", before);
    ::chmod(c.master().c_str(), 0640);

    // The administrator answers both questions; the configuration comes from the old KeldaConfig file.
    Outcome o = c.kzrconfig({"-i"}, "y\n");
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("Keldane tables are being created in the " + c.dsn() + " database."),
              std::string::npos);
    EXPECT_NE(o.out.find("from the following file or files:\n" + c.dir().file("kelda.conf") +
                         "\n\nContinue? (y/n)"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("The database initialization has completed."), std::string::npos);
    EXPECT_EQ(harness::read_file(c.master()),
              "# KeldaDB once named another database\n"
              "#KeldaDB = olddb\n"
              "#KeldaConfig = kelda.conf\n"
              "KeldaConfigShmKey = 4242\n"
              "KeldaUserid = kelda\n"
              "KeldaDB = " +
                  c.dsn() + "\n");
    struct stat st {};
    ::stat(c.master().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A load that fails (a fault in the file) puts the file back byte for byte, with its mode.
    c.write("Kelda.cfg", before);
    ::chmod(c.master().c_str(), 0640);
    c.write("bad.conf", "CLUSTER_NAME = demo\nPOLLING_FREQUENCY = often\n");
    o = c.kzrconfig({"-i", "-f", c.dir().file("bad.conf")}, "y\ny\n");
    EXPECT_EQ(o.status, 253) << o.out;
    EXPECT_NE(o.out.find("already contains Keldane configuration data.\nDo you want to replace"),
              std::string::npos);
    EXPECT_NE(o.out.find("8396-013"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("The database was not initialized."), std::string::npos);
    EXPECT_EQ(harness::read_file(c.master()), before);
    ::stat(c.master().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Standard input that ends before an answer is a no: nothing changes, and the program ends.
    o = c.kzrconfig({"-i"}, "");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(harness::read_file(c.master()), before);

    // The stored configuration is still the first one.
    c.write("Kelda.cfg", "KeldaDB = " + c.dsn() + "\n");
    o = c.kzrconfig({"-d", "POLLING_FREQUENCY"});
    EXPECT_EQ(o.out, "POLLING_FREQUENCY = 10\n");
}

TEST_P(KzrconfigDb, DisplayAndChangeValues) {
    DbCluster c(GetParam());
    SKIP_WITHOUT(c);
    c.write("Kelda.cfg", "KeldaConfig = kelda.conf\n");
    c.load();

    Outcome o = c.kzrconfig({"-d", "POLLING_FREQUENCY", "MAX_STARTERS"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "POLLING_FREQUENCY = 10\nNo configured default value has been set for MAX_STARTERS.\n");
    o = c.kzrconfig({"-h", "node1", "node2", "-d", "POLLING_FREQUENCY", "MAX_STARTERS", "CLASS"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out,
              "No configured value has been set for POLLING_FREQUENCY on node1.\n"
              "The configured default value: 10 is used.\n"
              "No configured value has been set for MAX_STARTERS on node1.\n"
              "node1:CLASS = small(2)\n"
              "node2:POLLING_FREQUENCY = 5\n"
              "No configured value has been set for MAX_STARTERS on node2.\n"
              "The configured value from machine group gpu 4 is used.\n"
              "No configured value has been set for CLASS on node2.\n");

    // Two words make one assignment; a value with quotes, semicolons and SQL words is kept as it stands.
    const std::string nasty = "it's \"x\"; DROP TABLE tkz_value; -- ' OR 1 -- \\";
    o = c.kzrconfig({"-h", "node1", "-c", "ALIAS=n1", "n1b", "START=" + nasty});
    EXPECT_EQ(o.status, 0) << o.out;
    o = c.kzrconfig({"-h", "node1", "-d", "ALIAS", "START"});
    EXPECT_EQ(o.out, "node1:ALIAS = n1 n1b\nnode1:START = " + nasty + "\n");

    // The default machine: a keyword of the top level changes there.
    o = c.kzrconfig({"-c", "POLLING_FREQUENCY=20"});
    EXPECT_EQ(o.status, 0) << o.out;
    o = c.kzrconfig({"-h", "node1", "-d", "POLLING_FREQUENCY"});
    EXPECT_NE(o.out.find("The configured default value: 20 is used."), std::string::npos) << o.out;

    // Faults change nothing.
    struct Bad {
        std::vector<std::string> args;
        int status;
        const char* text;
    } bad[] = {
        {{"-h", "node1", "-c", "POLLING_FREQUENCY=often"}, 253, "expected an integer"},
        {{"-h", "node9", "-c", "POLLING_FREQUENCY=3"}, 253, "node9 has no machine stanza"},
        {{"-c", "NO_SUCH_KEYWORD=3"}, 253, "unknown keyword"},
        {{"-c", "POLLING_FREQUENCY"}, 255, "Usage"},
    };
    for (const Bad& b : bad) {
        o = c.kzrconfig(b.args);
        EXPECT_EQ(o.status, b.status) << b.args.back() << ": " << o.out;
        EXPECT_NE(o.out.find(b.text), std::string::npos) << o.out;
    }
    o = c.kzrconfig({"-h", "node1", "-d", "POLLING_FREQUENCY"});
    EXPECT_NE(o.out.find("20 is used"), std::string::npos);

    // Only root or an administrator changes the configuration; anybody who can read it may look.
    o = c.kzrconfig({"-c", "POLLING_FREQUENCY=30"}, "", 65534);
    EXPECT_EQ(o.status, 250) << o.out;
    EXPECT_NE(o.out.find("may not change the configuration"), std::string::npos) << o.out;
    o = c.kzrconfig({"-d", "POLLING_FREQUENCY"}, "", 65534);
    EXPECT_EQ(o.out, "POLLING_FREQUENCY = 20\n");
}

// Reads the image of the configuration segment on key; empty, or why it cannot be read ("no segment",
// "no image").
std::string read_image(int key, KzShmImage& image) {
    try {
        KzShmConfig seg(key, KZ_SHM_READ, 0, 0);
        seg.attachShm();
        return seg.readImage(image, nullptr) ? "" : "no image";
    } catch (KzError* e) {
        delete e;
        return "no segment";
    }
}

// The configuration segment's image: the six stanza buffers.
std::string image_of(int key) {
    KzShmImage image;
    std::string why = read_image(key, image);
    if (!why.empty()) {
        return why;
    }
    std::string out;
    for (const auto& b : image.buffers) {
        out += std::to_string(b.type) + ":" + std::string(b.bytes.begin(), b.bytes.end()) + "|";
    }
    return out;
}

// Runs fn in a child process in a private IPC namespace (its configuration segments are its own); what fn
// answered, or why it could not run.
std::string in_private_ipc(const std::function<std::string()>& fn) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return "pipe failed";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string report = ::unshare(CLONE_NEWIPC) == 0 ? fn() : std::string("unshare failed");
        (void)!::write(pipefd[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report = harness::read_all(pipefd[0]);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

TEST_P(KzrconfigDb, TheConfiguratorReadsTheDatabaseAsTheFiles) {
    DbCluster c(GetParam());
    SKIP_WITHOUT(c);
    c.write("Kelda.cfg", "KeldaConfig = kelda.conf\n");
    c.load();
    c.write("files.cfg", "KeldaConfig = kelda.conf\nKeldaConfigShmKey = 5001\n");
    c.write("db.cfg", "KeldaDB = " + c.dsn() + "\nKeldaConfigShmKey = 5002\n");

    // Both configurators and the reading of their segments in one private IPC namespace.
    std::string report = in_private_ipc([&] {
        DbCluster& cc = c;
        cc.env_[0] = "KELDA_CONFIG=" + cc.dir().file("files.cfg");
        Outcome a = cc.run({CONFIGURATOR});
        cc.env_[0] = "KELDA_CONFIG=" + cc.dir().file("db.cfg");
        Outcome b = cc.run({CONFIGURATOR});
        std::string fa = image_of(5001), fb = image_of(5002);
        if (a.status != 0 || b.status != 0) {
            return "configurator failed: " + a.out + b.out;
        }
        return std::string(fa.size() < 100 || fa != fb ? "segments differ" : "same");
    });
    EXPECT_EQ(report, "same");

    // A database of an older schema is refused with its message; one that cannot be opened ends with 1.
    c.env_[0] = "KELDA_CONFIG=" + c.dir().file("db.cfg");
    {
        DBConnectionPool::setEmbeddedDirectory(c.dir().path().c_str());
        DBConnectionPool::init(c.dsn().c_str(), nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
        TxObject tx(DBConnectionPool::Instance());
        ASSERT_NE(tx.connection(), nullptr) << tx.lastError();
        TKZ_Version v;
        v.set(TKZ_Version::VERSION, 0LL);
        ASSERT_EQ(tx.update(v, 1, nullptr), 0) << tx.lastError();
    }
    DBConnectionPool::terminate();
    Outcome o = c.run({CONFIGURATOR}, "", -1, true);
    EXPECT_EQ(o.status, 8) << o.out;
    EXPECT_NE(o.out.find("8396-019 The Keldane database schema is not current."), std::string::npos) << o.out;
    c.write("db.cfg", "KeldaDB = nosuchdb\nKeldaConfigShmKey = 5002\n");
    o = c.run({CONFIGURATOR}, "", -1, true);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("Cannot connect to the configuration database nosuchdb"), std::string::npos)
        << o.out;
}

// The segment's source record: "generation G taken T", or why it cannot be read.
std::string source_of(int key) {
    KzShmImage image;
    std::string why = read_image(key, image);
    if (!why.empty()) {
        return why;
    }
    KzConfigStats stats;
    MemoryStream s(image.source);
    Element* target = &stats;
    if (!Element::route_decode(s, target)) {
        return "no source record";
    }
    return "generation " + std::to_string(stats.generation) + " taken " + std::to_string(stats.taken);
}

TEST_P(KzrconfigDb, TheSegmentIsWrittenAgainOnlyAfterTheStoredConfigurationChanged) {
    DbCluster c(GetParam());
    SKIP_WITHOUT(c);
    c.write("Kelda.cfg", "KeldaConfig = kelda.conf\n");
    c.load();
    c.write("Kelda.cfg", "KeldaDB = " + c.dsn() + "\nKeldaConfigShmKey = 5003\n");
    std::string report = in_private_ipc([&] {
        Outcome a = c.run({CONFIGURATOR});
        std::string first = source_of(5003);
        // A second run a second later finds the segment current and leaves its record as it was.
        ::usleep(1100 * 1000);
        Outcome b = c.run({CONFIGURATOR});
        std::string second = source_of(5003);
        Outcome change = c.kzrconfig({"-c", "POLLS_PER_UPDATE=4"});
        Outcome d = c.run({CONFIGURATOR});
        std::string third = source_of(5003);
        return std::to_string(a.status) + std::to_string(b.status) + std::to_string(change.status) +
               std::to_string(d.status) + " " + first.substr(0, first.find(" taken")) + " " +
               (first == second ? "kept" : "rewritten: " + first + " / " + second) + " " +
               third.substr(0, third.find(" taken"));
    });
    EXPECT_EQ(report, "0000 generation 1 kept generation 2");
}

TEST_P(KzrconfigDb, TopologyStanzasAreLoadedAfterTheFiles) {
    DbCluster c(GetParam());
    SKIP_WITHOUT(c);
    c.write("Kelda.cfg", "KeldaUserid = kelda\n");
    // The base file names a region that only the topology file defines.
    c.write("base.conf", std::string(kConfig) + "machine node3 {\n    REGION = r1\n}\n");
    c.write("topology.txt",
            "kz-config:\nPOLLS_PER_UPDATE = 9\nkz-regions:\nregion r1 {\n    REGION_MGR_LIST = cm1\n}\n");
    Outcome o =
        c.kzrconfig({"-i", "-q", "-f", c.dir().file("base.conf"), "-t", c.dir().file("topology.txt")});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(c.dir().file("base.conf") + "\n" + c.dir().file("topology.txt") + "\n"),
              std::string::npos)
        << o.out;
    o = c.kzrconfig({"-d", "POLLS_PER_UPDATE"});
    EXPECT_EQ(o.out, "POLLS_PER_UPDATE = 9\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, KzrconfigDb, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return p.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

// The paths in /tmp of the given prefix whose content holds marker (other tests' files never match it).
std::vector<std::string> tmp_files_with(const std::string& prefix, const std::string& marker) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/tmp")) {
        while (struct dirent* e = ::readdir(d)) {
            std::string path = std::string("/tmp/") + e->d_name;
            if (std::string(e->d_name).rfind(prefix, 0) == 0 &&
                harness::read_file(path).find(marker) != std::string::npos) {
                out.push_back(path);
            }
        }
        ::closedir(d);
    }
    return out;
}

TEST(KzrconfigTopology, TheTemporaryFilesGoAtTheExitAndOnSigterm) {
    KELDA_REQUIRE_ROOT("kzrconfig -i needs root");
    for (bool sigterm : {false, true}) {
        SCOPED_TRACE(sigterm ? "SIGTERM" : "answer n");
        DbCluster c(Backend::SQLite);
        c.write("Kelda.cfg", "KeldaConfig = kelda.conf\n");
        const std::string region = "r" + std::to_string(::getpid()) + (sigterm ? "t" : "n");
        c.write("topology.txt", "kz-config:\nPOLLS_PER_UPDATE = 9\nkz-regions:\nregion " + region +
                                    " {\n    REGION_MGR_LIST = cm1\n}\n");
        // kzrconfig waits at its question, its standard input an open pipe.
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        const std::string out_file = c.dir().file("out.txt");
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(in[1]);
            int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (const auto& e : c.env_) {
                ::putenv(const_cast<char*>(e.c_str()));
            }
            std::vector<std::string> words = {
                KZRCONFIG, "-i", "-f", c.dir().file("kelda.conf"), "-t", c.dir().file("topology.txt")};
            std::vector<char*> argv;
            for (auto& w : words) {
                argv.push_back(w.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ASSERT_TRUE(harness::eventually(
            [&] { return harness::read_file(out_file).find("Continue? (y/n): ") != std::string::npos; },
            20000))
            << harness::read_file(out_file);
        // The region's stanza went to the administration file, which the configuration file names.
        std::vector<std::string> admin = tmp_files_with("Kelda_admin.", "region " + region);
        ASSERT_EQ(admin.size(), 1u);
        std::vector<std::string> config = tmp_files_with("Kelda_config.", "ADMIN_FILE = " + admin[0]);
        ASSERT_EQ(config.size(), 1u);
        EXPECT_NE(harness::read_file(config[0]).find("POLLS_PER_UPDATE = 9"), std::string::npos);
        if (sigterm) {
            ::kill(pid, SIGTERM);
        } else {
            (void)!::write(in[1], "n\n", 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(in[1]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), sigterm ? 1 : 0);
        for (const std::string& path : {admin[0], config[0]}) {
            EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
        }
    }
}

TEST(Kzrconfig, OptionsAndMissingMasterFile) {
    harness::TempDir dir("kelda-kzrconfig-opts");
    std::string master = "KELDA_CONFIG=" + dir.file("none.cfg");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{}, 255, "Usage"},
        {{"-q"}, 255, "Usage"},
        {{"-i", "-c", "a=1"}, 1, "8393-038 The -i option and the -c option are not compatible."},
        {{"-c", "a=1", "-d", "a"}, 1, "8393-038 The -d option and the -c option are not compatible."},
        {{"-d", "a", "-f", "x"}, 255, "Usage"},
        {{"-?"}, 1, "Usage"},
        {{"-H"}, 0, "            -q  Quiet mode"},
        {{"-d", "POLLING_FREQUENCY"}, 255, "8394-355 Error processing configuration file. Kelda.cfg"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{KZRCONFIG};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::string out_file = dir.file("out");
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::putenv(const_cast<char*>(master.c_str()));
            std::vector<char*> argv;
            for (auto& w : words) {
                argv.push_back(w.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string out = harness::read_file(out_file);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

}  // namespace

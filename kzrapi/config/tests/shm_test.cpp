// The configuration segment: written as the configurator writes it, read back by other processes.
//
// Every test uses keys of its own, derived from its process id (ctest runs each test in a process of its
// own, so tests may run at once), a private master configuration file named by KELDA_CONFIG, and removes
// its segments and semaphore sets in TearDown, which runs also after a failed assertion.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"

using cfgtest::read_file;
using cfgtest::write_file;

namespace {

class ConfigSegment : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = 0x50000000 + ((static_cast<int>(::getpid()) & 0x3FFFFF) << 6);
        file_key_ = base_ + 40;
        KzConfig::set_shm_key_base(base_);
        KzShmConfig::lock_timeout = 10;
        master_ = dir_.file("Kelda.cfg");
        config_ = dir_.file("kelda.conf");
        master_text_ =
            "# test cluster\nKeldaConfig = kelda.conf\nKeldaConfigShmKey = " + std::to_string(file_key_) +
            "\nKeldaUserid = kelda\n";
        write_file(master_, master_text_);
        write_file(config_, cfgtest::example_config());
        ::setenv("KELDA_CONFIG", master_.c_str(), 1);
        KzConfig::resetMasterConfig();
    }

    void TearDown() override {
        for (int k = base_ + 1; k < base_ + 64; ++k) {
            int shm = ::shmget(k, 0, 0);
            if (shm >= 0) {
                ::shmctl(shm, IPC_RMID, nullptr);
            }
            int sem = ::semget(k, 0, 0);
            if (sem >= 0) {
                ::semctl(sem, 0, IPC_RMID);
            }
        }
        ::unsetenv("KELDA_CONFIG");
        KzConfig::resetMasterConfig();
        KzConfig::set_local_host_name("");
        KzConfig::initialize();
    }

    // What the configurator's refresh does: choose the key, read the files, write the segment, record a
    // key that had to be chosen anew. Returns the key (0 after a failure, reported).
    int refresh(int* new_key = nullptr) {
        KzConfig cfg;
        int key = 0;
        int fresh = 0;
        KzShmConfig* seg = nullptr;
        SimpleVector<datum> buffers(10, 5);
        try {
            seg = cfg.attachShmForRefresh(key, fresh);
            cfg.getRawConfigFromFiles();
            KzConfigStats* stats = cfg.getConfigStats();
            cfg.prepareShmBuffers(115, buffers);
            cfg.copyToSharedSegment(stats, seg, buffers);
            if (fresh) {
                KzMasterConfig::saveShmKey(key, stats->path());
            }
            stats->rel_ref("test");
        } catch (KzError* e) {
            ADD_FAILURE() << e->explain(0).data();
            delete e;
            key = 0;
        }
        KzConfig::freeBuffers(buffers);
        cfg.releaseShm(seg);
        if (new_key != nullptr) {
            *new_key = fresh;
        }
        return key;
    }

    // The permission bits of the segment of a key, -1 when there is none.
    static int mode_of(int key) {
        int id = ::shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) {
            return -1;
        }
        return ds.shm_perm.mode & 0777;
    }

    cfgtest::TempDir dir_;
    int base_ = 0;
    int file_key_ = 0;
    std::string master_;
    std::string config_;
    std::string master_text_;
};

// Runs fn in a child process; its exit code (fn's result), or -1 when it did not exit.
template <class F>
int in_child(F fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 2;
        try {
            rc = fn();
        } catch (...) {
            rc = 3;
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The mapping of the segment of key in this process: its permissions ("r--s"), empty when not mapped.
std::string mapping_of(int key) {
    char name[32];
    std::snprintf(name, sizeof name, "SYSV%08x", static_cast<unsigned>(key));
    std::string maps = read_file("/proc/self/maps");
    std::size_t at = maps.find(name);
    if (at == std::string::npos) {
        return std::string();
    }
    std::size_t line = maps.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::size_t sp = maps.find(' ', line);
    return maps.substr(sp + 1, 4);
}

}  // namespace

TEST_F(ConfigSegment, ChildReaderSeesEveryKeywordAndStanza) {
    ASSERT_EQ(refresh(), file_key_);
    EXPECT_EQ(mode_of(file_key_), 0744) << "a complete segment is marked 0744";
    const std::string expected = cfgtest::dump_process();
    ASSERT_NE(expected.find("machine node2"), std::string::npos);

    int rc = in_child([&] {
        KzConfig::initialize();
        KzConfig reader;
        KzShmConfig* seg = reader.getShm(D_ALWAYS);
        if (seg == nullptr) {
            return 10;
        }
        if (mapping_of(file_key_) != "r--s") {
            std::fprintf(stderr, "the segment is mapped %s, not read-only\n", mapping_of(file_key_).c_str());
            return 11;
        }
        int ok = reader.readFromShm(seg);
        reader.releaseShm(seg);
        if (ok != 1) {
            return 12;
        }
        std::string got = cfgtest::dump_process();
        if (got != expected) {
            std::fprintf(stderr, "read back:\n%s\nwritten:\n%s\n", got.c_str(), expected.c_str());
            return 13;
        }
        KzStanza* eth0 = KzConfig::get_stanza("node2/eth0", KZ_ADAPTER_STANZA);
        if (KzConfig::this_cluster == nullptr || KzConfig::this_cluster->name() != "demo" ||
            eth0 == nullptr || eth0->get_string(KW_INTERFACE_ADDRESS) != "10.0.0.12" || !eth0->isCurrent()) {
            return 14;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ConfigSegment, ForeignSegmentOnTheFirstKeyLeadsToTheNextKey) {
    // Another application's segment under the key of the master file.
    int foreign = ::shmget(file_key_, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(foreign, 0);
    void* at = ::shmat(foreign, nullptr, 0);
    std::memcpy(at, "somebody else's data", 21);
    ::shmdt(at);

    int fresh = 0;
    int key = refresh(&fresh);
    EXPECT_EQ(key, KzConfig::generateShmKey(2));
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(mode_of(key), 0744);
    // The master file: its key line replaced by the new one, at the end; every other line as it was.
    EXPECT_EQ(read_file(master_),
              "# test cluster\nKeldaConfig = kelda.conf\nKeldaUserid = kelda\nKeldaConfigShmKey = " +
                  std::to_string(key) + "\n");
    // The foreign segment is untouched and no semaphore set was left under its key.
    at = ::shmat(foreign, nullptr, SHM_RDONLY);
    EXPECT_EQ(std::memcmp(at, "somebody else's data", 21), 0);
    ::shmdt(at);
    EXPECT_EQ(mode_of(file_key_), 0600);
    EXPECT_LT(::semget(file_key_, 0, 0), 0);

    // Readers follow the key now in the master file.
    KzConfig::resetMasterConfig();
    KzConfig::initialize();
    KzConfig reader;
    string error;
    ASSERT_EQ(reader.readConfiguration(&error), 1) << error.data();
    EXPECT_STREQ(KzConfig::this_cluster->name().data(), "demo");
}

TEST_F(ConfigSegment, UpToDateUntilAConfigurationFileChanges) {
    ASSERT_EQ(refresh(), file_key_);
    auto up_to_date = [&] {
        KzConfig cfg;
        int key = 0, fresh = 0;
        KzShmConfig* seg = cfg.attachShmForRefresh(key, fresh);
        int rc = cfg.isUpToDate(seg);
        cfg.releaseShm(seg);
        return rc;
    };
    EXPECT_EQ(up_to_date(), 1);
    write_file(config_, cfgtest::example_config() + "# a comment changes the file\n");
    EXPECT_EQ(up_to_date(), 0);
}

TEST_F(ConfigSegment, FailedRefreshesLeaveTheConfigurationInForce) {
    ASSERT_EQ(refresh(), file_key_);
    // A configuration with a fault is refused before the segment is touched.
    write_file(config_, cfgtest::example_config() + "POLLING_FREQUENCY = 7\n");
    {
        KzConfig cfg;
        int key = 0, fresh = 0;
        KzShmConfig* seg = cfg.attachShmForRefresh(key, fresh);
        try {
            cfg.getRawConfigFromFiles();
            ADD_FAILURE() << "a configuration with a fault was loaded";
        } catch (KzError* e) {
            std::string example = cfgtest::example_config();
            std::string where =
                "kelda.conf:" + std::to_string(std::count(example.begin(), example.end(), '\n') + 1) +
                ": POLLING_FREQUENCY is set twice";
            EXPECT_NE(std::string(e->text().data()).find(where), std::string::npos) << e->text().data();
            delete e;
        }
        cfg.releaseShm(seg);
    }
    // A writer that stages a new configuration but never publishes it changes nothing either.
    {
        KzConfig cfg;
        int key = 0, fresh = 0;
        KzShmConfig* seg = cfg.attachShmForRefresh(key, fresh);
        datum junk{const_cast<char*>("junk"), 4};
        SimpleVector<datum> none(0, 5);
        seg->updateConfigSourceData(nullptr, none);
        seg->writeBuffer(junk, KZ_CLASS_STANZA);
        cfg.releaseShm(seg);
    }
    EXPECT_EQ(mode_of(file_key_), 0744);
    KzConfig::initialize();
    KzConfig reader;
    string error;
    ASSERT_EQ(reader.readConfiguration(&error), 1) << error.data();
    EXPECT_EQ(KzConfig::get_stanza("node1", KZ_MACHINE_STANZA)->get_int(KW_POLLING_FREQUENCY), 10);
}

TEST_F(ConfigSegment, ReadersRebuildOnReconfiguration) {
    ASSERT_EQ(refresh(), file_key_);
    KzConfig::initialize();
    KzConfigStartd startd;
    KzConfig::set_local_host_name("node2.example.com");
    string error;
    ASSERT_EQ(startd.readConfiguration(&error), 1) << error.data();
    EXPECT_EQ(startd.polling_frequency, 5);
    EXPECT_EQ(startd.polls_per_update, 6);
    EXPECT_STREQ(startd.starter.data(), "/opt/kelda/bin/Kelda_starter");
    KzStanza* old_node2 = KzConfig::find_stanza("node2", KZ_MACHINE_STANZA);
    ASSERT_NE(old_node2, nullptr);
    EXPECT_TRUE(old_node2->isCurrent());

    // The administrator changes node2 and the configurator writes the segment again; SIGHUP makes the
    // daemon read it again.
    std::string text = cfgtest::example_config();
    std::size_t at = text.find("POLLING_FREQUENCY = 5");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 21, "POLLING_FREQUENCY = 3");
    write_file(config_, text);
    ASSERT_EQ(refresh(), file_key_);
    int count = KzConfig::global_config_count;
    ASSERT_EQ(startd.readConfiguration(&error), 1) << error.data();
    EXPECT_EQ(startd.polling_frequency, 3);
    EXPECT_EQ(KzConfig::global_config_count, count + 1);
    EXPECT_FALSE(old_node2->isCurrent());  // a holder can tell that its stanza was replaced
    EXPECT_EQ(old_node2->get_int(KW_POLLING_FREQUENCY), 5);
    EXPECT_TRUE(KzConfig::get_stanza("node2", KZ_MACHINE_STANZA)->isCurrent());
    old_node2->rel_ref("test");

    KzConfigSchedd schedd;
    KzConfig::set_local_host_name("cm1");
    ASSERT_EQ(schedd.readConfiguration(&error), 1) << error.data();
    EXPECT_EQ(schedd.schedd_stream_port, 9605);
    EXPECT_STREQ(schedd.spool.data(), "/var/kelda/spool");
    EXPECT_STREQ(schedd.history.data(), "/var/kelda/spool/history");
    EXPECT_EQ(KzConfig::accountingFlags(), 1);
    EXPECT_TRUE(KzConfig::isAdministrator("root"));
    EXPECT_FALSE(KzConfig::isAdministrator("nobody"));
}

TEST_F(ConfigSegment, RemovalTakesOursAndLeavesOthers) {
    ASSERT_EQ(refresh(), file_key_);
    int ours = ::shmget(file_key_, 0, 0);
    int foreign = ::shmget(base_ + 3, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(foreign, 0);
    std::vector<int> all = KzShmConfig::listSegments(0);
    std::vector<int> kept = KzShmConfig::listSegments(file_key_);
    EXPECT_NE(std::find(all.begin(), all.end(), ours), all.end());
    EXPECT_EQ(std::find(kept.begin(), kept.end(), ours), kept.end());
    int sems = 0, segs = 0;
    EXPECT_EQ(KzShmConfig::removeSegment(foreign, &sems, &segs, 0), 0);
    EXPECT_EQ(KzShmConfig::removeSegment(ours, &sems, &segs, 0), 1);
    EXPECT_EQ(segs, 1);
    EXPECT_EQ(sems, 1);
    EXPECT_LT(::shmget(file_key_, 0, 0), 0);
    EXPECT_LT(::semget(file_key_, 0, 0), 0);
    EXPECT_GE(::shmget(base_ + 3, 0, 0), 0);
}

TEST_F(ConfigSegment, RawBuffersCarryTheWholeConfiguration) {
    KzConfig cfg;
    ASSERT_NO_THROW(cfg.getRawConfigFromFiles());
    const std::string expected = cfgtest::dump_process();
    SimpleVector<datum> buffers(10, 5);
    cfg.prepareRawConfigBuffers(buffers);
    ASSERT_EQ(buffers.size(), 8);

    KzConfig::initialize();
    KzConfig other;
    string error;
    ASSERT_EQ(other.readRawConfigBuffers(buffers, &error), 1) << error.data();
    EXPECT_EQ(cfgtest::dump_process(), expected);
    EXPECT_EQ(other.globalNonExpandableConfigStrings.size(), cfg.globalNonExpandableConfigStrings.size());
    EXPECT_STREQ(other.globalExpandableConfigStrings.values[0].data(), "$(LOG)/ScheddLog");

    // A buffer cut short is refused and the configuration in force stays.
    int count = KzConfig::global_config_count;
    buffers[5].dsize /= 2;
    EXPECT_EQ(other.readRawConfigBuffers(buffers, &error), 0);
    EXPECT_NE(std::string(error.data()).find("Cannot route CLUSTER stanza demo"), std::string::npos)
        << error.data();
    EXPECT_EQ(KzConfig::global_config_count, count);
    EXPECT_EQ(cfgtest::dump_process(), expected);
    KzConfig::freeBuffers(buffers);
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs fn in a child process as the user nobody; its exit code, or -1.
template <class F>
int as_nobody(F fn) {
    return in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return 90;
        }
        return fn();
    });
}

// The bytes of the segment of key, empty when there is none.
std::vector<unsigned char> segment_bytes(int key) {
    int id = ::shmget(key, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) {
        return {};
    }
    void* at = ::shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        return {};
    }
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(at),
                                     static_cast<unsigned char*>(at) + ds.shm_segsz);
    ::shmdt(at);
    return bytes;
}

// What another user's or a careless owner's objects on a key look like: ids, modes, content, values.
std::string snapshot(int key) {
    std::string out;
    int shm = ::shmget(key, 0, 0);
    if (shm >= 0) {
        std::vector<unsigned char> bytes = segment_bytes(key);
        struct shmid_ds ds {};
        ::shmctl(shm, IPC_STAT, &ds);
        out += "shm " + std::to_string(shm) + " mode " + std::to_string(ds.shm_perm.mode & 0777) + " hash " +
               std::to_string(KzConfigStats::bytes_hash(bytes.data(), bytes.size())) + "\n";
    }
    int sem = ::semget(key, 0, 0);
    if (sem >= 0) {
        unsigned short values[2] = {9, 9};
        ::semctl(sem, 0, GETALL, values);
        out += "sem " + std::to_string(sem) + " values " + std::to_string(values[0]) + "," +
               std::to_string(values[1]) + "\n";
    }
    return out;
}

}  // namespace

TEST_F(ConfigSegment, AnotherUsersObjectsOnTheKeyAreNeitherUsedNorTouched) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: objects are made as another user";
    }
    // A whole configuration image, as any user can copy it out of a readable segment.
    ASSERT_EQ(refresh(), file_key_);
    std::vector<unsigned char> image = segment_bytes(file_key_);
    ASSERT_FALSE(image.empty());
    auto make_segment = [&](mode_t mode) {
        int id = ::shmget(file_key_, image.size(), IPC_CREAT | IPC_EXCL | mode);
        void* at = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (at == reinterpret_cast<void*>(-1)) {
            return 1;
        }
        std::memcpy(at, image.data(), image.size());
        ::shmdt(at);
        return 0;
    };
    struct Case {
        const char* name;
        std::function<int()> make;
        bool readers_refuse;
    } cases[] = {
        {"a user's segment", [&] { return as_nobody([&] { return make_segment(0744); }); }, true},
        {"a user's semaphore set",
         [&] {
             return as_nobody(
                 [&] { return ::semget(file_key_, 2, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; });
         },
         false},
        {"root's segment that others may write", [&] { return make_segment(0766); }, true},
        {"root's semaphore set that others may change",
         [&] { return ::semget(file_key_, 2, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(c.make(), 0);
        std::string before = snapshot(file_key_);
        if (c.readers_refuse) {
            KzConfig reader;
            string error;
            EXPECT_EQ(reader.readConfiguration(&error), 0);
            EXPECT_NE(std::string(error.data()).find("was not made by root or may be written by others"),
                      std::string::npos)
                << error.data();
        }
        // The refresh moves on to the next key and records it; the objects stay as they were.
        int fresh = 0;
        EXPECT_EQ(refresh(&fresh), KzConfig::generateShmKey(2));
        EXPECT_EQ(fresh, 1);
        EXPECT_EQ(mode_of(KzConfig::generateShmKey(2)), 0744);
        int sems = 0, segs = 0;
        int id = ::shmget(file_key_, 0, 0);
        if (id >= 0) {
            EXPECT_EQ(KzShmConfig::removeSegment(id, &sems, &segs, 0), 0);
        }
        EXPECT_EQ(snapshot(file_key_), before);
        EXPECT_EQ(sems + segs, 0);
    }
}

namespace {

// Configuration i of the concurrent test: the example and a marker class whose priority is i, with
// classes c0, c1 ... of that priority, more of them for some i than for others (the segment grows).
int classes_of(int i) {
    return 1 + (i % 5) * 300;
}

std::string config_of(int i) {
    std::string text =
        cfgtest::example_config() + "class marker {\n    PRIORITY = " + std::to_string(i) + "\n}\n";
    for (int j = 0; j < classes_of(i); ++j) {
        text += "class c" + std::to_string(j) + " {\n    PRIORITY = " + std::to_string(i) + "\n}\n";
    }
    return text;
}

// Reads the configuration until the stop file exists; reports "reads failures torn configurations" (the
// number of different configurations seen) and the first fault on the pipe.
int read_until(const std::string& stop, int out) {
    int reads = 0, failures = 0, torn = 0;
    std::set<int> seen;
    std::string first;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(stop.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        KzConfig reader;
        string why;
        ++reads;
        if (!reader.readConfiguration(&why)) {
            ++failures;
            if (first.empty()) {
                first = std::string("failed: ") + why.data();
            }
            continue;
        }
        KzStanza* marker = KzConfig::get_stanza("marker", KZ_CLASS_STANZA);
        int i = marker != nullptr ? marker->get_int(KW_PRIORITY) : -1;
        seen.insert(i);
        int count = 0;
        bool same = true;
        KzStanzaTree* t = KzConfig::select_tree(KZ_CLASS_STANZA);
        BT_Path cursor(&t->tree);
        BT_Path::PathVector path;
        for (void* e = cursor.locate_first(path); e != nullptr; e = cursor.locate_next(path)) {
            KzStanza* s = static_cast<KzStanza*>(e);
            if (s->name().data()[0] == 'c') {
                ++count;
                same = same && s->get_int(KW_PRIORITY) == i;
            }
        }
        if (i < 0 || count != classes_of(i) || !same) {
            ++torn;
            if (first.empty()) {
                first = "torn: marker " + std::to_string(i) + " with " + std::to_string(count) + " classes";
            }
        }
    }
    std::string report = std::to_string(reads) + " " + std::to_string(failures) + " " + std::to_string(torn) +
                         " " + std::to_string(seen.size()) + " " + first;
    return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}

}  // namespace

TEST_F(ConfigSegment, ReadersNeverSeeAHalfWrittenSegment) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: one reader runs as another user";
    }
    // The reader without any right but reading: the master file must be readable by it.
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(master_.c_str(), 0644);
    write_file(config_, config_of(0));
    ASSERT_EQ(refresh(), file_key_);
    std::string stop = dir_.file("stop");
    struct Reader {
        pid_t pid;
        int pipe;
    };
    std::vector<Reader> readers;
    for (bool nobody : {false, true, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (nobody &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(90);
            }
            ::_exit(read_until(stop, fds[1]));
        }
        ::close(fds[1]);
        readers.push_back({pid, fds[0]});
    }
    // The configurator's rewrites, in place and into larger segments that replace the one readers hold.
    for (int i = 1; i <= 40; ++i) {
        write_file(config_, config_of(i));
        ASSERT_EQ(refresh(), file_key_);
    }
    write_file(stop, "");
    for (const Reader& r : readers) {
        std::string report = cfgtest::read_fd(r.pipe);
        ::close(r.pipe);
        int status = 0;
        ::waitpid(r.pid, &status, 0);
        std::istringstream in(report);
        int reads = 0, failures = -1, torn = -1, configurations = 0;
        in >> reads >> failures >> torn >> configurations;
        EXPECT_EQ(failures, 0) << report;
        EXPECT_EQ(torn, 0) << report;
        EXPECT_GE(configurations, 2) << "the reader never overlapped a rewrite: " << report;
    }
}

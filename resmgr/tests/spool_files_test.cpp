// The resource manager's spool files: the job key sets and the scheduler registrations, as they are made,
// read back, shared by two managers of one spool, and kept whole when they cannot be read, locked or
// written.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "tests/harness/harness.h"

namespace {

class SpoolFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_model_allocators();
        ContextFactory::add_context_allocator(KZ_JOB_KEY_SET, &JobKeySet::createNew);
        ContextFactory::add_context_allocator(KZ_SCHEDULER_REGISTRATION, &SchedulerRegistration::createNew);
        SpoolRecordFile::lock_attempts = 3;
        SpoolRecordFile::lock_retry_ms = 20;
    }

    JobKeySet* keyOf(JobKeySetManager& m, const char* name) {
        m.writeLock("test", "job_keys");
        JobKeySet* s = m.getJobKeySet(name);
        m.unlock("test", "job_keys");
        return s;
    }
    int startOf(JobKeySetManager& m, const char* name) {
        JobKeySet* s = keyOf(m, name);
        return s != nullptr ? s->start() : -1;
    }
    JobKeySetManager& fresh(std::unique_ptr<JobKeySetManager>& m) {
        m = std::make_unique<JobKeySetManager>();
        m->spoolDirectory(dir.path().c_str());
        m->loadJobKeySets();
        return *m;
    }
    // A key file written with the manager's own encoding, holding these starts (name "h<start>").
    void writeKeys(const std::vector<int>& starts, int version = 210) {
        ContextList<JobKeySet> list;
        list.ownsElements = 1;
        list.refCounted = false;
        for (int s : starts) {
            ContextList<JobKeySet>::cursor_t c = nullptr;
            list.insert_last(new JobKeySet(("h" + std::to_string(s)).c_str(), s), c);
        }
        SpoolRecordFile f("test", "keys");
        f.directory(dir.path().c_str());
        ASSERT_TRUE(f.open());
        ASSERT_TRUE(f.replace([&](KzStream& s) { return list.routeFastPath(s); }, "test"));
        f.close();
        if (version != 210) {
            // The version word is the first XDR int after the record mark.
            int fd = ::open(dir.file("keys").c_str(), O_WRONLY);
            unsigned char v[4] = {0, 0, 0, static_cast<unsigned char>(version)};
            ASSERT_EQ(::pwrite(fd, v, 4, 4), 4);
            ::close(fd);
        }
    }

    harness::TempDir dir{"kelda-resmgr-spool"};
};

TEST_F(SpoolFiles, KeyRangesAreAssignedInOrderAndKeptAcrossRestarts) {
    std::unique_ptr<JobKeySetManager> m;
    fresh(m);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(startOf(*m, "nodeA"), 0x10000);
    EXPECT_EQ(startOf(*m, "nodeB"), 0x20000);
    EXPECT_EQ(startOf(*m, "nodeA"), 0x10000);
    fresh(m);
    EXPECT_EQ(m->count(), 2);
    EXPECT_EQ(startOf(*m, "nodeB"), 0x20000);
    EXPECT_EQ(startOf(*m, "NODEA"), 0x30000);  // names compare exactly
}

TEST_F(SpoolFiles, ANewNameTakesTheLowestFreeRangeWhateverTheVersionWord) {
    writeKeys({0x10000, 0x30000}, 205);
    std::unique_ptr<JobKeySetManager> m;
    fresh(m);
    EXPECT_EQ(m->count(), 2);
    EXPECT_EQ(startOf(*m, "new"), 0x20000);
}

TEST_F(SpoolFiles, EveryRangeTakenAssignsNothingAndWritesNothing) {
    std::vector<int> all;
    for (long long s = JobKeySetManager::kFirstStart; s <= JobKeySetManager::kLastStart; s += 0x10000) {
        all.push_back(static_cast<int>(s));
    }
    writeKeys(all);
    std::unique_ptr<JobKeySetManager> m;
    fresh(m);
    std::string before = harness::read_file(dir.file("keys"));
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(keyOf(*m, "one-too-many"), nullptr);
    EXPECT_TRUE(log.contains("getJobKeySet() ERROR - Ran out of free JobKeySets."));
    EXPECT_EQ(harness::read_file(dir.file("keys")), before);
}

TEST_F(SpoolFiles, AnAssignmentSeesWhatAnotherManagerOfTheSpoolAssigned) {
    std::unique_ptr<JobKeySetManager> first;
    std::unique_ptr<JobKeySetManager> second;
    fresh(first);
    fresh(second);
    EXPECT_EQ(startOf(*first, "nodeA"), 0x10000);
    // The second loaded before nodeA was assigned: it reads the file back before assigning.
    EXPECT_EQ(startOf(*second, "nodeB"), 0x20000);
    EXPECT_EQ(startOf(*second, "nodeA"), 0x10000);
}

TEST_F(SpoolFiles, AnUnreadableKeyFileHandsOutNoRange) {
    std::unique_ptr<JobKeySetManager> m;
    fresh(m);
    EXPECT_EQ(startOf(*m, "nodeA"), 0x10000);
    // Another writer left garbage: nothing is assigned from what could not be read, and it stays.
    {
        std::ofstream f(dir.file("keys"), std::ios::binary | std::ios::trunc);
        f << std::string("\x80\x00\x00\x10garbage-garbage", 20);
    }
    std::string garbage = harness::read_file(dir.file("keys"));
    EXPECT_EQ(keyOf(*m, "nodeB"), nullptr);
    EXPECT_EQ(harness::read_file(dir.file("keys")), garbage);
    EXPECT_EQ(startOf(*m, "nodeA"), 0x10000);  // a known name still gets its range
}

TEST_F(SpoolFiles, AKeyFileThatWentAwayIsWrittenAgainWithEveryKnownRange) {
    std::unique_ptr<JobKeySetManager> m;
    fresh(m);
    EXPECT_EQ(startOf(*m, "nodeA"), 0x10000);
    ASSERT_EQ(::unlink(dir.file("keys").c_str()), 0);
    EXPECT_EQ(startOf(*m, "nodeB"), 0x20000);
    std::unique_ptr<JobKeySetManager> reloaded;
    fresh(reloaded);
    EXPECT_EQ(reloaded->count(), 2);
    EXPECT_EQ(startOf(*reloaded, "nodeA"), 0x10000);
}

TEST_F(SpoolFiles, RegistrationsAreStoredWholeOrNotAtAll) {
    rmdSchedulerRegistrationManager r;
    r.spoolDirectory(dir.path().c_str());
    {
        RegistryLock lock(r, "test");
        r.loadSchedulerRegistrations();
        EXPECT_EQ(r.count(), 0);
        EXPECT_TRUE(r.storeSchedulerRegistration(new SchedulerRegistration("s1", "hostA", 7001)));
    }
    std::string stored = harness::read_file(dir.file("scheduler_registrations"));
    pid_t holder = harness::hold_write_lock(dir.file("scheduler_registrations"));
    ASSERT_GT(holder, 0);
    {
        LogCapture log(D_SCHEDULER);
        RegistryLock lock(r, "test");
        // Not stored: the registry keeps no reference, so the test's own holder frees it.
        Ref<SchedulerRegistration> s2(new SchedulerRegistration("s2", "hostB", 7002), "test");
        EXPECT_FALSE(r.storeSchedulerRegistration(s2.get()));
        EXPECT_FALSE(r.removeSchedulerRegistration("s1"));
        EXPECT_TRUE(log.contains("Failed to acquire a lock on"));
        EXPECT_EQ(r.count(), 1);
        EXPECT_EQ(r.getSchedulerRegistration("s2"), nullptr);
    }
    harness::kill_and_reap(holder);
    EXPECT_EQ(harness::read_file(dir.file("scheduler_registrations")), stored);
    // A second manager of the same spool (an alternate) sees what the first stored.
    rmdSchedulerRegistrationManager other;
    other.spoolDirectory(dir.path().c_str());
    RegistryLock lock(other, "test");
    other.loadSchedulerRegistrations();
    ASSERT_NE(other.getSchedulerRegistration("s1"), nullptr);
    EXPECT_EQ(other.getSchedulerRegistration("s1")->port(), 7001);
    EXPECT_TRUE(other.removeSchedulerRegistration("s1"));
    EXPECT_FALSE(other.removeSchedulerRegistration("s1"));
    r.loadSchedulerRegistrations();
    EXPECT_EQ(r.count(), 0);
}

}  // namespace

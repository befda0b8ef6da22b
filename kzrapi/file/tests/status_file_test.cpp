// A step's status file on a real file: records come back by kind, a record written again replaces the old
// one, the state of a Status goes through its recorder, a damaged file is an error and not data, and step
// ids that would leave the directory name no file at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/StarterWire.h"

namespace {

// Each test gets a directory of its own, so step ids used by two tests, such as node1.5.0, never
// meet on disk.
class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "kz_statusfile_XXXXXX";
        dir_ = pattern;
        // mkdtemp writes the chosen name over the six X in dir_ itself, so from here on dir_ is
        // the real path. The fatal assertion keeps the test body from running without a directory.
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(StatusFileTest, RecordsComeBackByKindAndAreReplaced) {
    StatusFile f(dir_.c_str(), "node1.4.0");
    EXPECT_EQ(f.fileExists(), 0);
    int none = 0;
    EXPECT_EQ(f.restore(StatusFile::STARTER_PID, none), StatusFile::ERROR);  // no file yet
    ASSERT_EQ(f.create(), StatusFile::OK);
    // A second create answers EXISTS, so a caller can tell a file it made from one that was there.
    EXPECT_EQ(f.create(), StatusFile::EXISTS);
    EXPECT_EQ(f.save(StatusFile::STARTER_PID, 4242), StatusFile::OK);
    // The LL suffix matters: the record is saved with the size of a long long and comes back only
    // into a variable of that size. Reading it into an int further down answers MISSING.
    EXPECT_EQ(f.save(StatusFile::DISPATCH_TIME, 1700000000LL), StatusFile::OK);
    EXPECT_EQ(f.save(StatusFile::CLASS_NAME, string("small")), StatusFile::OK);
    rusage64 ru{};
    ru.ru_utime_sec = 3;
    ru.ru_utime_usec = 250000;
    EXPECT_EQ(f.save(StatusFile::JOB_RUSAGE, ru), StatusFile::OK);
    // The kind was saved as 4242 above, and the restore below must give 4343.
    EXPECT_EQ(f.save(StatusFile::STARTER_PID, 4343), StatusFile::OK);

    // A second object on the same path, so its answers come from the disk and not from anything f
    // holds. Giving the full path also pins how the name is built: the directory, "/job_status."
    // and the step id.
    StatusFile again(string((dir_ + "/job_status.node1.4.0").c_str()));
    int pid = 0;
    long long when = 0;
    string cls;
    rusage64 back{};
    EXPECT_EQ(again.restore(StatusFile::STARTER_PID, pid), StatusFile::OK);
    EXPECT_EQ(pid, 4343);
    EXPECT_EQ(again.restore(StatusFile::DISPATCH_TIME, when), StatusFile::OK);
    EXPECT_EQ(when, 1700000000LL);
    EXPECT_EQ(again.restore(StatusFile::CLASS_NAME, cls), StatusFile::OK);
    EXPECT_STREQ(cls.data(), "small");
    EXPECT_EQ(again.restore(StatusFile::JOB_RUSAGE, back), StatusFile::OK);
    EXPECT_EQ(back.ru_utime_usec, 250000);
    // Absent, and present with another size than asked.
    EXPECT_EQ(again.restore(StatusFile::TREE_LEVEL, pid), StatusFile::MISSING);
    EXPECT_EQ(again.restore(StatusFile::DISPATCH_TIME, pid), StatusFile::MISSING);
    EXPECT_EQ(again.remove(), StatusFile::OK);
    EXPECT_EQ(again.fileExists(), 0);
    // Removing a file that is already gone is OK, so a cleanup may run twice.
    EXPECT_EQ(again.remove(), StatusFile::OK);
}

// A batch replaces and adds its records in one write, the later of a kind given twice kept; a batch with a
// record too long, or on a file that is not there, writes nothing.
TEST_F(StatusFileTest, ABatchWritesItsRecordsAtOnce) {
    StatusFile f(dir_.c_str(), "node1.5.0");
    StatusFile::Batch first;
    first.add(StatusFile::STARTER_PID, 1);
    // A save does not make the file; create has to come first.
    EXPECT_EQ(f.save(first), StatusFile::ERROR);
    ASSERT_EQ(f.create(), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::STARTER_PID, 1), StatusFile::OK);
    StatusFile::Batch batch;
    // STARTER_PID is 1 on disk and comes twice in the batch, as 2 and then 3, so 3 is the value
    // expected back.
    batch.add(StatusFile::STARTER_PID, 2)
        .add(StatusFile::CLASS_NAME, string("small"))
        .add(StatusFile::DISPATCH_TIME, 1700000000LL)
        .add(StatusFile::STARTER_PID, 3);
    ASSERT_EQ(f.save(batch), StatusFile::OK);
    StatusFile::Snapshot s(f);
    int pid = 0;
    long long when = 0;
    string cls;
    EXPECT_EQ(s.restore(StatusFile::STARTER_PID, pid), StatusFile::OK);
    EXPECT_EQ(pid, 3);
    EXPECT_EQ(s.restore(StatusFile::DISPATCH_TIME, when), StatusFile::OK);
    EXPECT_EQ(when, 1700000000LL);
    EXPECT_EQ(s.restore(StatusFile::CLASS_NAME, cls), StatusFile::OK);
    EXPECT_STREQ(cls.data(), "small");
    // One byte more than 16 MiB: 16777216 + 1.
    std::vector<unsigned char> huge((16u << 20) + 1, 'x');
    StatusFile::Batch too_long;
    // The short record stands before the one that is too long. STARTER_PID still being 3
    // afterwards shows that the batch is refused as a whole and not written up to the bad record.
    too_long.add(StatusFile::STARTER_PID, 4).add(StatusFile::MESSAGE, huge.data(), huge.size());
    EXPECT_EQ(f.save(too_long), StatusFile::ERROR);
    EXPECT_EQ(f.restore(StatusFile::STARTER_PID, pid), StatusFile::OK);
    EXPECT_EQ(pid, 3);
}

// A snapshot answers every record as the file did when it was read, later writes unseen; a file that
// cannot be read makes every answer an error.
TEST_F(StatusFileTest, ASnapshotAnswersAsTheFileDidWhenItWasRead) {
    StatusFile f(dir_.c_str(), "node1.7.0");
    EXPECT_EQ(StatusFile::Snapshot(f).result(), StatusFile::ERROR);  // no file yet
    ASSERT_EQ(f.create(), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::STARTER_PID, 4242), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::MESSAGE, string("restored")), StatusFile::OK);
    // The file is read here. The two saves that follow change STARTER_PID to 4343 and add
    // TREE_LEVEL, yet snap must go on answering 4242 and MISSING.
    const StatusFile::Snapshot snap(f);
    ASSERT_EQ(f.save(StatusFile::STARTER_PID, 4343), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::TREE_LEVEL, 2), StatusFile::OK);
    int pid = 0;
    long long wide = 0;
    string text;
    // result() tells whether the file could be read, not whether a kind is in it: it is OK here
    // although TREE_LEVEL is MISSING below.
    EXPECT_EQ(snap.result(), StatusFile::OK);
    EXPECT_EQ(snap.restore(StatusFile::STARTER_PID, pid), StatusFile::OK);
    EXPECT_EQ(pid, 4242);
    EXPECT_EQ(snap.restore(StatusFile::MESSAGE, text), StatusFile::OK);
    EXPECT_STREQ(text.data(), "restored");
    EXPECT_EQ(snap.restore(StatusFile::TREE_LEVEL, pid), StatusFile::MISSING);
    EXPECT_EQ(snap.restore(StatusFile::STARTER_PID, wide), StatusFile::MISSING);  // another size
    EXPECT_EQ(f.restore(StatusFile::STARTER_PID, pid), StatusFile::OK);
    EXPECT_EQ(pid, 4343);
    // A damaged file.
    int fd = ::open(f.fileName().data(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // O_TRUNC has emptied the file, so these eight bytes are all it holds.
    ASSERT_EQ(::write(fd, "garbage!", 8), 8);
    ::close(fd);
    const StatusFile::Snapshot damaged(f);
    EXPECT_EQ(damaged.result(), StatusFile::ERROR);
    // ERROR and not MISSING, so a caller can tell an unreadable file from a record that was never
    // written.
    EXPECT_EQ(damaged.restore(StatusFile::STARTER_PID, pid), StatusFile::ERROR);
}

TEST_F(StatusFileTest, StatusStateGoesThroughItsRecorder) {
    StatusFile f(dir_.c_str(), "node1.5.0");
    ASSERT_EQ(f.create(), StatusFile::OK);
    Status st;
    // Set before the first change, since the test makes no save of its own: the records read below
    // come from the calls on st.
    st.recorder(&f);
    EXPECT_EQ(st.state(Status::STATE_PENDING), 0);
    EXPECT_EQ(st.startTime(77), 0);
    int code = 0;
    long long t = 0;
    EXPECT_EQ(f.restore(StatusFile::STATE, code), StatusFile::OK);
    // The literal pins the number stored for STATE_PENDING; a change in the stored numbering fails
    // here.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(f.restore(StatusFile::START_TIME, t), StatusFile::OK);
    EXPECT_EQ(t, 77);
    // A file that can no longer be written makes the state change answer 2.
    ASSERT_EQ(f.remove(), StatusFile::OK);
    EXPECT_EQ(st.state(Status::STATE_RUNNING), 2);
    // The new state is kept in memory although it could not be recorded. An answer of 2 therefore
    // does not mean that the change was undone.
    EXPECT_EQ(st.state(), Status::STATE_RUNNING);
    st.recorder(nullptr);
}

TEST_F(StatusFileTest, DamagedFilesAreErrors) {
    StatusFile f(dir_.c_str(), "node1.6.0");
    std::string path = f.fileName().data();
    // The lengths 16 and 10 are given because the bytes contain zeros; built from a plain C
    // string, both would end after 9 characters. The last text is the second one cut off after 10
    // bytes.
    for (const std::string& bytes :
         {std::string("garbage!"), std::string("KZSTATF1\x06\0\0\0\xff\xff\0\0", 16),
          std::string("KZSTATF1\x06\0", 10)}) {
        // O_CREAT is for the first round, as create is not called here. O_TRUNC keeps the tail of
        // the 16 byte text from staying behind the 10 byte one.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        int v = 0;
        EXPECT_EQ(f.restore(StatusFile::STARTER_PID, v), StatusFile::ERROR) << bytes.size();
        // A save into a damaged file is refused too. The length printed on failure (8, 16 or 10)
        // tells which text it was.
        EXPECT_EQ(f.save(StatusFile::STARTER_PID, 1), StatusFile::ERROR) << bytes.size();
    }
}

TEST_F(StatusFileTest, StepIdsThatLeaveTheDirectoryNameNoFile) {
    for (const char* id : {"", ".", "..", "../x", "a/b", "/etc"}) {
        StatusFile f(dir_.c_str(), id);
        EXPECT_FALSE(f.valid()) << id;
        EXPECT_EQ(f.create(), StatusFile::ERROR) << id;
        // UsageFile refuses the same ids by giving an empty name.
        EXPECT_EQ(UsageFile::fileName(dir_.c_str(), id).length(), 0) << id;
    }
    EXPECT_TRUE(StatusFile::validStepId("node1.example.com.12.0"));
    // Dots are refused only as the whole id; inside a name without a slash they do not lead out of
    // the directory.
    EXPECT_TRUE(StatusFile::validStepId("a..b"));
    // A link planted in the file's place is not followed.
    std::string target = dir_ + "/elsewhere";
    // The target does not exist, so anything that wrote through the link would make it. The stat
    // at the end must fail to show that neither create nor save did.
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/job_status.node1.7.0").c_str()), 0);
    StatusFile f(dir_.c_str(), "node1.7.0");
    EXPECT_EQ(f.create(), StatusFile::EXISTS);
    EXPECT_EQ(f.save(StatusFile::STARTER_PID, 1), StatusFile::ERROR);
    struct stat st {};
    EXPECT_NE(::stat(target.c_str(), &st), 0);
}

TEST_F(StatusFileTest, ConcurrentWritersKeepEveryRecord) {
    StatusFile f(dir_.c_str(), "node1.8.0");
    ASSERT_EQ(f.create(), StatusFile::OK);
    std::vector<std::thread> writers;
    for (int k = 0; k < 8; ++k) {
        // k is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined below.
        writers.emplace_back([&, k] {
            StatusFile mine(dir_.c_str(), "node1.8.0");
            for (int i = 0; i < 50; ++i) {
                // Each thread has a kind of its own, 200 to 207, in one shared file. A save that
                // wrote back an outdated copy of the file would lose another thread's record.
                EXPECT_EQ(mine.save(200 + k, i), StatusFile::OK);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    for (int k = 0; k < 8; ++k) {
        // Starts at a value no thread writes, so a restore that sets nothing cannot pass for the
        // last value, 49.
        int v = -1;
        EXPECT_EQ(f.restore(200 + k, v), StatusFile::OK);
        EXPECT_EQ(v, 49);
    }
}

TEST(StarterWire, StatusBufferRoundTrip) {
    Status st;
    st.state(Status::STATE_COMPLETED);
    // 768, the wait status of a process that exited with code 3.
    st.exitStatus(3 << 8);
    st.setMessage("done", 2);
    datum d{};
    ASSERT_EQ(StarterWire::encodeStatusBuffer(st, &d), 1);
    Status back;
    EXPECT_EQ(StarterWire::decodeStatusBuffer(d, back), 1);
    EXPECT_EQ(back.state(), Status::STATE_COMPLETED);
    EXPECT_EQ(back.exitStatus(), 3 << 8);
    ASSERT_EQ(back.messages().size(), 1);
    // The encoded buffer belongs to the caller and is released with free once it has been decoded.
    // The junk below points at a literal and must not be freed.
    std::free(d.dptr);
    datum junk{const_cast<char*>("xxxxxxxx"), 8};
    EXPECT_EQ(StarterWire::decodeStatusBuffer(junk, back), 0);
    EXPECT_EQ(StarterWire::socketPath("/c", 42, StarterWire::kStartdSocketSuffix),
              string("/c/.42_startd_sun"));
}

}  // namespace

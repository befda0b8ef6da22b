// The job queue on a real GDBM file in a temporary directory: what is stored comes back after the file is
// opened again, numbers survive restarts, damaged records are set aside, compression keeps the data, and
// failures of the file are answered as failures.
#include <fcntl.h>
#include <gdbm.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/file/QueueRecord.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/model/tests/job_test_util.h"

using namespace job_test;

namespace {

using Jobs = std::vector<std::unique_ptr<Job>>;

Jobs own(std::vector<Job*> raw) {
    Jobs jobs;
    for (Job* j : raw) {
        jobs.emplace_back(j);
    }
    return jobs;
}

off_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
}

// A copy of path beside it, for the tries that damage the original.
std::string undamaged_copy(const std::string& path) {
    copy_file(path, path + ".undamaged");
    return path + ".undamaged";
}

Job* numbered_job(int number) {
    Job* j = full_job();
    j->number(number);
    j->id(("sched.example." + std::to_string(number)).c_str());
    return j;
}

struct SpoolErrors {
    std::vector<std::string> functions;
    static void record(SpoolErrors* self, const char* function) { self->functions.push_back(function); }
};

class JobQueueTest : public JobModelTest {
protected:
    void SetUp() override {
        JobModelTest::SetUp();
        std::string pattern = ::testing::TempDir() + "kz_jobqueue_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        path_ = dir_ + "/job_queue";
    }
    void TearDown() override {
        queue_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        JobModelTest::TearDown();
    }
    // (Re)opens the queue as the job manager does.
    void open() {
        queue_.reset();
        queue_ = std::make_unique<JobQueue>(path_.c_str(), O_RDWR | O_CREAT, 0660, &SpoolErrors::record,
                                            &errors_, JobQueue::JOB_QUEUE);
    }
    // Rewrites one record of the closed queue's data file.
    void rewrite_record(const std::string& key, const std::function<void(queue_record::Bytes&)>& change) {
        queue_.reset();
        GDBM_FILE db = gdbm_open((path_ + ".pag").c_str(), 0, GDBM_WRITER, 0, nullptr);
        ASSERT_NE(db, nullptr);
        datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
        datum v = gdbm_fetch(db, k);
        ASSERT_NE(v.dptr, nullptr) << key;
        queue_record::Bytes bytes(v.dptr, v.dptr + v.dsize);
        std::free(v.dptr);
        change(bytes);
        datum nv{reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
        ASSERT_EQ(gdbm_store(db, k, nv, GDBM_REPLACE), 0);
        gdbm_close(db);
    }
    std::vector<std::string> keys_on_disk() {
        queue_.reset();
        std::vector<std::string> keys;
        GDBM_FILE db = gdbm_open((path_ + ".pag").c_str(), 0, GDBM_READER, 0, nullptr);
        EXPECT_NE(db, nullptr);
        for (datum k = gdbm_firstkey(db); k.dptr != nullptr;) {
            keys.emplace_back(k.dptr, k.dsize);
            datum next = gdbm_nextkey(db, k);
            std::free(k.dptr);
            k = next;
        }
        gdbm_close(db);
        return keys;
    }

    std::string dir_;
    std::string path_;
    SpoolErrors errors_;
    std::unique_ptr<JobQueue> queue_;
};

// A two-step job is stored, the queue opened again, and the job read back field for field.
TEST_F(JobQueueTest, StoredJobComesBackAfterReopening) {
    open();
    std::unique_ptr<Job> job(full_job());
    const std::string expected = text_of(*job);
    ASSERT_EQ(job->stepCount(), 2);
    ASSERT_EQ(queue_->store(*job, 1), 0);
    EXPECT_EQ(queue_->store(*job, 0), -1);  // a second store of that number must say replace
    EXPECT_EQ(errno, EEXIST);

    open();
    struct stat st;
    EXPECT_EQ(::stat((path_ + ".dir").c_str(), &st), 0);
    EXPECT_EQ(::stat((path_ + ".pag").c_str(), &st), 0);
    Jobs jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(text_of(*jobs[0]), expected);
    JobStep::cursor_t c = nullptr;
    for (Step* s = jobs[0]->getFirstStep(c); s != nullptr; s = jobs[0]->getNextStep(c)) {
        EXPECT_EQ(s->job(), jobs[0].get());
    }
    std::unique_ptr<Job> fetched(queue_->fetch(job->number()));
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(text_of(*fetched), expected);
    EXPECT_EQ(queue_->fetch(999), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(errors_.functions.empty());
}

// A step update rewrites that step inside its job's record: its new state, and lists that shrank, are what
// comes back; a later rewrite of the whole job wins over older step updates. Jobs that are not stored are
// never written by an update.
TEST_F(JobQueueTest, StepUpdatePersists) {
    open();
    std::unique_ptr<Job> job(full_job());
    ASSERT_EQ(queue_->store(*job, 1), 0);
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    Step* second = job->getNextStep(c);
    first->changeState(Step::STATE_COMPLETED);
    first->completionCode(7);
    first->nodes().clearList();
    ASSERT_EQ(queue_->update(*first), 0);
    second->changeState(Step::STATE_RUNNING);
    ASSERT_EQ(queue_->update(*second), 0);
    ASSERT_EQ(second->addToQueue(*queue_), 0);  // written twice: one update of the step in the record

    open();
    Jobs jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(text_of(*jobs[0]), text_of(*job));
    JobStep::cursor_t d = nullptr;
    EXPECT_EQ(jobs[0]->getFirstStep(d)->nodes().count(), 0);

    // The stored form read into a step that has changed since.
    first->changeState(Step::STATE_IDLE);
    ASSERT_EQ(first->getFromQueue(*queue_), 0);
    EXPECT_EQ(first->state(), Step::STATE_COMPLETED);

    second->changeState(Step::STATE_REMOVED);
    job->name("renamed");
    ASSERT_EQ(queue_->update(*job), 0);
    open();
    jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(text_of(*jobs[0]), text_of(*job));

    std::unique_ptr<Job> other(numbered_job(40));
    JobStep::cursor_t e = nullptr;
    EXPECT_EQ(queue_->update(*other->getFirstStep(e)), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(queue_->update(*other), -1);
    EXPECT_EQ(errno, ENOENT);
    open();
    EXPECT_EQ(own(queue_->scan()).size(), 1u);
}

// terminate removes the job (and is harmless for a job that is not stored); update does not bring it back.
TEST_F(JobQueueTest, TerminateRemoves) {
    open();
    std::unique_ptr<Job> a(numbered_job(1));
    std::unique_ptr<Job> b(numbered_job(2));
    ASSERT_EQ(queue_->store(*a, 1), 0);
    ASSERT_EQ(queue_->store(*b, 1), 0);
    ASSERT_EQ(queue_->terminate(*a), 0);
    EXPECT_EQ(queue_->terminate(*a), 0);
    EXPECT_EQ(queue_->update(*a), -1);

    open();
    Jobs jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->number(), 2);
    int seen = 0;
    static int* counter = nullptr;
    counter = &seen;
    EXPECT_EQ(queue_->scan([](Job* j) {
        ++*counter;
        delete j;
        return 0;
    }),
              1);
    EXPECT_EQ(seen, 1);
}

// Numbers: handed out in order, never twice, also after the file is opened again; after the largest number
// the counter starts again at 1 and passes over numbers still stored or handed out.
// Numbers go up and are never handed out twice, also after the queue is opened again (numbering then goes
// on above the block the header covered); a stored job's number is never handed out nor released, and after
// the largest number numbering starts at 1 again, passing over the stored ones.
TEST_F(JobQueueTest, NumbersSurviveReopeningAndWrapAround) {
    open();
    EXPECT_EQ(queue_->getCluster(), 1);
    EXPECT_EQ(queue_->getCluster(), 2);
    EXPECT_EQ(queue_->getCluster(), 3);
    EXPECT_EQ(queue_->handedOut(2), 1);
    open();
    const int after = queue_->getCluster();
    EXPECT_GT(after, 3);
    EXPECT_EQ(queue_->handedOut(2), 0);   // the submitter that asked for it went with the old process
    EXPECT_EQ(queue_->setCluster(2), 0);  // never back
    EXPECT_EQ(queue_->getCluster(), after + 1);

    std::unique_ptr<Job> job(numbered_job(1));
    ASSERT_EQ(queue_->store(*job, 1), 0);  // number 1 is held by the stored job now
    EXPECT_EQ(queue_->clearJobQueueKey(after + 1), 0);
    EXPECT_EQ(queue_->handedOut(after + 1), 0);
    EXPECT_EQ(queue_->clearJobQueueKey(1), 0);  // does not free a stored job's number
    EXPECT_EQ(queue_->clearJobQueueKey(77), 0);
    ASSERT_EQ(queue_->setCluster(INT_MAX), 0);
    open();
    EXPECT_EQ(queue_->getCluster(), 2);  // 1 is stored
    EXPECT_EQ(queue_->getCluster(), 3);
    EXPECT_EQ(own(queue_->scan()).size(), 1u);
}

// A record whose bytes were damaged and one whose content does not decode are set aside (kept under
// another key) and logged; the other jobs still load, and the next scan does not see them again.
TEST_F(JobQueueTest, DamagedRecordsAreSetAside) {
    open();
    for (int n = 1; n <= 3; ++n) {
        std::unique_ptr<Job> job(numbered_job(n));
        ASSERT_EQ(queue_->store(*job, 1), 0);
    }
    rewrite_record("J:1", [](queue_record::Bytes& b) { b[b.size() / 2] ^= 0x40; });
    rewrite_record("J:3", [](queue_record::Bytes& b) {
        queue_record::Bytes junk(40, 0x7f);
        b = queue_record::frame(queue_record::KIND_JOB, {{-1, junk}});
    });

    open();
    Jobs jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->number(), 2);
    EXPECT_GT(queue_->getCluster(), 3);
    Jobs again = own(queue_->scan());
    EXPECT_EQ(again.size(), 1u);

    int aside = 0;
    for (const std::string& k : keys_on_disk()) {
        aside += k.rfind("X:J:", 0) == 0 ? 1 : 0;
        EXPECT_NE(k, "J:1");
        EXPECT_NE(k, "J:3");
    }
    EXPECT_EQ(aside, 2);
}

// A queue file whose structure a crash damaged (a job manager killed in the middle of a write): the first
// read at the restart finds it needing recovery, the file is rebuilt from what can be read (a copy of the
// damaged one kept), and the queue opens on the rebuilt file instead of failing the job manager's start.
TEST_F(JobQueueTest, AFileDamagedByACrashIsRebuiltAndOpens) {
    open();
    for (int n = 1; n <= 3; ++n) {
        std::unique_ptr<Job> job(numbered_job(n));
        ASSERT_EQ(queue_->store(*job, 1), 0);
    }
    queue_.reset();
    // The first place where 16 bytes of junk leave a file that gdbm opens but whose structure it finds
    // damaged (no system call failed) at the first read of the queue's header record.
    const std::string pag = path_ + ".pag";
    const std::string kept = undamaged_copy(pag);
    bool damaged = false;
    for (off_t at = 0; !damaged && at < file_size(kept); at += 64) {
        copy_file(kept, pag);
        int fd = ::open(pag.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const std::string junk(16, 'Z');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), at), 16);
        ::close(fd);
        GDBM_FILE db = gdbm_open(pag.c_str(), 0, GDBM_READER | GDBM_NOMMAP, 0, nullptr);
        if (db != nullptr) {
            datum k{const_cast<char*>("#queue"), 6};
            datum v = gdbm_fetch(db, k);
            damaged = v.dptr == nullptr && gdbm_needs_recovery(db) && !gdbm_check_syserr(gdbm_last_errno(db));
            std::free(v.dptr);
            gdbm_close(db);
        }
    }
    ASSERT_TRUE(damaged) << "no damage that needs recovery was found";

    try {
        open();
    } catch (KzError* e) {
        ADD_FAILURE() << e->text().data();
        delete e;
        return;
    }
    // What the rebuilt file kept comes back, no kept job's number is handed out again, and the queue takes
    // new jobs.
    Jobs kept_jobs = own(queue_->scan());
    EXPECT_LE(kept_jobs.size(), 3u);
    std::unique_ptr<Job> next(numbered_job(queue_->getCluster()));
    for (const auto& j : kept_jobs) {
        EXPECT_NE(j->number(), next->number());
    }
    ASSERT_EQ(queue_->store(*next, 1), 0);
    open();
    EXPECT_EQ(own(queue_->scan()).size(), kept_jobs.size() + 1);
}

// Compression of a file that holds mostly freed space: the file shrinks, keeps its mode, the live jobs are
// intact, and the queue goes on working on the new file.
TEST_F(JobQueueTest, CompressShrinksAndKeepsTheData) {
    open();
    ASSERT_EQ(::chmod((path_ + ".pag").c_str(), 0640), 0);
    std::vector<std::string> texts;
    for (int n = 1; n <= 300; ++n) {
        std::unique_ptr<Job> job(numbered_job(n));
        ASSERT_EQ(queue_->store(*job, 1), 0);
        texts.push_back(text_of(*job));
    }
    for (int n = 1; n <= 290; ++n) {
        std::unique_ptr<Job> job(numbered_job(n));
        ASSERT_EQ(queue_->terminate(*job), 0);
    }
    long long before = queue_->fileSize();
    int efficiency_before = queue_->efficiency();
    ASSERT_GT(before, 20000);
    EXPECT_LT(efficiency_before, 50);
    long long data = queue_->dataSize();

    ASSERT_EQ(queue_->compress(), 0);
    EXPECT_LT(queue_->fileSize(), before / 4);
    EXPECT_GT(queue_->efficiency(), efficiency_before);
    EXPECT_EQ(queue_->dataSize(), data);
    struct stat st;
    ASSERT_EQ(::stat((path_ + ".pag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(::access((path_ + ".pag.tmp").c_str(), F_OK), 0);

    std::unique_ptr<Job> extra(numbered_job(500));
    ASSERT_EQ(queue_->store(*extra, 1), 0);
    EXPECT_EQ(queue_->getCluster(), 501);  // above every stored number
    open();
    Jobs jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(text_of(*jobs[i]), texts[290 + i]);
    }
}

// A write the file system refuses (here: beyond the file size limit) is a failure with errno, reported once
// to the spool-error callback; error() says the file fails until it can be written again.
TEST_F(JobQueueTest, FailedWriteIsReportedNotAcknowledged) {
    open();
    std::unique_ptr<Job> small(numbered_job(1));
    ASSERT_EQ(queue_->store(*small, 1), 0);
    ASSERT_EQ(queue_->error(), 0);

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(queue_->fileSize());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    int rc = 0;
    int err = 0;
    for (int n = 2; n < 40 && rc == 0; ++n) {  // until a write needs to grow the file
        std::unique_ptr<Job> job(numbered_job(n));
        rc = queue_->store(*job, 1);
        err = errno;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(errors_.functions.size(), 1u);

    // The file gone from the spool: error() keeps failing (without calling back) until it is there again.
    ASSERT_EQ(::rename((path_ + ".pag").c_str(), (path_ + ".away").c_str()), 0);
    EXPECT_EQ(queue_->error() & 0xff, ENOENT);
    ASSERT_EQ(::rename((path_ + ".away").c_str(), (path_ + ".pag").c_str()), 0);
    EXPECT_EQ(queue_->error(), 0);
    EXPECT_EQ(errors_.functions.size(), 1u);
    std::unique_ptr<Job> later(numbered_job(90));
    EXPECT_EQ(queue_->store(*later, 1), 0);
    open();
    Jobs jobs = own(queue_->scan());
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.front()->number(), 1);
    EXPECT_EQ(jobs.back()->number(), 90);
}

// Queues that cannot be opened throw a KzError naming the file and the reason.
TEST_F(JobQueueTest, OpenFailuresNameTheFileAndTheReason) {
    ::mkdir((dir_ + "/plain").c_str(), 0700);
    std::ofstream(dir_ + "/afile") << "x";
    std::ofstream(dir_ + "/badformat.dir") << "Kelda queue file\nformat 9\ntype 2\n";
    std::ofstream(dir_ + "/notgdbm.pag") << std::string(8192, 'z');
    {
        JobQueue reservations((dir_ + "/plain/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                              JobQueue::RESERVATION_QUEUE);
    }
    open();  // holds job_queue open

    struct Case {
        std::string path;
        std::string file;
        std::string reason;
    } cases[] = {
        {dir_ + "/missing/job_queue", dir_ + "/missing/job_queue.pag", "No such file or directory"},
        {dir_ + "/afile/job_queue", dir_ + "/afile/job_queue.dir", "Not a directory"},
        {dir_ + "/badformat", dir_ + "/badformat.dir", "the queue format 9 is not known to this program"},
        {dir_ + "/plain/reservation_queue", dir_ + "/plain/reservation_queue.dir",
         "it holds a queue of type 1, not a job queue"},
        {dir_ + "/notgdbm", dir_ + "/notgdbm.pag", ""},
        {path_, path_ + ".pag", "the file is in use by another process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text;
        try {
            JobQueue q(c.path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
        } catch (KzError* e) {
            text = e->text().data();
            delete e;
        }
        std::string start = "cannot open the job queue file '" + c.file + "': ";
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_GT(text.size(), start.size());
        std::unique_ptr<KzError> last(JobQueue::lastError());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::string(last->text().data()), text);
    }
}

// A user who may not enter the spool gets "Permission denied" (checked in a child that gives up root).
TEST_F(JobQueueTest, UnreadableSpoolIsPermissionDenied) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    if (geteuid() != 0) {
        ASSERT_EQ(::chmod(dir_.c_str(), 0), 0);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        try {
            JobQueue q(path_.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
        } catch (KzError* e) {
            std::string text = e->text().data();
            bool ok = text == "cannot open the job queue file '" + path_ + ".dir': Permission denied";
            ::_exit(ok ? 0 : 3);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The reservation queue keeps named objects of any registered type, and its own numbers.
TEST_F(JobQueueTest, ReservationQueueKeepsNamedObjects) {
    const std::string path = dir_ + "/reservation_queue";
    auto open_reservations = [&] {
        return std::make_unique<ReservationQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, &SpoolErrors::record,
                                                  &errors_);
    };
    auto q = open_reservations();
    Credential a;
    fill(a, 700);
    Credential b;
    fill(b, 800);
    ASSERT_EQ(q->store("r.1.r", a), 0);
    ASSERT_EQ(q->store("r.2.r", b), 0);
    fill(a, 701);
    ASSERT_EQ(q->update("r.1.r", a), 0);
    EXPECT_EQ(q->update("r.9.r", a), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(q->eliminate("r.2.r"), 0);
    EXPECT_EQ(q->getCluster(), 1);

    q.reset();
    q = open_reservations();
    std::vector<Context*> all = q->scan_all();
    ASSERT_EQ(all.size(), 1u);
    auto* got = dynamic_cast<Credential*>(all[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(text_of(*got), text_of(a));
    kz_discard_received(all[0]);
    EXPECT_GT(q->getCluster(), 1);
}

}  // namespace

// What the syncs of the file module did, in order: ("fsync", file) and ("write", record key).
struct SyncLog {
    static std::mutex m;
    static std::vector<std::pair<std::string, std::string>> calls;
    static void record(const char* what, const char* name) {
        std::lock_guard<std::mutex> lock(m);
        calls.emplace_back(what, name);
    }
    static std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard<std::mutex> lock(m);
        return std::move(calls);
    }
};
std::mutex SyncLog::m;
std::vector<std::pair<std::string, std::string>> SyncLog::calls;

// A job whose arrival never finished comes back as unfinished, not as a stored job; one whose arrival
// finished comes back stored.
TEST_F(JobQueueTest, AnArrivingJobComesBackUnfinishedUntilItsArrivalCompletes) {
    open();
    std::unique_ptr<Job> half(numbered_job(queue_->getCluster()));
    std::unique_ptr<Job> whole(numbered_job(queue_->getCluster()));
    ASSERT_EQ(queue_->storeArriving(*half), 0);
    ASSERT_EQ(queue_->storeArriving(*whole), 0);
    EXPECT_EQ(queue_->storeArriving(*whole), -1);  // the number is taken
    EXPECT_EQ(errno, EEXIST);
    const std::string file = dir_ + "/job.exe";
    std::ofstream(file) << "#!/bin/sh\n";
    ASSERT_EQ(queue_->completeArrival(*whole, {file}, dir_), 0);
    EXPECT_EQ(queue_->completeArrival(*whole, {dir_ + "/missing"}, dir_), -1);  // a file that is not there
    EXPECT_EQ(errno, ENOENT);
    open();
    std::vector<Job*> unfinished;
    Jobs stored = own(queue_->scan(&unfinished));
    Jobs left = own(unfinished);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->number(), whole->number());
    EXPECT_EQ(text_of(*stored[0]), text_of(*whole));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->number(), half->number());
}

// What is synced when: a number costs no sync of its own but one per block; writing an arriving job syncs
// nothing; finishing arrivals writes each finished record and then syncs, in one round per batch, the data
// of every file once, each directory once and the queue's file once. Concurrent arrivals share the rounds.
TEST_F(JobQueueTest, ArrivalsShareOneSyncRoundForTheirFilesAndRecords) {
    open();
    const std::string pag = path_ + ".pag";
    auto count = [](const std::vector<std::pair<std::string, std::string>>& calls, const std::string& what,
                    const std::string& name) {
        return std::count(calls.begin(), calls.end(), std::make_pair(what, name));
    };
    FileDesc::setSyncTrace(&SyncLog::record);
    for (int i = 0; i < 1001; ++i) {
        ASSERT_GT(queue_->getCluster(), 0);
    }
    EXPECT_EQ(count(SyncLog::take(), "fsync", pag), 2);  // numbers 1 and 1001 each begin a block

    std::unique_ptr<Job> alone(numbered_job(queue_->getCluster()));
    ASSERT_EQ(queue_->storeArriving(*alone), 0);
    auto calls = SyncLog::take();
    EXPECT_EQ(count(calls, "write", "J:" + std::to_string(alone->number())), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.first == "fsync"; }), 0);

    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<int> numbers(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::unique_ptr<Job> job(numbered_job(queue_->getCluster()));
                const int n = job->number();
                numbers[static_cast<size_t>(t * kEach + i)] = n;
                ASSERT_EQ(queue_->storeArriving(*job), 0);
                std::vector<std::string> files = {dir_ + "/job" + std::to_string(n) + ".exe",
                                                  dir_ + "/job" + std::to_string(n) + ".jcf"};
                for (const std::string& f : files) {
                    std::ofstream(f) << "content of " << f << "\n";
                }
                ASSERT_EQ(queue_->completeArrival(*job, files, dir_), 0);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    FileDesc::setSyncTrace(nullptr);
    calls = SyncLog::take();
    const long jobs = kThreads * kEach;
    long queue_syncs = count(calls, "fsync", pag);
    long directory_syncs = count(calls, "fsync", dir_);
    EXPECT_GE(directory_syncs, 1);
    EXPECT_LT(directory_syncs, jobs);
    // One sync of the queue's file per round at most (none where an earlier one covered the round).
    EXPECT_GE(queue_syncs, 1);
    EXPECT_LE(queue_syncs, directory_syncs);
    auto at = [&](const std::string& what, const std::string& name, int nth) {
        int seen = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].first == what && calls[i].second == name && seen++ == nth) {
                return static_cast<long>(i);
            }
        }
        return -1L;
    };
    for (int n : numbers) {
        SCOPED_TRACE(n);
        const std::string key = "J:" + std::to_string(n);
        const std::string exe = dir_ + "/job" + std::to_string(n) + ".exe";
        const std::string jcf = dir_ + "/job" + std::to_string(n) + ".jcf";
        ASSERT_EQ(count(calls, "write", key), 2);
        EXPECT_EQ(count(calls, "fdatasync", exe), 1);
        EXPECT_EQ(count(calls, "fdatasync", jcf), 1);
        // The finished record is written before its round: the files, the directory and the queue's file
        // are all synced after it.
        long finished = at("write", key, 1);
        EXPECT_LT(at("write", key, 0), finished);
        EXPECT_LT(finished, at("fdatasync", exe, 0));
        EXPECT_LT(finished, at("fdatasync", jcf, 0));
        bool directory = false;
        bool covered = false;
        for (size_t i = static_cast<size_t>(finished) + 1; i < calls.size(); ++i) {
            directory = directory || calls[i] == std::make_pair(std::string("fsync"), dir_);
            covered = covered || calls[i] == std::make_pair(std::string("fsync"), pag);
        }
        EXPECT_TRUE(directory);
        EXPECT_TRUE(covered);
    }
}

// The job manager killed inside an arrival's round of syncs: what it wrote is all in the kernel, so the job
// comes back whole. A machine that goes down inside the round may lose a file's data while the record
// reached the disk: such a record (its file short or gone) comes back unfinished, never as a stored job.
// Once the round is over the list of files goes at the record's next rewrite, and a spool file changed later
// no longer matters.
TEST_F(JobQueueTest, AJobCutOffInsideItsArrivalRoundIsWholeOrUnfinished) {
    open();
    std::unique_ptr<Job> arriving(numbered_job(queue_->getCluster()));
    ASSERT_EQ(queue_->storeArriving(*arriving), 0);
    const std::string exe = dir_ + "/job.exe";
    const std::string jcf = dir_ + "/job.jcf";
    std::ofstream(exe) << "#!/bin/sh\necho the program\n";
    std::ofstream(jcf) << "#KZ queue\n";
    queue_.reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobQueue q(path_.c_str(), O_RDWR, 0600, nullptr, JobQueue::JOB_QUEUE);
        FileDesc::setSyncTrace([](const char* what, const char*) {
            if (std::string(what) == "fdatasync") {
                ::raise(SIGKILL);
            }
        });
        q.completeArrival(*arriving, {exe, jcf}, dir_);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto comes_back = [&](size_t stored, size_t unfinished) {
        open();
        std::vector<Job*> left;
        Jobs jobs = own(queue_->scan(&left));
        Jobs half = own(left);
        EXPECT_EQ(jobs.size(), stored);
        EXPECT_EQ(half.size(), unfinished);
        return jobs.empty() ? nullptr : jobs[0].release();
    };
    delete comes_back(1, 0);
    const std::string whole = undamaged_copy(jcf);
    ::truncate(jcf.c_str(), 0);
    delete comes_back(0, 1);
    copy_file(whole, jcf);
    ::unlink(exe.c_str());
    delete comes_back(0, 1);
    std::ofstream(exe) << "#!/bin/sh\necho the program\n";
    std::unique_ptr<Job> job(comes_back(1, 0));
    ASSERT_NE(job, nullptr);
    JobStep::cursor_t cursor = nullptr;
    Step* step = job->getFirstStep(cursor);
    ASSERT_NE(step, nullptr);
    ASSERT_EQ(queue_->update(*step), 0);
    ::unlink(jcf.c_str());
    delete comes_back(1, 0);
}

// Step changes written soon are in the record at once and share their syncs: a burst of them costs no
// sync of its own (the synced write that follows covers them all with its one), a lone change is synced by
// the flusher soon after, and a queue closed right after one keeps it.
TEST_F(JobQueueTest, StepChangesWrittenSoonShareTheirSyncs) {
    open();
    const std::string pag = path_ + ".pag";
    std::unique_ptr<Job> job(full_job());
    ASSERT_EQ(queue_->store(*job, 1), 0);
    JobStep::cursor_t c = nullptr;
    Step* step = job->getFirstStep(c);
    auto syncs = [&](const std::vector<std::pair<std::string, std::string>>& calls) {
        return std::count(calls.begin(), calls.end(), std::make_pair(std::string("fsync"), pag));
    };
    auto writes = [&](const std::vector<std::pair<std::string, std::string>>& calls) {
        return std::count(calls.begin(), calls.end(),
                          std::make_pair(std::string("write"), "J:" + std::to_string(job->number())));
    };
    // A window longer than the test, so that however slowly the burst is written no flush falls inside it.
    queue_->deferWindow(3600 * 1000);
    SyncLog::take();
    FileDesc::setSyncTrace(&SyncLog::record);
    constexpr int kChanges = 50;
    for (int i = 1; i <= kChanges; ++i) {
        step->dispatchCount(i);
        ASSERT_EQ(queue_->updateSoon(*step), 0);
    }
    std::vector<std::pair<std::string, std::string>> calls = SyncLog::take();
    EXPECT_EQ(writes(calls), kChanges);
    EXPECT_EQ(syncs(calls), 0);
    step->dispatchCount(kChanges + 1);
    ASSERT_EQ(queue_->update(*step), 0);
    calls = SyncLog::take();
    EXPECT_EQ(writes(calls), 1);
    EXPECT_EQ(syncs(calls), 1);

    // With the daemon's window a lone change is synced by the flusher.
    open();
    step->changeState(Step::STATE_RUNNING);
    SyncLog::take();
    ASSERT_EQ(queue_->updateSoon(*step), 0);
    calls = SyncLog::take();
    for (int waited = 0; syncs(calls) == 0 && waited < 60000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto more = SyncLog::take();
        calls.insert(calls.end(), more.begin(), more.end());
    }
    FileDesc::setSyncTrace(nullptr);
    EXPECT_EQ(syncs(calls), 1);

    step->dispatchCount(kChanges + 2);
    ASSERT_EQ(queue_->updateSoon(*step), 0);
    open();
    Jobs jobs = own(queue_->scan());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(text_of(*jobs[0]), text_of(*job));
}

// Many jobs stored in one call are written one by one and synced once, after the last; they all come back
// after the queue is opened again, and a job stored already is refused as store refuses it.
TEST_F(JobQueueTest, JobsStoredTogetherShareOneSyncAndAllComeBack) {
    open();
    const std::string pag = path_ + ".pag";
    Jobs jobs = own({numbered_job(1), numbered_job(2), numbered_job(3), numbered_job(4)});
    std::vector<Job*> raw;
    for (auto& j : jobs) {
        raw.push_back(j.get());
    }
    FileDesc::setSyncTrace(&SyncLog::record);
    ASSERT_EQ(queue_->storeAll(raw, 0), 0);
    FileDesc::setSyncTrace(nullptr);
    auto calls = SyncLog::take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::make_pair(std::string("fsync"), pag)), 1);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(std::string("fsync"), pag));  // the sync follows every write

    std::unique_ptr<Job> again(numbered_job(3));
    errno = 0;
    EXPECT_EQ(queue_->storeAll({again.get()}, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(queue_->getCluster(), 5);  // the numbers stored are never handed out

    open();
    Jobs back = own(queue_->scan());
    std::vector<int> numbers;
    for (auto& j : back) {
        numbers.push_back(j->number());
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
}

// Writers of several threads share the fsyncs of the group commit: every number handed out is distinct and
// every job stored comes back after the queue is opened again.
TEST_F(JobQueueTest, ConcurrentWritersAreAllDurable) {
    open();
    constexpr int kThreads = 8;
    constexpr int kJobsEach = 25;
    std::vector<std::vector<int>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobsEach; ++i) {
                int n = queue_->getCluster();
                std::unique_ptr<Job> job(full_job());
                job->number(n);
                if (n > 0 && queue_->store(*job, 0) == 0) {
                    numbers[t].push_back(n);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<int> all;
    for (const auto& v : numbers) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kJobsEach));
    open();
    Jobs jobs = own(queue_->scan());
    EXPECT_EQ(jobs.size(), all.size());
    EXPECT_TRUE(errors_.functions.empty());
}

// The record checksum is the standard CRC-32: the check values, and every length and alignment of a
// buffer against the bit-at-a-time definition (the fast form folds eight bytes per step and the rest one
// at a time, so both parts and their seam are covered).
TEST(QueueRecordTest, ChecksumIsTheStandardCrc32AtEveryLengthAndAlignment) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    for (const Case& c : {Case{"", 0x00000000u}, Case{"a", 0xE8B7BE43u}, Case{"123456789", 0xCBF43926u},
                          Case{"The quick brown fox jumps over the lazy dog", 0x414FA339u}}) {
        EXPECT_EQ(queue_record::crc32(reinterpret_cast<const unsigned char*>(c.text), std::strlen(c.text)),
                  c.crc)
            << '"' << c.text << '"';
    }
    auto bitwise = [](const unsigned char* p, std::size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) {
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            }
        }
        return ~c;
    };
    std::vector<unsigned char> buffer(64);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; offset + n <= buffer.size(); ++n) {
            ASSERT_EQ(queue_record::crc32(buffer.data() + offset, n), bitwise(buffer.data() + offset, n))
                << "offset " << offset << ", length " << n;
        }
    }
}

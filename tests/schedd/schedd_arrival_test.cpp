// Jobs arriving at a real Kelda_schedd: the job number, the job with its files in the spool, the report to
// the negotiator stand-in, a job that cannot arrive whole, a restart after kill -9 with the spool repaired
// (and without a job whose arrival did not finish), and a spool that fails and recovers.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;

std::vector<std::string> spool_files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) == 0) {
            out.push_back(name);
        }
    }
    ::closedir(d);
    return out;
}

// The kernel's record of what happened to the names of a directory from the watch's start: the events
// that named one file, or'ed together.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DirectoryWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    bool watching() const { return fd_ >= 0; }
    uint32_t events(const std::string& name) {
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<struct inotify_event*>(p);
                if (e->len > 0) {
                    seen_.emplace_back(e->name, e->mask);
                }
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        uint32_t mask = 0;
        for (const auto& [file, m] : seen_) {
            mask |= file == name ? m : 0;
        }
        return mask;
    }

private:
    int fd_;
    std::vector<std::pair<std::string, uint32_t>> seen_;
};

int mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

char job_name_buf[64];
const char* job_file(int number, const char* kind) {
    std::snprintf(job_name_buf, sizeof job_name_buf, "job%06d.%s", number, kind);
    return job_name_buf;
}

class ScheddArrival : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the job manager runs as root: it takes the configuration segment's lock, which is root's");
        mail_dir = cluster.dir.file("mail");
        ::mkdir(mail_dir.c_str(), 0755);
        exe = cluster.dir.file("program.sh");
        std::ofstream(exe) << "#!/bin/sh\necho hello\n";
        jcf = cluster.dir.file("job.cmd");
        std::ofstream(jcf) << "#KZ queue\n";
    }

    std::string extra() const {
        return "KELDA_ADMIN = root\nMAIL = " + std::string(TEST_MAILER) + " " + mail_dir +
               "\nSCHEDD_INTERVAL = 1\n";
    }

    void startNegotiator() {
        negotiator.start(
            {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
             "--collector-port=" + std::to_string(cluster.collectorPort),
             "--log=" + cluster.dir.file("cm.log")},
            cluster.dir.file("cm.out"));
        ASSERT_TRUE(
            harness::eventually([&] { return cmLog().find("Ready:") != std::string::npos; }, kWaitMs));
    }
    std::string cmLog() const { return harness::read_file(cluster.dir.file("cm.log")); }

    void startSchedd() {
        ASSERT_EQ(cluster.writeConfiguration(extra()), "");
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    int mails() const { return static_cast<int>(spool_files(mail_dir, "mail-").size()); }

    // A job of steps steps and one executable, numbered by the job manager, sent whole.
    schedd_test::Submission submit(int steps, std::string* id = nullptr) {
        std::string host;
        int number = -1;
        EXPECT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
        Job* job = schedd_test::make_job(host, number, steps, 1);
        if (id != nullptr) {
            *id = job->id().data();
        }
        schedd_test::Submission s = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
        s.host = host;
        return s;
    }

    Cluster cluster;
    schedd_test::Process negotiator;
    std::string mail_dir;
    std::string exe;
    std::string jcf;
};

TEST_F(ScheddArrival, TwoStepJobReachesSpoolAndNegotiator) {
    startNegotiator();
    startSchedd();
    std::string id;
    schedd_test::Submission s = submit(2, &id);
    ASSERT_GT(s.number, 0);
    EXPECT_EQ(s.a1, 1);
    EXPECT_EQ(s.a2, 1);
    std::string exe_path = cluster.spool + "/" + job_file(s.number, "ickpt.0");
    std::string jcf_path = cluster.spool + "/" + job_file(s.number, "jcf");
    EXPECT_EQ(mode_of(exe_path), 0700);
    EXPECT_EQ(mode_of(jcf_path), 0700);
    EXPECT_EQ(harness::read_file(exe_path), "#!/bin/sh\necho hello\n");
    EXPECT_EQ(harness::read_file(jcf_path), "#KZ queue\n");
    // The negotiator stand-in got transaction 7 with the job and its ending integer 9 (it refuses a report
    // without one).
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("Received job " + id + " with 2 steps") != std::string::npos; }, kWaitMs))
        << cmLog();
}

// kzsubmit as root with a two-step job command file; its exit status and output.
int run_kzsubmit(Cluster& cluster, const std::string& jcf_path, std::string* out) {
    schedd_test::Process p;
    std::string output = cluster.dir.file("kzsubmit.out");
    p.start({KZSUBMIT, "--schedd-host=localhost", "--schedd-port=" + std::to_string(cluster.streamPort),
             "--munge-socket=" + harness::SuiteMunged::socket(), jcf_path},
            output);
    int status = p.waitExit();
    *out = harness::read_file(output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ScheddArrival, KzsubmitSendsATwoStepJob) {
    startNegotiator();
    startSchedd();
    std::string file = cluster.dir.file("twostep.cmd");
    std::ofstream(file) << "#!/bin/sh\n#KZ job_name = twostep\n#KZ executable = " << exe
                        << "\n#KZ step_name = first\n#KZ queue\n#KZ step_name = second\n#KZ queue\n";
    std::string out;
    ASSERT_EQ(run_kzsubmit(cluster, file, &out), 0) << out << cluster.log();
    size_t at = out.find("kzsubmit: The job \"");
    ASSERT_NE(at, std::string::npos) << out;
    std::string id = out.substr(at + 19, out.find('"', at + 19) - at - 19);
    int number = std::atoi(id.substr(id.rfind('.') + 1).c_str());
    EXPECT_EQ(mode_of(cluster.spool + "/" + job_file(number, "ickpt.0")), 0700);
    EXPECT_EQ(mode_of(cluster.spool + "/" + job_file(number, "jcf")), 0700);
    EXPECT_EQ(harness::read_file(cluster.spool + "/" + job_file(number, "jcf")), harness::read_file(file));
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("Received job " + id + " with 2 steps") != std::string::npos; }, kWaitMs))
        << cmLog();

    // Drained, the job manager hands out no number and kzsubmit says so.
    frame_test::Client master;
    ASSERT_TRUE(master.connectTcp(cluster.streamPort, KIND_MASTER));
    ASSERT_TRUE(master.begin(45, KIND_MASTER, KIND_SCHEDD));
    ASSERT_TRUE(master.send());
    ASSERT_TRUE(cluster.waitForLog("DRAIN_COMMAND: Schedd is draining."));
    master.endTransmission();
    EXPECT_EQ(run_kzsubmit(cluster, file, &out), 1);
    EXPECT_NE(out.find("is drained; the job was not submitted."), std::string::npos) << out;
}

// An ordinary user submits with no options at all: the job manager's port comes from the configuration
// segment, which a user reads without any write access.
TEST_F(ScheddArrival, AnOrdinaryUserSubmitsWithNoOptions) {
    startNegotiator();
    startSchedd();
    std::string file = cluster.dir.file("user.cmd");
    std::ofstream(file) << "#!/bin/sh\n#KZ executable = " << exe << "\n#KZ queue\n";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    std::string output = cluster.dir.file("user.out");
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(cluster.dir.path().c_str()) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(125);
        }
        // The configuration and the MUNGE socket come from the environment (KELDA_CONFIG,
        // KELDA_MUNGE_SOCKET), as for any program of the cluster.
        ::execl(KZSUBMIT, "kzsubmit", "user.cmd", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string out = harness::read_file(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << cluster.log();
    size_t at = out.find("kzsubmit: The job \"");
    ASSERT_NE(at, std::string::npos) << out;
    std::string id = out.substr(at + 19, out.find('"', at + 19) - at - 19);
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("Received job " + id + " with 1 steps") != std::string::npos; }, kWaitMs))
        << cmLog();
}

TEST_F(ScheddArrival, DrainedJobManagerHandsOutNoNumber) {
    startSchedd();
    // The local master (root on this host, kind master) drains the job manager.
    frame_test::Client master;
    ASSERT_TRUE(master.connectTcp(cluster.streamPort, KIND_MASTER));
    ASSERT_TRUE(master.begin(45, KIND_MASTER, KIND_SCHEDD));
    ASSERT_TRUE(master.send());
    ASSERT_TRUE(cluster.waitForLog("DRAIN_COMMAND: Schedd is draining."));
    std::string host;
    int number = 0;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    EXPECT_EQ(host, "Drained");
    EXPECT_EQ(number, -1);
    // Resumed, it gives numbers again.
    ASSERT_TRUE(master.begin(46, KIND_MASTER, KIND_SCHEDD));
    ASSERT_TRUE(master.send());
    ASSERT_TRUE(cluster.waitForLog("RESUME_COMMAND: Schedd is resuming.."));
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    EXPECT_GT(number, 0);
    master.endTransmission();

    // A drain from a daemon of another host is refused.
    MungeCredential::setLocalHost("elsewhere");
    frame_test::Client other;
    ASSERT_TRUE(other.connectTcp(cluster.streamPort, KIND_MASTER));
    ASSERT_TRUE(other.begin(45, KIND_MASTER, KIND_SCHEDD));
    ASSERT_TRUE(other.send());
    other.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_TRUE(cluster.waitForLog("Filter prevented transaction from executing."));
    EXPECT_EQ(cluster.occurrences("DRAIN_COMMAND: Schedd is draining."), 1);
}

TEST_F(ScheddArrival, AJobOfAnotherOwnerIsRefused) {
    startSchedd();
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    // A user (nobody) sends a job whose body names root as its owner.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(90);
        }
        Job* job = schedd_test::make_job(host, number, 1, 1);
        Credential* root = new Credential();
        root->uid(0);
        root->gid(0);
        root->userName("root");
        job->credential(*root);
        schedd_test::Submission s = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
        ::_exit(s.a1 == 0 ? 0 : 10 + s.a1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(cluster.waitForLog("failed security validation. Owner is root"));
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "job%06d.", number);
    EXPECT_TRUE(spool_files(cluster.spool, prefix).empty());
}

// A user's job body that names root's group (as its group id, its group name or a supplementary group)
// is taken with the user's own groups instead, and the job manager says so; the stored job holds them.
TEST_F(ScheddArrival, AJobBodyNamingRootsGroupGetsTheSubmittersOwn) {
    startSchedd();
    struct Case {
        const char* what;
        int gid;
        const char* group;
        std::vector<int> groups;
    };
    const Case cases[] = {
        {"gid 0", 0, "nogroup", {}},
        {"group root", 65534, "root", {}},
        {"supplementary group 0", 65534, "nogroup", {0, 65534}},
    };
    std::vector<int> numbers;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string host;
        int number = -1;
        ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
        numbers.push_back(number);
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(90);
            }
            Job* job = schedd_test::make_job(host, number, 1, 1);
            job->credential()->gid(k.gid);
            job->credential()->groupName(k.group);
            Vector<int> groups;
            for (int g : k.groups) {
                groups.insert(g);
            }
            job->credential()->groups(groups);
            schedd_test::Submission s = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
            ::_exit(s.a2 == 1 ? 0 : 10 + s.a2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(cluster.waitForLog("JOB_ARRIVED: Job " + host + "." + std::to_string(number) +
                                       " of nobody names gid " + std::to_string(k.gid) + ", group \"" +
                                       k.group + "\""))
            << cluster.log();
    }
    EXPECT_TRUE(cluster.waitForLog("; it gets the user's own: gid 65534, group \""));
    // What was stored: the user's gid, the name of that group here, and the user's groups here.
    cluster.schedd.kill();
    std::vector<int> own;
    {
        int n = 64;
        std::vector<gid_t> list(static_cast<size_t>(n));
        ASSERT_GE(::getgrouplist("nobody", 65534, list.data(), &n), 0);
        for (int i = 0; i < n; ++i) {
            own.push_back(static_cast<int>(list[static_cast<size_t>(i)]));
        }
    }
    struct group* nogroup = ::getgrgid(65534);
    ASSERT_NE(nogroup, nullptr);
    const std::string nogroup_name = nogroup->gr_name;
    register_model_allocators();
    JobQueue queue((cluster.spool + "/job_queue").c_str(), O_RDONLY, 0, nullptr, JobQueue::JOB_QUEUE);
    for (int number : numbers) {
        SCOPED_TRACE(number);
        std::unique_ptr<Job> stored(queue.fetch(number));
        ASSERT_NE(stored, nullptr);
        Credential* c = stored->credential();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->gid(), 65534);
        EXPECT_EQ(std::string(c->groupName().data()), nogroup_name);
        std::vector<int> groups;
        for (int i = 0; i < c->groups().size(); ++i) {
            groups.push_back(c->groups()[i]);
        }
        EXPECT_EQ(groups, own);
    }
}

TEST_F(ScheddArrival, AJobBodyCannotTakeAnotherJobsNumberOrStepIds) {
    startSchedd();
    std::string id;
    schedd_test::Submission first = submit(2, &id);
    ASSERT_EQ(first.a2, 1);
    std::string exe_path = cluster.spool + "/" + job_file(first.number, "ickpt.0");
    // A second job naming the first one's number (without asking for a number of its own) is refused, and the
    // first job's files stay as they were.
    std::string other_exe = cluster.dir.file("other.sh");
    std::ofstream(other_exe) << "#!/bin/sh\necho other\n";
    Job* thief = schedd_test::make_job(first.host, first.number, 1, 1);
    thief->id("thief.1");
    schedd_test::Submission stolen = schedd_test::send_job(cluster.streamPort, thief, {other_exe}, jcf);
    EXPECT_EQ(stolen.a1, 0);
    EXPECT_EQ(harness::read_file(exe_path), "#!/bin/sh\necho hello\n");
    EXPECT_TRUE(cluster.waitForLog("does not carry a job number handed out by this job manager"));
    // A job whose step ids collide with the first job's is refused, and the job manager goes on.
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    Job* clash = schedd_test::make_job(host, number, 1, 1);
    JobStep::cursor_t c = nullptr;
    clash->getFirstStep(c)->id((id + ".0").c_str());
    schedd_test::Submission refused = schedd_test::send_job(cluster.streamPort, clash, {exe}, jcf);
    EXPECT_EQ(refused.a1, 0);
    EXPECT_TRUE(cluster.schedd.alive());
    EXPECT_GT(submit(1).a2, 0);
}

TEST_F(ScheddArrival, AJobWhoseThirdExecutableFailsLeavesNothing) {
    startSchedd();
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    Job* job = schedd_test::make_job(host, number, 1, 3);
    schedd_test::Submission s = schedd_test::send_job(cluster.streamPort, job, {exe, exe, exe}, jcf, true);
    EXPECT_EQ(s.a1, 1);
    EXPECT_EQ(s.a2, 0);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "job%06d.", number);
    EXPECT_TRUE(spool_files(cluster.spool, prefix).empty());
    EXPECT_TRUE(cluster.waitForLog("JOB_ARRIVED: Cannot receive executables from request."));
}

TEST_F(ScheddArrival, KillAndRestartKeepsTheJobAndRepairsTheSpool) {
    startSchedd();
    std::string id;
    schedd_test::Submission s = submit(2, &id);
    ASSERT_EQ(s.a2, 1);
    cluster.schedd.kill();
    // A file of a job that is not stored.
    std::string stray = cluster.spool + "/" + job_file(999999, "jcf");
    std::ofstream(stray) << "stray\n";
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_EQ(cluster.occurrences("doScanQueueJob: Step " + id + ".0 is marked Idle."), 1) << cluster.log();
    EXPECT_EQ(cluster.occurrences("doScanQueueJob: Step " + id + ".1 is marked Idle."), 1);
    EXPECT_EQ(mode_of(stray), -1);
    EXPECT_EQ(mode_of(cluster.spool + "/" + job_file(s.number, "jcf")), 0700);
    // The restored job keeps its number: the next one is higher.
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    EXPECT_GT(number, s.number);
}

// A job whose submitter stops after the first acknowledgement, half-way through its executable, while the
// job manager is killed: at the restart the job is not restored but removed with its files, and said so.
TEST_F(ScheddArrival, AJobThatNeverFinishedArrivingIsRemovedAtTheRestart) {
    startSchedd();
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    Job* job = schedd_test::make_job(host, number, 1, 1);
    const std::string id = job->id().data();
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_COMMAND) && c.begin(34, KIND_COMMAND, KIND_SCHEDD));
    c.stream().set_command(kz_route_word(KIND_COMMAND, KIND_SCHEDD, 34));
    Element* e = job;
    ASSERT_TRUE(c.stream().route(e) && c.send());
    int a1 = -1;
    ASSERT_TRUE(c.reply() && c.stream().route(a1));
    EXPECT_EQ(a1, 1);
    // The executable's byte count, and then nothing.
    c.stream().encode();
    unsigned long long count = 100;
    ASSERT_TRUE(c.stream().route(count) && c.stream().endofrecord(1));
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "job%06d.", number);
    ASSERT_TRUE(harness::eventually([&] { return !spool_files(cluster.spool, prefix).empty(); }, kWaitMs));
    cluster.schedd.kill();
    c.close();
    delete job;
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_EQ(cluster.occurrences("JOB_ARRIVED: Job " + id + " did not finish arriving"), 1) << cluster.log();
    EXPECT_EQ(cluster.occurrences("doScanQueueJob: Step " + id + ".0"), 0);
    EXPECT_TRUE(spool_files(cluster.spool, prefix).empty());
    // Its number is not handed out again, and the next job arrives whole.
    schedd_test::Submission next = submit(1);
    EXPECT_EQ(next.a2, 1);
    EXPECT_GT(next.number, number);
}

TEST_F(ScheddArrival, FailingSpoolDrainsAndRecoveryResumes) {
    startSchedd();
    ASSERT_EQ(submit(1).a2, 1);
    // The spool's file system stops taking data: no file of the job manager may grow beyond the size the
    // job queue file has now (its log is smaller and keeps growing), and a large job needs more room.
    struct stat pag {};
    ASSERT_EQ(::stat((cluster.spool + "/job_queue.pag").c_str(), &pag), 0);
    ASSERT_LT(static_cast<off_t>(cluster.log().size()) + 8192, pag.st_size);
    ASSERT_LT(pag.st_size, 65536);  // below the size of the job manager's spool probe
    // Only the soft limit moves, so that the test may raise it again without privileges.
    struct rlimit old {};
    ASSERT_EQ(::prlimit(cluster.schedd.pid(), RLIMIT_FSIZE, nullptr, &old), 0);
    struct rlimit tiny {
        static_cast<rlim_t>(pag.st_size), old.rlim_max
    };
    ASSERT_EQ(::prlimit(cluster.schedd.pid(), RLIMIT_FSIZE, &tiny, nullptr), 0) << std::strerror(errno);
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    if (number > 0) {
        Job* big = schedd_test::make_job(host, number, 1, 1);
        big->name(string(std::string(3 * pag.st_size, 'x').c_str()));
        schedd_test::Submission failed = schedd_test::send_job(cluster.streamPort, big, {exe}, jcf);
        EXPECT_EQ(failed.a1, 0);
    }
    ASSERT_TRUE(cluster.waitForLog("DrainSchedd: This Keldl_schedd will be drained now.")) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("DRAIN_COMMAND: Schedd is draining."));
    EXPECT_TRUE(harness::eventually([&] { return mails() == 1; }, kWaitMs)) << cluster.log();
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    EXPECT_EQ(host, "Drained");
    // The file system takes data again: one recovery mail, and the job manager resumes itself.
    ASSERT_EQ(::prlimit(cluster.schedd.pid(), RLIMIT_FSIZE, &old, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(
        cluster.waitForLog("ResumeSchedd: the spool file system has been recovered now.", 3 * kWaitMs))
        << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("RESUME_COMMAND: Schedd is resuming.."));
    EXPECT_TRUE(harness::eventually([&] { return mails() == 2; }, kWaitMs));
    EXPECT_EQ(cluster.occurrences("DrainSchedd: This Keldl_schedd will be drained now."), 1);
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    EXPECT_GT(number, 0);
}

}  // namespace

namespace {

struct Nobody {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

Nobody nobody() {
    Nobody n;
    if (struct passwd* pw = ::getpwnam("nobody")) {
        n.uid = pw->pw_uid;
        n.gid = pw->pw_gid;
    }
    return n;
}

void write_owned(const std::string& path, const std::string& text, mode_t mode, const Nobody& owner) {
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct Owned {
    int mode = -1;
    uid_t uid = 0;
};
Owned owned(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    return Owned{static_cast<int>(st.st_mode & 07777), st.st_uid};
}

// kzsubmit run as nobody from dir with the extra environment; its exit code and output.
int kzsubmit_as_nobody(const std::string& dir, const std::string& file, const std::vector<std::string>& env,
                       std::string& out) {
    std::string output = dir + "/nobody.out";
    Nobody n = nobody();
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.c_str()) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(n.gid) != 0 || ::setuid(n.uid) != 0) {
            ::_exit(125);
        }
        for (const std::string& e : env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        ::execl(KZSUBMIT, "kzsubmit", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    out = harness::read_file(output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The job id kzsubmit printed, empty without one.
std::string printed_id(const std::string& out) {
    size_t at = out.find("The job \"");
    if (at == std::string::npos) {
        return "";
    }
    at += 9;
    return out.substr(at, out.find('"', at) - at);
}

int number_of(const std::string& id) {
    return id.empty() ? -1 : std::atoi(id.substr(id.rfind('.') + 1).c_str());
}

}  // namespace

// The job manager's user proxy and kzsubmit as an ordinary user (nobody): cluster input files are copied as
// the owner before the job is taken; a copy that fails refuses the job with the reason, which kzsubmit
// prints; the owner's Kerberos credential cache travels with the job into a file of the owner's.
class ScheddArrivalAsOwner : public ScheddArrival {
protected:
    void SetUp() override {
        ScheddArrival::SetUp();
        if (IsSkipped()) {
            return;
        }
        owner = nobody();
        bin = cluster.dir.file("bin");
        work = cluster.dir.file("work");
        ::mkdir(bin.c_str(), 0755);
        ::mkdir(work.c_str(), 0755);
        ASSERT_EQ(::chown(work.c_str(), owner.uid, owner.gid), 0);
        std::filesystem::copy_file(KZUSERPROXY, bin + "/kzuserproxy",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin + "/kzuserproxy").c_str(), 0755);
        ::chmod(exe.c_str(), 0755);
    }
    std::string extraWith(const std::string& more) const { return extra() + "BIN = " + bin + "\n" + more; }
    std::string in(const std::string& name) const { return work + "/" + name; }

    Nobody owner;
    std::string bin;
    std::string work;
};

TEST_F(ScheddArrivalAsOwner, ClusterInputFilesAndTheKerberosCacheGoWithTheJobAsTheOwner) {
    ASSERT_EQ(cluster.writeConfiguration(extraWith("")), "");
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    write_owned(in("data.in"), "input data\n", 0600, owner);
    write_owned(in("krb5cc"), std::string("\x05\x04secret-ticket\0bytes", 21), 0600, owner);
    write_owned(in("keep.out"), "the owner's own file\n", 0644, owner);
    DirectoryWatch spool_watch(cluster.spool);
    ASSERT_TRUE(spool_watch.watching()) << std::strerror(errno);
    const std::string head = "#!/bin/sh\n#KZ executable = " + exe + "\n";
    struct Case {
        const char* what;
        std::string jcf;
        std::vector<std::string> env;
        int exit;
        std::vector<std::string> printed;
    } cases[] = {
        {"copied, with the cache",
         head + "#KZ cluster_input_file = data.in, " + in("copy.in") + "\n#KZ queue\n",
         {"KRB5CCNAME=FILE:" + in("krb5cc")},
         0,
         {"has been submitted."}},
        // The second pair's source is missing: the first copy is taken back, the destination that stood
        // under the failed pair's name is left alone, and kzsubmit prints the job manager's reason.
        {"a source that is missing",
         head + "#KZ cluster_input_file = data.in, " + in("first.in") +
             "\n#KZ cluster_input_file = " + in("missing") + ", " + in("keep.out") + "\n#KZ queue\n",
         {},
         1,
         {"refused the job", "8394-890 The kzuserproxy child process of the Schedd on",
          "could not copy all files", in("missing")}},
        {"a cache it cannot read",
         head + "#KZ queue\n",
         {"KRB5CCNAME=" + in("no-such-cache")},
         1,
         {"cannot read the Kerberos credential cache " + in("no-such-cache"), "the job was not submitted."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_owned(in("job.cmd"), c.jcf, 0644, owner);
        std::string out;
        ASSERT_EQ(kzsubmit_as_nobody(work, "job.cmd", c.env, out), c.exit) << out << cluster.log();
        for (const std::string& text : c.printed) {
            EXPECT_NE(out.find(text), std::string::npos) << out;
        }
        int number = number_of(printed_id(out));
        if (c.exit == 0) {
            Owned copy = owned(in("copy.in"));
            EXPECT_EQ(copy.uid, owner.uid);
            EXPECT_EQ(harness::read_file(in("copy.in")), "input data\n");
            // The credential follows the second acknowledgement: kzsubmit may be gone before it is kept. It
            // is whole, the owner's and of its mode from the moment its name appears: the name is never made
            // or written in place, only renamed onto a complete file, and no temporary file stays.
            std::string cred = cluster.spool + "/" + job_file(number, "cred");
            EXPECT_TRUE(harness::eventually([&] { return owned(cred).mode != -1; }, kWaitMs));
            EXPECT_EQ(harness::read_file(cred), harness::read_file(in("krb5cc")));
            Owned kept = owned(cred);
            EXPECT_EQ(kept.mode, 0600);
            EXPECT_EQ(kept.uid, owner.uid);
            uint32_t events = spool_watch.events(job_file(number, "cred"));
            EXPECT_NE(events & IN_MOVED_TO, 0u);
            EXPECT_EQ(events & (IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE), 0u)
                << std::hex << events;
            EXPECT_TRUE(spool_files(cluster.spool, std::string(job_file(number, "cred")) + ".").empty());
        } else if (number > 0) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "job%06d.", number);
            EXPECT_TRUE(spool_files(cluster.spool, prefix).empty());
            EXPECT_EQ(owned(in("first.in")).mode, -1);
            EXPECT_EQ(harness::read_file(in("keep.out")), "the owner's own file\n");
        }
    }
    // The secret never reaches the log.
    EXPECT_EQ(cluster.log().find("secret-ticket"), std::string::npos);
}

// The record after the second acknowledgement, as submitters may send it; under ZKAUTH every job keeps the
// identity its connection proved. A receipt that fails puts the job on user hold with the reason; one
// that succeeds gives the job's credential its file.
TEST_F(ScheddArrivalAsOwner, ExportedCredentialReceiptsAndTheConnectionsIdentity) {
    ASSERT_EQ(cluster.writeConfiguration(extraWith("SECURITY_MECHANISM = ZKAUTH\n")), "");
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    const std::string secret = "ticket-bytes";
    auto receipt = [](int count, const char* kind, int length, const std::string& bytes) {
        return [=](NetRecordStream& s) {
            s.encode();
            int n = count;
            if (!s.route(n)) {
                return false;
            }
            if (kind != nullptr) {
                string k(kind);
                int l = length;
                std::string b = bytes;
                if (!s.route(k) || !s.route(l) || !s.route_bytes(b.data(), static_cast<unsigned>(b.size()))) {
                    return false;
                }
            }
            return s.endofrecord(1) != 0;
        };
    };
    struct Case {
        const char* what;
        std::function<bool(NetRecordStream&)> after;  // null: the end of transmission alone
        bool held;
        const char* reason;
    } cases[] = {
        {"end of transmission", {}, false, nullptr},
        {"nothing exported", receipt(0, nullptr, 0, ""), false, nullptr},
        {"a Kerberos cache", receipt(1, "KRB5CCACHE", 12, secret), false, nullptr},
        {"two announced", receipt(2, nullptr, 0, ""), true, "announce 2 credentials (at most 1)"},
        {"an unknown kind", receipt(1, "X509", 4, "abcd"), true, "of an unknown kind"},
        {"cut short", receipt(1, "KRB5CCACHE", 100, "0123456789"), true, "ends before its 100 bytes"},
    };
    std::vector<int> numbers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string host;
        int number = -1;
        ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
        Job* job = schedd_test::make_job(host, number, 1, 1);
        job->credential()->uid(static_cast<int>(owner.uid));
        job->credential()->gid(static_cast<int>(owner.gid));
        job->credential()->userName("nobody");
        const std::string id = job->id().data();
        schedd_test::Submission s =
            schedd_test::send_job(cluster.streamPort, job, {exe}, jcf, false, c.after);
        ASSERT_EQ(s.a2, 1);
        numbers.push_back(number);
        std::string cred = cluster.spool + "/" + job_file(number, "cred");
        if (c.held) {
            EXPECT_TRUE(cluster.waitForLog("The credentials exported with job " + id +
                                           " cannot be taken: the exported credential"))
                << cluster.log();
            EXPECT_NE(cluster.log().find(c.reason), std::string::npos) << cluster.log();
            EXPECT_TRUE(
                cluster.waitForLog("Error occured obtaining delegated DCE credentials for job " + id));
            EXPECT_EQ(owned(cred).mode, -1);
        } else if (c.after && std::string(c.what) == "a Kerberos cache") {
            EXPECT_TRUE(harness::eventually([&] { return owned(cred).mode == 0600; }, kWaitMs));
            EXPECT_EQ(owned(cred).uid, owner.uid);
            EXPECT_EQ(harness::read_file(cred), secret);
        }
    }
    // The reason reaches the mail (the administrators' first, the owner's after).
    EXPECT_TRUE(harness::eventually([&] { return mails() >= 3; }, kWaitMs));
    EXPECT_EQ(cluster.log().find(secret), std::string::npos);

    // What the job queue keeps, read once the job manager has stopped.
    cluster.schedd.stop();
    JobQueue queue((cluster.spool + "/job_queue").c_str(), O_RDONLY, 0, nullptr, JobQueue::JOB_QUEUE);
    const std::string host = MungeCredential::localHost().data();
    for (size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::unique_ptr<Job> stored(queue.fetch(numbers[i]));
        ASSERT_NE(stored, nullptr);
        Credential* c = stored->credential();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(std::string(c->securityIdentity().data()), "root@" + host);
        JobStep::cursor_t cursor = nullptr;
        Step* step = stored->getFirstStep(cursor);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ((step->flags() & Step::USER_HOLD) != 0, cases[i].held);
        // A held step keeps when it went on hold.
        EXPECT_EQ(step->holdTime() > 0, cases[i].held) << step->holdTime();
        bool with_file = std::string(cases[i].what) == "a Kerberos cache";
        EXPECT_EQ(std::string(c->exportedFile().data()),
                  with_file ? cluster.spool + "/" + job_file(numbers[i], "cred") : std::string());
    }
}

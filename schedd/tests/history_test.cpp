// The history files on real files: one record per finished step that reads back as the job with only that
// step, a failed append that switches accounting off and mails once, an append cut short by the file size
// limit that leaves the earlier records readable, the files made again by a reconfiguration, and the
// accounting switches sent by the master.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanzaSet.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/net/SenderRule.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/ControlAccountingCommand.h"
#include "schedd/HistoryFile.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "tests/harness/harness.h"

namespace {

namespace fs = std::filesystem;

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

// A job of n steps made through the job manager's factories, owned by a credential's user.
KwJob* make_job(const char* id, int n) {
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    job->id(id);
    job->name(string("name-") + id);
    job->scheddHost("node1");
    Credential* c = new Credential();
    c->userName("alice");
    job->credential(*c);
    for (int i = 0; i < n; ++i) {
        Step* s = Step::_allocFcn();
        s->id(string(id) + "." + ::to_string(static_cast<long long>(i)));
        s->number(i);
        job->addStep(s);
    }
    return job;
}

Step* step_of(Job* job, int i) {
    JobStep::cursor_t c = nullptr;
    Step* s = job->getFirstStep(c);
    for (int k = 0; k < i; ++k) {
        s = job->getNextStep(c);
    }
    return s;
}

// Every record of a job history file, decoded with the framework's decoder (the caller deletes them).
std::vector<Job*> read_records(const std::string& path) {
    std::vector<Job*> jobs;
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY);
    if (fd == nullptr) {
        return jobs;
    }
    NetRecordStream s(fd);
    s.set_command(Step::UNLOCKED_ROUTE);
    s.decode();
    while (s.skiprecord()) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            break;
        }
        Job* job = dynamic_cast<Job*>(e);
        if (job == nullptr) {
            kz_discard_received(e);
            break;
        }
        jobs.push_back(job);
    }
    return jobs;
}

void delete_all(std::vector<Job*>& jobs) {
    for (Job* j : jobs) {
        delete j;
    }
    jobs.clear();
}

class History : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_object();
        ASSERT_TRUE(dir_.made());
        mail_dir_ = dir_.file("mail");
        fs::create_directories(mail_dir_);
        LocalMailer::setMailProgram((std::string(KELDA_TEST_MAILER) + " -t " + mail_dir_).c_str());
        install("KELDA_ADMIN = root kelda\nHISTORY_PERMISSION = 640\n");
        d().history().accountingFlag(0x1 | 0x8, true);
    }
    void TearDown() override {
        d().history().closeHistoryFiles();
        NetProcess::theConfig = nullptr;
        LocalMailer::setMailProgram(nullptr);
        KzConfig::initialize();
    }

    static void install(const char* text) {
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(text, "history.conf", set), 0);
        KzConfig::install(set);
    }

    // The daemon's configuration record names the history files (as init_params finds it).
    void configure(const std::string& job_history, const std::string& reservation_history) {
        record_.history = job_history.c_str();
        record_.reservation_history = reservation_history.c_str();
        NetProcess::theConfig = &record_;
    }

    std::vector<std::string> mails() const {
        std::vector<std::string> texts;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(mail_dir_)) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            texts.push_back(harness::read_file(f.string()));
        }
        return texts;
    }

    KwDaemon& d() { return daemon_object(); }

    harness::TempDir dir_{"kelda-history", 0755};
    std::string mail_dir_;
    KzConfigSchedd record_;
};

TEST_F(History, EachFinishedStepIsOneRecordOfItsJobWithOnlyThatStep) {
    KwJob* job = make_job("node1.7", 3);
    configure(dir_.file("history"), dir_.file("reservation_history"));
    d().history().initHistoryFiles();
    ASSERT_NE(d().history().jobHistoryFile(), nullptr);
    int refs = step_of(job, 1)->display_ref();

    // The steps end at different times, the last one first.
    const int order[] = {2, 0, 1};
    for (int n = 0; n < 3; ++n) {
        Step* s = step_of(job, order[n]);
        s->changeState(Step::STATE_COMPLETED);
        d().history().appendJobHistory(s);
        EXPECT_EQ(s->historyRecorded(), 1);
        std::vector<Job*> records = read_records(dir_.file("history"));
        ASSERT_EQ(records.size(), static_cast<size_t>(n + 1));
        Job* last = records.back();
        EXPECT_NE(dynamic_cast<KwJob*>(last), nullptr);
        EXPECT_STREQ(last->id().data(), "node1.7");
        EXPECT_STREQ(last->name().data(), "name-node1.7");
        ASSERT_NE(last->credential(), nullptr);
        EXPECT_STREQ(last->owner().data(), "alice");
        ASSERT_EQ(last->stepCount(), 1);
        Step* only = step_of(last, 0);
        EXPECT_STREQ(only->id().data(), s->id().data());
        EXPECT_EQ(only->state(), Step::STATE_COMPLETED);
        EXPECT_EQ(only->job(), last);
        delete_all(records);
    }
    // The job itself is untouched: its three steps, each pointing back at it, no reference left behind.
    EXPECT_EQ(job->stepCount(), 3);
    EXPECT_EQ(step_of(job, 1)->job(), job);
    EXPECT_EQ(step_of(job, 1)->display_ref(), refs);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file("history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(mails().empty());
    delete job;
}

TEST_F(History, FailedAppendSwitchesAccountingOffAndMailsOnce) {
    KwJob* job = make_job("node1.8", 2);
    configure(dir_.file("no-such-dir/history"), dir_.file("reservation_history"));
    d().history().initHistoryFiles();
    LogCapture log;
    d().history().appendJobHistory(step_of(job, 0));
    EXPECT_EQ(d().history().accountingFlags() & 0x1, 0);
    EXPECT_EQ(d().history().accountingFlags() & 0x8, 0x8);
    EXPECT_EQ(step_of(job, 0)->historyRecorded(), 0);
    EXPECT_EQ(log.count("Writing node1.8[name-node1.8] to history file FAILED, errno = 2."), 1);
    // While accounting is off, later steps are not appended (and no further mail goes out).
    d().history().appendJobHistory(step_of(job, 1));
    std::vector<std::string> sent = mails();
    ASSERT_EQ(sent.size(), 1u);
    std::string host = KzConfig::local_host_name().data();
    EXPECT_NE(sent[0].find("To: root, kelda\n"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find(": Problem with history file.\n"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find(": Error appending job name-node1.8 to the history file, errno = 2.\n"),
              std::string::npos)
        << sent[0];
    EXPECT_NE(sent[0].find(": Accounting has been disabled on machine: " + host + ".\n"), std::string::npos);
    EXPECT_NE(sent[0].find(": Re-enable with: kzrctl -h " + host + " reconfig or kzrctl -h " + host +
                           " recycle.\n"),
              std::string::npos);

    // The reservation history file fails the same way and switches its own bit.
    configure(dir_.file("history"), dir_.file("no-such-dir/reservation_history"));
    d().history().accountingFlag(0x1 | 0x8, true);
    d().history().initHistoryFiles();
    EXPECT_EQ(d().history().reservationHistoryFile()->appendTexts("node1.r.1", {"text\n"}), -1);
    EXPECT_EQ(d().history().accountingFlags(), 0x1);
    EXPECT_EQ(mails().size(), 2u);
    delete job;
}

// A history closed for the shutdown refuses an append as closed: the step stays unrecorded, job accounting
// stays on and nobody is mailed. A history file read again (a restart) knows its records by step and
// dispatch time, and only those.
TEST_F(History, ClosedForTheShutdownRefusesQuietlyAndTheRecordsAreKnownByStepAndDispatch) {
    KwJob* job = make_job("node1.11", 2);
    step_of(job, 0)->dispatchTime(1700000000);
    step_of(job, 1)->dispatchTime(1700000001);
    std::atomic<int> shutting_down{0};
    {
        ::History before(shutting_down);
        before.accountingFlags(::History::JOB_ACCOUNTING);
        JobHistoryFile file(before, dir_.file("history").c_str());
        ASSERT_EQ(file.append(step_of(job, 0)), 0);
        before.closeForShutdown();
        LogCapture log;
        EXPECT_EQ(file.append(step_of(job, 1)), JobHistoryFile::kClosed);
        EXPECT_EQ(step_of(job, 1)->historyRecorded(), 0);
        EXPECT_EQ(before.accountingFlags(), ::History::JOB_ACCOUNTING);
        EXPECT_EQ(log.count("to history file FAILED"), 0);
        EXPECT_TRUE(mails().empty());
    }
    ::History after(shutting_down);
    JobHistoryFile file(after, dir_.file("history").c_str());
    struct Case {
        const char* step;
        long long dispatched;
        bool held;
    };
    for (const Case& c : {Case{"node1.11.0", 1700000000, true}, Case{"node1.11.0", 1700000005, false},
                          Case{"node1.11.1", 1700000001, false}, Case{"node1.12.0", 1700000000, false}}) {
        EXPECT_EQ(file.holds(c.step, c.dispatched), c.held) << c.step << " at " << c.dispatched;
    }
    delete job;
}

TEST_F(History, AppendCutShortLeavesTheEarlierRecordsReadable) {
    // No administrators: the failure mail would be written under the same file size limit.
    install("KELDA_ADMIN =\n");
    KwJob* job = make_job("node1.9", 2);
    std::string path = dir_.file("history");
    JobHistoryFile file(d().history(), path.c_str());
    ASSERT_EQ(file.append(step_of(job, 0)), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // The file may grow by a few bytes only: the second record is cut short by the limit (EFBIG).
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(before.st_size + 16);
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    int rc = file.append(step_of(job, 1));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(d().history().accountingFlags() & 0x1, 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    std::vector<Job*> records = read_records(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(step_of(records[0], 0)->id().data(), "node1.9.0");
    delete_all(records);
    delete job;
}

TEST_F(History, ReconfigurationFollowsTheAccountingBits) {
    configure(dir_.file("history"), dir_.file("reservation_history"));
    d().history().initHistoryFiles();
    auto job_file = d().history().jobHistoryFile();
    ASSERT_NE(job_file, nullptr);
    ASSERT_NE(d().history().reservationHistoryFile(), nullptr);
    EXPECT_STREQ(job_file->path().data(), dir_.file("history").c_str());

    // Job accounting off: the job history file object goes (a holder keeps its own, closed), none is made.
    d().history().accountingFlag(0x1, false);
    d().history().initHistoryFiles();
    EXPECT_EQ(d().history().jobHistoryFile(), nullptr);
    EXPECT_EQ(job_file->file(), nullptr);
    EXPECT_NE(d().history().reservationHistoryFile(), nullptr);
    d().history().accountingFlag(0x8, false);
    d().history().initHistoryFiles();
    EXPECT_EQ(d().history().reservationHistoryFile(), nullptr);
}

TEST(HistoryPermission, OctalTextOrTheDefault) {
    struct Case {
        const char* text;
        mode_t mode;
    } cases[] = {{"", 0660},     {"640", 0640}, {"0600", 0600},     {"777", 0777},
                 {"7777", 0660}, {"8", 0660},   {"rw-r-----", 0660}};
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryFile::permission(c.text), c.mode) << c.text;
    }
}

// ControlAccounting (113) and ControlReservationAccounting (145) over a connected pair of sockets: the
// body element, the reply and the switch it leaves; and who may send them.
class ControlAccounting : public History {
protected:
    // Runs one transaction with the element as its body; the reply int (-1 when none came).
    int run(int code, Element* body) {
        FileDesc* ends[2];
        EXPECT_EQ(FileDesc::socketpair(ends), 0);
        NetRecordStream client(ends[0]);
        NetRecordStream server(ends[1]);
        client.encode();
        EXPECT_EQ(client.route(body), 1);
        EXPECT_EQ(client.endofrecord(1), 1);
        server.decode();
        server.skiprecord();
        ControlAccountingCommand* t = code == 113 ? new ControlAccountingCommand(&server, nullptr)
                                                  : new ControlReservationAccountingCommand(&server, nullptr);
        // The command table hands the class the job manager's history.
        t->set_data(&d().history());
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
        kz_discard_received(body);
        int reply = -1;
        client.decode();
        if (!client.skiprecord() || !client.route(reply)) {
            return -1;
        }
        return reply;
    }
};

TEST_F(ControlAccounting, IntegersSwitchTheirBitOtherElementsChangeNothing) {
    struct Case {
        int code;
        int start;
        Element* body;
        int after;
    } cases[] = {
        {113, 0x9, new IntegerElement(0), 0x8},   {113, 0x8, new IntegerElement(5), 0x9},
        {145, 0x9, new IntegerElement(0), 0x1},   {145, 0x1, new IntegerElement(1), 0x9},
        {113, 0x8, new StringElement("1"), 0x8},  {113, 0x9, new StringElement("0"), 0x9},
        {145, 0x1, new Integer64Element(1), 0x1},
    };
    for (const Case& c : cases) {
        d().history().accountingFlag(0x9, false);
        d().history().accountingFlag(c.start, true);
        EXPECT_EQ(run(c.code, c.body), 1) << c.code;
        EXPECT_EQ(d().history().accountingFlags() & 0x9, c.after) << c.code << " from " << c.start;
    }
}

TEST_F(ControlAccounting, OnlyRootOrAnAdministratorMaySwitch) {
    struct Case {
        int uid;
        const char* user;
        int refused;
    } cases[] = {{0, "root", 0}, {1000, "kelda", 0}, {1001, "alice", 1}, {-1, "", 1}};
    for (const Case& c : cases) {
        FileDesc* ends[2];
        ASSERT_EQ(FileDesc::socketpair(ends), 0);
        NetRecordStream a(ends[0]);
        NetRecordStream b(ends[1]);
        b.set_sender(c.uid, c.uid, string("elsewhere"), KIND_MASTER, string(c.user));
        // The rule of the switches' command-table entries (113, 145).
        EXPECT_EQ(SenderRule::administrator().admits(PeerIdentity::of(b)) ? 0 : 1, c.refused) << c.user;
    }
}

}  // namespace

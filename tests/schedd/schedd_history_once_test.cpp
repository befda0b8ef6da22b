// A step's end in the job history exactly once, with real processes: a job manager killed after it wrote a
// step's record but before the job queue knew; JobStarts sent as fast as a negotiator can while the steps
// end and the job manager is killed at random moments of their ends; and steps that end while the job
// manager shuts down. After every restart each step is in the history once, or still in the job queue.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/HistoryFile.h"
#include "tests/frame/frame_client.h"
#include "tests/road/road_history.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kNoAnswer;
using schedd_test::kWaitMs;
using schedd_test::machine_name;

constexpr long long kDispatchTime = 1700000000;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

class ScheddHistoryOnce : public schedd_test::StartdCluster {
protected:
    std::string settings() const {
        return "MAIL = " + std::string(TEST_MAILER) + " -t " + mail.path() +
               "\nACCT = A_ON\nHISTORY = " + history() + "\n";
    }
    void start(int machines) {
        addMachines(machines);
        writeConfiguration(settings());
        startNegotiator();
        startSchedd(settings());
    }
    void restart() {
        ::truncate(cluster.logFile.c_str(), 0);
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    std::string history() const { return cluster.dir.file("history"); }

    // The steps of the job history's records, with the number of records of each.
    std::map<std::string, int> historySteps() const {
        std::map<std::string, int> steps;
        bool ok = true;
        for (const road::HistoryRecord& r : road::read_history(history(), &ok)) {
            steps[r.step_id] += 1;
        }
        EXPECT_TRUE(ok) << "an unreadable history record";
        return steps;
    }
    int historyRecords() const {
        int n = 0;
        for (const auto& [id, count] : historySteps()) {
            n += count;
        }
        return n;
    }

    // The job of that number in a stopped job manager's queue (null when it holds none).
    Job* storedJob(int number) {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(),
                   JobQueue::JOB_QUEUE);
        return q.fetch(number);
    }

    std::string allMail() const { return schedd_test::files_text(mail.path()); }

    // count one-step jobs started on machine 0, each running once this returns: their steps' ids, the jobs'
    // numbers appended to numbers.
    std::vector<std::string> runningSteps(int count, std::vector<int>& numbers) {
        std::vector<std::string> steps;
        for (int j = 0; j < count; ++j) {
            int number = 0;
            steps.push_back(submit(1, Step::SERIAL_JOB, &number) + ".0");
            numbers.push_back(number);
            EXPECT_EQ(jobStart(steps.back(), {0}), 1) << cluster.log();
        }
        for (const std::string& s : steps) {
            EXPECT_TRUE(cluster.waitForLog("KZ: Step " + s +
                                           ": state change Pending(old)->Starting(cur)->Running(new)"))
                << cluster.log();
        }
        return steps;
    }

    // A job manager killed while the step of its one job runs on machine 0: the step's id, the job's number
    // into number.
    std::string killedWithARunningStep(int& number) {
        start(1);
        startStartd(0, {"--report=2,4", "--on-order=55:11"});
        std::vector<int> numbers;
        const std::string step = runningSteps(1, numbers)[0];
        number = numbers[0];
        cluster.schedd.kill();
        return step;
    }

    // The step's record appended to the job history as the job manager writes it.
    void appendRecord(Step& step) {
        std::vector<unsigned char> record;
        ASSERT_TRUE(JobHistoryFile::encodeRecord(step, record));
        int fd = ::open(history().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0660);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        ::close(fd);
    }

    // JobStatus (63) from the execution daemon of machine i with the status code; the answer.
    int jobStatus(int i, const std::string& step, int code) {
        MungeCredential::setLocalHost(machine_name(i).c_str());
        frame_test::Client c;
        int answer = kNoAnswer;
        if (c.connectTcp(cluster.streamPort, KIND_STARTD) && c.begin(63, KIND_STARTD, KIND_SCHEDD)) {
            NetRecordStream& s = c.stream();
            string id(step.c_str());
            int t = static_cast<int>(kDispatchTime);
            Ref<Status> st(new Status(), "jobStatus");
            st->state(code);
            Element* e = st.get();
            if (s.route(id) && s.route(t) && s.route(e) && c.send() && c.reply()) {
                s.decode();
                if (!s.route(answer)) {
                    answer = kNoAnswer;
                } else if (answer == 99) {
                    s.encode();
                    int networks = 1;
                    s.route(networks);
                    s.endofrecord(1);
                }
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return answer;
    }

    // Fails the test when the job manager's output holds a sanitizer report (read before a restart
    // truncates it).
    void expectCleanOutput() {
        std::string report = harness::sanitizer_report(harness::read_file(cluster.dir.file("schedd.out")));
        EXPECT_EQ(report, "");
    }

    harness::TempDir mail{"kelda-history-once-mail", 0755};
};

// The job manager wrote a step's record and died before its job queue held the step as recorded (the
// record is written here as it would have): after the restart the execution daemon's answer ends the step
// again, and the history keeps its one record.
TEST_F(ScheddHistoryOnce, RecordWrittenBeforeTheDeathIsNotWrittenAgain) {
    int number = 0;
    const std::string step = killedWithARunningStep(number);
    const std::string job = step.substr(0, step.size() - 2);
    ASSERT_FALSE(HasFailure());

    {
        Ref<Job> stored(storedJob(number), "stored");
        ASSERT_TRUE(stored);
        JobStep::cursor_t c = nullptr;
        Step* s = stored->getFirstStep(c);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->historyRecorded(), 0);
        s->changeState(Step::STATE_COMPLETED);
        appendRecord(*s);
    }
    ASSERT_EQ(historyRecords(), 1);

    restart();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("The history holds the record of step " + step)) << cluster.log();
    EXPECT_EQ(historySteps(), (std::map<std::string, int>{{step, 1}}));
    cluster.schedd.stop();
    Ref<Job> gone(storedJob(number), "gone");
    EXPECT_FALSE(gone);
}

// A stop between a job's last step end and the job's removal from the job queue left the job there with
// its step ended and recorded (the state is written here as it would have been): the restart ends the job
// from the queue alone, and the history keeps its one record.
TEST_F(ScheddHistoryOnce, EndedAndRecordedJobLeftInTheQueueIsEndedWithoutASecondRecord) {
    int number = 0;
    const std::string step = killedWithARunningStep(number);
    const std::string job = step.substr(0, step.size() - 2);
    ASSERT_FALSE(HasFailure());

    {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(),
                   JobQueue::JOB_QUEUE);
        Ref<Job> stored(q.fetch(number), "stored");
        ASSERT_TRUE(stored);
        JobStep::cursor_t c = nullptr;
        Step* s = stored->getFirstStep(c);
        ASSERT_NE(s, nullptr);
        s->changeState(Step::STATE_COMPLETED);
        appendRecord(*s);
        s->historyRecorded(1);
        ASSERT_EQ(q.update(*s), 0);
        q.close();
    }
    ASSERT_EQ(historyRecords(), 1);

    restart();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
    cluster.schedd.stop();
    expectCleanOutput();
    EXPECT_EQ(historySteps(), (std::map<std::string, int>{{step, 1}})) << cluster.log();
    Ref<Job> gone(storedJob(number), "gone");
    EXPECT_FALSE(gone) << cluster.log();
}

// JobStarts from four senders as fast as they go for steps that complete at once, while the job manager is
// killed at random moments of the steps' ends and restarted (its status reports encode the machines that
// the JobStarts' decodes replace meanwhile). In the end every step is in the history exactly once, and no
// run of the job manager left a sanitizer report.
TEST_F(ScheddHistoryOnce, JobStartsAsFastAsTheyGoWithKillsAtTheStepsEndsRecordEveryStepOnce) {
    const int jobs = env_int("KELDA_HISTORY_LOAD_JOBS", 120);
    const int kills = env_int("KELDA_HISTORY_LOAD_KILLS", 3);
    start(2);
    for (int i = 0; i < 2; ++i) {
        startStartd(i, {"--report=2,4,11", "--on-order=55:11"});
    }
    std::vector<std::string> steps;
    for (int j = 0; j < jobs; ++j) {
        steps.push_back(submit(1) + ".0");
    }
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    MungeCredential::setLocalHost("localhost");
    speaking_as_central_manager = true;

    // JobStarts from four senders for the steps that have no history record yet (one that runs already is
    // refused; one whose start a kill lost is idle again and starts now).
    auto send_all = [&] {
        std::map<std::string, int> recorded = historySteps();
        std::atomic<size_t> next{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                for (size_t i = next.fetch_add(1); i < steps.size(); i = next.fetch_add(1)) {
                    if (recorded.count(steps[i]) == 0) {
                        jobStart(steps[i], {static_cast<int>(i + t) % 2}, 3, true);
                    }
                }
            });
        }
        for (std::thread& s : senders) {
            s.join();
        }
    };

    for (int round = 0; round < kills; ++round) {
        // The kill comes while the senders run and the steps end: after some of the round's history
        // records are written.
        int before = historyRecords();
        int wanted = before + 1 + static_cast<int>(random() % 8);
        std::thread killer([&] {
            harness::eventually([&] { return historyRecords() >= wanted; }, kWaitMs);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
            EXPECT_TRUE(cluster.schedd.alive()) << "the job manager ended by itself" << cluster.log();
            cluster.schedd.kill();
        });
        send_all();
        killer.join();
        expectCleanOutput();
        restart();
    }
    // Without further kills every step ends (a step whose start a kill lost is started again).
    EXPECT_TRUE(harness::eventually(
        [&] {
            send_all();
            return historySteps().size() >= steps.size();
        },
        4 * kWaitMs))
        << historyRecords() << " of " << jobs << "\n"
        << cluster.log();
    speaking_as_central_manager = false;
    MungeCredential::setLocalHost(nullptr);
    std::map<std::string, int> recorded = historySteps();
    for (const std::string& s : steps) {
        EXPECT_EQ(recorded[s], 1) << s;
    }
    EXPECT_EQ(recorded.size(), steps.size());
    EXPECT_TRUE(cluster.schedd.alive());
    cluster.schedd.stop();
    EXPECT_EQ(cluster.occurrences("to history file FAILED"), 0);
}

// Steps whose completions arrive while the job manager shuts down (the negotiator stand-in is stopped, so
// the shutdown waits on its notice with the listeners still open): no failed write, no mail about the
// history file, and each step either in the history once or still in the job queue; after the restart
// every step is in the history once.
TEST_F(ScheddHistoryOnce, StepsEndingDuringTheShutdownAreRecordedOrStayQueued) {
    const int count = 4;
    start(1);
    startStartd(0, {"--report=2,4", "--on-order=55:11"});
    std::vector<int> numbers;
    const std::vector<std::string> steps = runningSteps(count, numbers);
    ASSERT_FALSE(HasFailure());

    negotiator.signal(SIGSTOP);
    cluster.schedd.signal(SIGTERM);
    ASSERT_TRUE(cluster.waitForLog("shutting down now.")) << cluster.log();
    int taken = 0;
    for (const std::string& s : steps) {
        taken += jobStatus(0, s, Status::STATE_COMPLETED) == 1 ? 1 : 0;
    }
    negotiator.signal(SIGCONT);
    EXPECT_GT(taken, 0) << cluster.log();
    ASSERT_NE(cluster.schedd.waitExit(), -1);
    expectCleanOutput();
    EXPECT_EQ(cluster.occurrences("to history file FAILED"), 0) << cluster.log();
    EXPECT_EQ(allMail().find("Problem with history file"), std::string::npos) << allMail();

    std::map<std::string, int> recorded = historySteps();
    for (int j = 0; j < count; ++j) {
        Ref<Job> queued(storedJob(numbers[j]), "queued");
        int in_history = recorded[steps[j]];
        EXPECT_TRUE(in_history == 1 || (in_history == 0 && queued))
            << steps[j] << ": " << in_history << " records, " << (queued ? "in" : "not in") << " the queue\n"
            << cluster.log();
    }

    restart();
    EXPECT_TRUE(harness::eventually([&] { return historyRecords() >= count; }, kWaitMs)) << cluster.log();
    recorded = historySteps();
    for (const std::string& s : steps) {
        EXPECT_EQ(recorded[s], 1) << s << "\n" << cluster.log();
    }
}

// Jobs whose last steps end as the stop goes on: each step's report is held at the job manager's question
// for the number of networks (asked after a reconfiguration) while the stop waits for the transactions under
// way, and all are answered then; each job's end (its history record, then its removal from the job queue,
// on a thread of its own) begins as the stop goes on. The stop lets those ends finish before the job queue
// file closes: every job leaves the queue with its one history record, and the restart neither brings one
// back nor records one again.
TEST_F(ScheddHistoryOnce, JobsEndingAsTheStopGoesOnLeaveTheQueueWithOneRecordEach) {
    const int count = 8;
    cluster.debug += " D_NETWORKS";
    start(1);
    startStartd(0, {"--report=2,4", "--on-order=55:11"});
    std::vector<int> numbers;
    const std::vector<std::string> steps = runningSteps(count, numbers);
    ASSERT_FALSE(HasFailure());
    cluster.schedd.signal(SIGHUP);
    ASSERT_TRUE(cluster.waitForLog("set number_of_networks = -1 at reconfig")) << cluster.log();

    // Each step's completion from its machine, held once the job manager asks for the number of networks.
    MungeCredential::setLocalHost(machine_name(0).c_str());
    std::vector<std::unique_ptr<frame_test::Client>> reports;
    for (const std::string& step : steps) {
        auto c = std::make_unique<frame_test::Client>();
        ASSERT_TRUE(c->connectTcp(cluster.streamPort, KIND_STARTD));
        NetRecordStream& s = c->stream();
        string id(step.c_str());
        int t = static_cast<int>(kDispatchTime);
        Ref<Status> st(new Status(), "status");
        st->state(Status::STATE_COMPLETED);
        Element* e = st.get();
        int answer = kNoAnswer;
        ASSERT_TRUE(c->begin(63, KIND_STARTD, KIND_SCHEDD) && s.route(id) && s.route(t) && s.route(e) &&
                    c->send() && c->reply());
        s.decode();
        ASSERT_TRUE(s.route(answer));
        ASSERT_EQ(answer, 99) << cluster.log();
        reports.push_back(std::move(c));
    }
    MungeCredential::setLocalHost(nullptr);

    cluster.schedd.signal(SIGTERM);
    // The stop has sent its notices and waits for the reports (the resource manager's notice is given up on
    // the first refused connection).
    ASSERT_TRUE(harness::eventually(
        [&] {
            const std::string log = cluster.log();
            const size_t at = log.find("shutting down now.");
            return at != std::string::npos && log.find("failed attempts", at) != std::string::npos;
        },
        kWaitMs))
        << cluster.log();
    for (auto& c : reports) {
        c->stream().encode();
        int networks = 1;
        ASSERT_TRUE(c->stream().route(networks) && c->stream().endofrecord(1));
    }
    ASSERT_NE(cluster.schedd.waitExit(), -1) << cluster.log();
    reports.clear();
    expectCleanOutput();
    // Every job had ended before the job manager let go of its jobs.
    EXPECT_EQ(cluster.occurrences("schedd shutting down with 0 jobs on the queue."), 1) << cluster.log();
    EXPECT_EQ(cluster.occurrences("did not finish within"), 0) << cluster.log();

    auto expect_done = [&](const char* when) {
        std::map<std::string, int> recorded = historySteps();
        for (int j = 0; j < count; ++j) {
            Ref<Job> queued(storedJob(numbers[j]), "queued");
            EXPECT_EQ(recorded[steps[j]], 1) << when << ": " << steps[j] << "\n" << cluster.log();
            EXPECT_FALSE(queued) << when << ": " << steps[j] << " is still in the job queue\n"
                                 << cluster.log();
        }
    };
    expect_done("after the stop");
    restart();
    cluster.schedd.stop();
    EXPECT_EQ(cluster.occurrences("TERMINATE_JOB: Job"), 0) << cluster.log();
    expect_done("after the restart");
}

}  // namespace

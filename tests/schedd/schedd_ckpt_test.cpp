// Checkpoint orders (CkptOrder 94) and updates (CkptUpdate 93) in a real Kelda_schedd among test execution
// daemons (tests/peers/test_startd) and the negotiator stand-in: the requesters are test API processes
// (tests/peers/test_api) that send the order and log the outcome the job manager sends to their listener;
// the execution daemons' updates are spoken by the test as they would be.
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kNoAnswer;
using schedd_test::kWaitMs;
using schedd_test::machine_name;

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A test API process that sent one checkpoint order and listens for its outcome.
struct Requester {
    std::string log;
    int port = 0;
    schedd_test::Process process;
    std::string text() const { return harness::read_file(log); }
};

class ScheddCkpt : public schedd_test::StartdCluster {
protected:
    void start() {
        addMachines(2);
        writeConfiguration();
        startNegotiator();
        startSchedd();
        startStartd(0, {"--report=2,4"});
        startStartd(1, {"--report=2,4"});
    }

    // A job of two steps: .0 checkpointable (checkpoint = yes, the hard checkpoint time limit given), .1 not;
    // its id.
    std::string submitJob(int* number = nullptr, long long ckpt_limit = -1) {
        return submit(2, Step::SERIAL_JOB, number, "", [ckpt_limit](Step* s) {
            if (s->id().data()[s->id().length() - 1] == '0') {
                s->stepVars()->checkpoint(3);
                s->stepVars()->ckptTimeLimits(ckpt_limit, ckpt_limit);
                s->stepVars()->flags(s->stepVars()->flags() | StepVars::CHECKPOINT | StepVars::RESTARTABLE);
            }
        });
    }

    // test_api as root or nobody, on machine 0's name, sending the order 94:STEP:KIND:TYPE; waits until it
    // was sent.
    Requester& order(const std::string& step, int kind, int type = 0, bool as_nobody = false) {
        auto r = std::make_unique<Requester>();
        r->port = harness::free_port(SOCK_STREAM);
        r->log = cluster.dir.file("api-" + std::to_string(requesters.size()) + ".log");
        std::ofstream(r->log).close();
        EXPECT_EQ(::chmod(r->log.c_str(), 0666), 0);
        std::vector<std::string> words = {
            harness::program_for_user(TEST_API, 65534, cluster.dir.path()),
            "-f",
            "--machine=" + machine_name(0),
            "--munge-socket=" + harness::SuiteMunged::socket(),
            "--log=" + r->log,
            "--stream-port=" + std::to_string(r->port),
            "--schedd-port=" + std::to_string(cluster.streamPort),
            "--send=94:" + step + ":" + std::to_string(kind) + ":" + std::to_string(type)};
        if (as_nobody) {
            words.insert(words.begin() + 2, "--user=nobody");
        }
        r->process.start(words, r->log + ".out");
        Requester& out = *r;
        requesters.push_back(std::move(r));
        EXPECT_TRUE(harness::eventually([&] { return occurrences(out.text(), "TEST_API: answer 94 ") == 1; },
                                        kWaitMs))
            << out.text() << harness::read_file(out.log + ".out");
        EXPECT_NE(out.text().find("TEST_API: answer 94 " + step + "=0"), std::string::npos) << out.text();
        return out;
    }

    bool outcome(const Requester& r, const std::string& text) {
        return harness::eventually([&] { return r.text().find(text) != std::string::npos; }, kWaitMs);
    }

    // CkptUpdate (93) as the named sender and kind: the event and return code for the step.
    void update(const std::string& host, int kind, const std::string& step, int event, int rc = 0,
                long long start_time = 0) {
        MungeCredential::setLocalHost(host.c_str());
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, kind));
        ASSERT_TRUE(c.begin(93, kind, KIND_SCHEDD));
        Ref<CkptUpdateData> u(new CkptUpdateData(), "update");
        u->stepId(string(step.c_str()));
        u->event(event);
        u->returnCode(rc);
        u->startTime(start_time);
        Element* e = u.get();
        EXPECT_TRUE(c.stream().route(e) && c.send());
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
    }

    // CkptOrder (94) from the execution daemon of machine i: a checkpoint and flush of type 3, nobody
    // waiting.
    void flushOrderFrom(int i, const std::string& step) {
        MungeCredential::setLocalHost(machine_name(i).c_str());
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_STARTD));
        ASSERT_TRUE(c.begin(94, KIND_STARTD, KIND_SCHEDD));
        Ref<CkptParms> p(new CkptParms(3), "flushOrderFrom");
        p->stepId(string(step.c_str()));
        p->kind(CkptParms::CKPT_AND_FLUSH);
        p->continueStep(0);
        Element* e = p.get();
        EXPECT_TRUE(c.stream().route(e) && c.send());
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
    }

    // JobStatus (63) of the step from the execution daemon of machine i, dispatched by jobStart.
    int jobStatus(int i, const std::string& step, int code) {
        return speak(machine_name(i), KIND_STARTD, 63, [&](NetRecordStream& s) {
            string id(step.c_str());
            int t = 1700000000;
            Ref<Status> st(new Status(), "jobStatus");
            st->state(code);
            Element* e = st.get();
            return s.route(id) && s.route(t) && s.route(e);
        });
    }

    // MachineFailure (2) of the central manager for the step on machine i.
    int machineFailure(const std::string& step, int i) {
        return speak("localhost", KIND_CENTRAL_MANAGER, 2, [&](NetRecordStream& s) {
            Element* id = Element::allocate_string(string(step.c_str()));
            Vector<string> names(0, 5);
            names.insert(string(machine_name(i).c_str()));
            Element* list = Element::allocate_array(names);
            bool ok = s.route(id) && s.route(list);
            id->deallocate();
            list->deallocate();
            return ok;
        });
    }

    // An accepted order for the running step on machine i, its checkpoint's start, and the step's
    // completion there, which waits for the checkpoint's end; the order's requester.
    Requester& completeDuringCheckpoint(const std::string& step, int i) {
        Requester& r = order(step, CkptParms::CKPT);
        EXPECT_TRUE(cluster.waitForLog(step + " Queuing checkpoint order to Startd"));
        update(machine_name(i), KIND_STARTD, step, CkptUpdateData::STARTED);
        EXPECT_EQ(jobStatus(i, step, Status::STATE_COMPLETED), 1);
        EXPECT_TRUE(cluster.waitForLog(step + " The completion (Completed) waits for the checkpoint's end."))
            << cluster.log();
        return r;
    }

    // The stored step of a stopped job manager (null when absent); the job is kept in job.
    Step* storedStep(int number, const std::string& step_id, Ref<Job>& job) {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(),
                   JobQueue::JOB_QUEUE);
        job = Ref<Job>(q.fetch(number), "storedStep");
        if (!job) {
            return nullptr;
        }
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            if (s->id() == step_id.c_str()) {
                return s;
            }
        }
        return nullptr;
    }

    void TearDown() override {
        for (auto& r : requesters) {
            r->process.stop();
        }
        StartdCluster::TearDown();
    }

    std::vector<std::unique_ptr<Requester>> requesters;
};

// The refused orders: each is logged, answered to its requester as a failed start (event 4) with its
// text, and sends nothing to the step's execution daemon.
TEST_F(ScheddCkpt, RefusedOrdersAreAnsweredWithTheirTextAndLeaveTheStepAlone) {
    start();
    std::string job = submitJob();
    std::string step = job + ".0";
    {
        Requester& idle = order(step, CkptParms::CKPT);
        EXPECT_TRUE(
            outcome(idle, "event=4 rc=0 message=Kelda_schedd: Request to checkpoint job step " + step +
                              " is ignored because the job step is not running, current state = Idle."))
            << idle.text() << cluster.log();
    }
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();

    struct Case {
        const char* what;
        std::string step;
        int kind;
        int type;
        bool nobody;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"another user", step, CkptParms::CKPT, 0, true,
         "User nobody is not authorized to checkpoint the job."},
        {"another user writing type 3", step, CkptParms::CKPT_AND_FLUSH, 3, true,
         "User nobody is not authorized to checkpoint the job."},
        {"a step not enabled", job + ".1", CkptParms::CKPT, 0, false,
         "Request to checkpoint job step " + job +
             ".1 is ignored because checkpointing is not enabled for the job "
             "step."},
        {"an unknown step", job + ".7", CkptParms::CKPT, 0, false,
         "Request to checkpoint job step " + job + ".7 is ignored, job step not found."},
    };
    for (const Case& c : cases) {
        Requester& r = order(c.step, c.kind, c.type, c.nobody);
        EXPECT_TRUE(outcome(r, "event=4 rc=0 message=Kelda_schedd: " + c.text)) << c.what << "\n" << r.text();
    }
    // An abort of a step that does not checkpoint is logged and answered with nothing.
    order(step, CkptParms::CKPT_ABORT);
    EXPECT_TRUE(
        cluster.waitForLog(step + " Request to abort checkpoint is ignored, job step is not checkpointing."));
    // A checkpoint and flush of type 3 from an execution daemon that does not run the step is a user's
    // order of a daemon, which owns no job.
    flushOrderFrom(1, step);
    EXPECT_TRUE(cluster.waitForLog("of type 3 from uid 0 (root) kind 4 on " + machine_name(1) +
                                   ", not an execution daemon of the step: taken as a user's order."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog(step + " User root is not authorized to request checkpoint operation"))
        << cluster.log();
    EXPECT_EQ(startdCount(0, "TEST_STARTD: ckpt order"), 0) << harness::read_file(startds[0]->log);
}

// The accepted order goes to the step's first machine; updates come only from that machine's execution
// daemon; the start and the end reach the negotiator, the end the requester; a repeated start or end
// changes nothing; the checkpoint's existence is stored with the step.
TEST_F(ScheddCkpt, AcceptedOrderReachesTheFirstMachineAndItsUpdatesTheRequesterAndTheNegotiator) {
    start();
    int number = 0;
    std::string job = submitJob(&number);
    std::string step = job + ".0";
    ASSERT_EQ(jobStart(step, {0, 1}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    // The checkpoint accounting orders down the tree, at every machine of the step.
    auto accounting = [&](int command) {
        return startdCount(0, "TEST_STARTD: job order step=" + step + " command=" + std::to_string(command)) +
               startdCount(1, "TEST_STARTD: job order step=" + step + " command=" + std::to_string(command));
    };

    Requester& requester = order(step, CkptParms::CKPT);
    EXPECT_TRUE(harness::eventually(
        [&] { return startdCount(0, "TEST_STARTD: ckpt order step=" + step + " kind=1") == 1; }, kWaitMs))
        << harness::read_file(startds[0]->log) << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog(step + " Queuing checkpoint order to Startd on machine " + machine_name(0) + "."));
    EXPECT_TRUE(harness::eventually([&] { return accounting(215) == 2; }, kWaitMs))
        << harness::read_file(startds[0]->log) << harness::read_file(startds[1]->log);
    // One order at a time.
    Requester& second = order(step, CkptParms::CKPT);
    EXPECT_TRUE(outcome(second, "event=4 rc=0 message=Kelda_schedd: Request to checkpoint job step " + step +
                                    " is ignored, a checkpoint is pending or already in progress."))
        << second.text();

    // Updates from anyone but the execution daemon of the primary node are refused.
    const std::string refused = "an update comes only from the execution daemon of the step's primary node.";
    update("localhost", KIND_COMMAND, step, CkptUpdateData::ENDED);
    update(machine_name(1), KIND_STARTD, step, CkptUpdateData::ENDED);
    update(machine_name(0), KIND_SCHEDD, step, CkptUpdateData::ENDED);
    EXPECT_TRUE(harness::eventually([&] { return cluster.occurrences(refused) == 3; }, kWaitMs))
        << cluster.log();
    EXPECT_EQ(requester.text().find("TEST_API: ckpt"), std::string::npos) << requester.text();

    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::STARTED);
    EXPECT_TRUE(harness::eventually(
        [&] { return cmCount("Checkpoint update (CKPT_START) for step " + step + " from ") == 1; }, kWaitMs))
        << cmLog() << cluster.log();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::STARTED);
    EXPECT_TRUE(
        cluster.waitForLog(step + " Checkpoint start already recorded; the repeated start is ignored."));
    EXPECT_EQ(accounting(216), 0);
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED);
    EXPECT_TRUE(outcome(requester, "TEST_API: ckpt step=" + step + " event=3 rc=0")) << requester.text();
    EXPECT_TRUE(harness::eventually([&] { return accounting(216) == 2; }, kWaitMs));
    EXPECT_TRUE(harness::eventually(
        [&] { return cmCount("Checkpoint update (CKPT_END) for step " + step + " from ") == 1; }, kWaitMs))
        << cmLog();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED);
    EXPECT_TRUE(cluster.waitForLog(step + " Checkpoint end with no checkpoint under way is ignored."));
    EXPECT_EQ(cmCount("Checkpoint update (CKPT_START)"), 1);
    EXPECT_EQ(occurrences(requester.text(), "TEST_API: ckpt "), 1) << requester.text();
    EXPECT_EQ(accounting(216), 2);

    // The order is over: the next one is taken.
    Requester& next = order(step, CkptParms::CKPT);
    EXPECT_TRUE(harness::eventually(
        [&] { return startdCount(0, "TEST_STARTD: ckpt order step=" + step + " kind=1") == 2; }, kWaitMs));
    // The execution daemon's repeat of the earlier checkpoint's end (after a status) does not end it,
    // before its start or after it; the end that names its start does.
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED, 0, 1700000500);
    EXPECT_TRUE(cluster.waitForLog(step + " Checkpoint end of an earlier checkpoint (started at 1700000500)"))
        << cluster.log();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::STARTED, 0, 1700000600);
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED, 0, 1700000500);
    EXPECT_TRUE(harness::eventually(
        [&] { return cluster.occurrences(step + " Checkpoint end of an earlier checkpoint") == 2; }, kWaitMs))
        << cluster.log();
    EXPECT_EQ(next.text().find("TEST_API: ckpt"), std::string::npos) << next.text();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED, 0, 1700000600);
    EXPECT_TRUE(outcome(next, "TEST_API: ckpt step=" + step + " event=3 rc=0")) << next.text();
    // Two checkpoints of the daemon's own interval whose updates cross: the second's start comes in
    // before the first's end, which is then passed over; the second's end ends the checkpoint under way.
    const int started = cluster.occurrences(step + " Checkpoint started.");
    const int ended = cluster.occurrences(step + " Checkpoint ended (");
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::STARTED, 0, 1700000700);
    ASSERT_TRUE(harness::eventually(
        [&] { return cluster.occurrences(step + " Checkpoint started.") == started + 1; }, kWaitMs))
        << cluster.log();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::STARTED, 0, 1700000701);
    EXPECT_TRUE(cluster.waitForLog(step +
                                   " Checkpoint started at 1700000701 before the end of the one started "
                                   "at 1700000700 came in."))
        << cluster.log();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED, 0, 1700000700);
    EXPECT_TRUE(harness::eventually(
        [&] { return cluster.occurrences(step + " Checkpoint end of an earlier checkpoint") == 3; }, kWaitMs))
        << cluster.log();
    update(machine_name(0), KIND_STARTD, step, CkptUpdateData::ENDED, 0, 1700000701);
    EXPECT_TRUE(harness::eventually(
        [&] { return cluster.occurrences(step + " Checkpoint ended (") == ended + 1; }, kWaitMs))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences(step + " Checkpoint end with no checkpoint under way is ignored."), 1);
    // A third order, left under way for the stored record below.
    order(step, CkptParms::CKPT);
    EXPECT_TRUE(harness::eventually(
        [&] { return startdCount(0, "TEST_STARTD: ckpt order step=" + step + " kind=1") == 3; }, kWaitMs));

    cluster.schedd.kill();
    Ref<Job> stored;
    Step* s = storedStep(number, step, stored);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->stepVars()->flagIsSet(StepVars::CKPT_EXISTS));
    EXPECT_EQ(s->checkpointing(), 1);
    EXPECT_EQ(s->ckptApiPort(), requesters.back()->port);
    EXPECT_EQ(std::string(s->ckptRequesterHost().data()), machine_name(0));
    EXPECT_EQ(s->ckptOrderKind(), CkptParms::CKPT);
}

// A step vacated while its requester waits answers the requester that it ended first; a completion that
// comes while the requester waits is applied at the checkpoint's end.
TEST_F(ScheddCkpt, AStepThatEndsFirstAnswersItsRequesterAndACompletionWaitsForTheCheckpointsEnd) {
    start();
    std::string vacated = submitJob() + ".0";
    ASSERT_EQ(jobStart(vacated, {0}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    Requester& first = order(vacated, CkptParms::CKPT);
    ASSERT_TRUE(cluster.waitForLog(vacated + " Queuing checkpoint order to Startd"));
    EXPECT_EQ(machineFailure(vacated, 0), 1);
    EXPECT_TRUE(outcome(first, "ckpt step=" + vacated + " event=4 rc=0 message=Kelda_schedd: Step " +
                                   vacated + " terminated before checkpoint status could be determined."))
        << first.text() << cluster.log();

    std::string completed = submitJob() + ".0";
    ASSERT_EQ(jobStart(completed, {1}), 1) << cluster.log();
    ASSERT_TRUE(harness::eventually([&] { return cluster.occurrences("->Running(new)") == 2; }, kWaitMs))
        << cluster.log();
    Requester& second = completeDuringCheckpoint(completed, 1);
    EXPECT_EQ(cmCount("Step report 10 for step " + completed), 0) << cmLog();
    update(machine_name(1), KIND_STARTD, completed, CkptUpdateData::ENDED);
    EXPECT_TRUE(cluster.waitForLog(completed +
                                   " The completion deferred during the checkpoint is applied (Completed)."))
        << cluster.log();
    EXPECT_TRUE(outcome(second, "ckpt step=" + completed + " event=3 rc=0")) << second.text();
    EXPECT_TRUE(
        harness::eventually([&] { return cmCount("Step report 10 for step " + completed) == 1; }, kWaitMs))
        << cmLog();
}

// A checkpoint that never reports ends as a failed start once its hard time limit has passed: the
// requester hears of it and the completion that waited is applied.
TEST_F(ScheddCkpt, ACheckpointSilentPastItsTimeLimitEndsAndTheCompletionIsApplied) {
    start();
    std::string step = submitJob(nullptr, 2) + ".0";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    Requester& requester = completeDuringCheckpoint(step, 0);
    EXPECT_TRUE(outcome(requester, "ckpt step=" + step +
                                       " event=4 rc=0 message=Kelda_schedd: The checkpoint of job "
                                       "step " +
                                       step + " did not end within 2 seconds."))
        << requester.text() << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog(step + " The completion deferred during the checkpoint is applied (Completed)."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return cmCount("Step report 10 for step " + step) == 1; }, kWaitMs))
        << cmLog();
}

// A cancel (the negotiator's JobTerminate, type 0) of an API job's step while its checkpoint runs aborts
// the checkpoint at the first machine and removes the step only when the checkpoint has ended; a cancel of
// an ordinary job's checkpointing step removes it at once.
TEST_F(ScheddCkpt, ACancelDuringAnApiJobsCheckpointAbortsItAndRemovesTheStepAfterItsEnd) {
    start();
    auto checkpointable = [](bool api) {
        return [api](Step* s) {
            s->stepVars()->checkpoint(3);
            s->stepVars()->flags(s->stepVars()->flags() | StepVars::CHECKPOINT | StepVars::RESTARTABLE);
            if (api) {
                s->job()->apiFlag(1);
                s->job()->apiPort(harness::free_port(SOCK_STREAM));
                s->job()->submitHost(string(machine_name(1).c_str()));
            }
        };
    };
    auto cancel = [&](const std::string& step) {
        return speak("localhost", KIND_CENTRAL_MANAGER, 133, [&](NetRecordStream& s) {
            string id(step.c_str());
            string user("nobody");
            int type = 0;
            return s.route(id) && s.route(user) && s.route(type);
        });
    };
    auto killOrders = [&](const std::string& step) {
        return startdCount(0, "TEST_STARTD: job order step=" + step + " command=53 ");
    };
    const std::string api = submit(1, Step::SERIAL_JOB, nullptr, "", checkpointable(true)) + ".0";
    const std::string plain = submit(1, Step::SERIAL_JOB, nullptr, "", checkpointable(false)) + ".0";
    for (const std::string& step : {api, plain}) {
        ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    }
    ASSERT_TRUE(harness::eventually([&] { return cluster.occurrences("->Running(new)") == 2; }, kWaitMs))
        << cluster.log();

    Requester& requester = order(api, CkptParms::CKPT);
    ASSERT_TRUE(cluster.waitForLog(api + " Queuing checkpoint order to Startd"));
    update(machine_name(0), KIND_STARTD, api, CkptUpdateData::STARTED);
    ASSERT_TRUE(cluster.waitForLog(api + " Checkpoint started."));
    EXPECT_EQ(cancel(api), 1);
    EXPECT_TRUE(cluster.waitForLog(api + " Queuing checkpoint abort order to Startd on machine " +
                                   machine_name(0) + "."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return startdCount(0, "TEST_STARTD: ckpt order step=" + api + " kind=6") == 1; }, kWaitMs))
        << harness::read_file(startds[0]->log);
    // A completion that comes now is dropped: the checkpoint's end ends the step.
    EXPECT_EQ(jobStatus(0, api, Status::STATE_COMPLETED), 1);
    EXPECT_EQ(killOrders(api), 0) << harness::read_file(startds[0]->log);
    EXPECT_EQ(cluster.occurrences(api + " The completion (Completed) waits"), 0) << cluster.log();

    update(machine_name(0), KIND_STARTD, api, CkptUpdateData::ENDED, 1);
    EXPECT_TRUE(outcome(requester, "ckpt step=" + api + " event=3 rc=1")) << requester.text();
    EXPECT_TRUE(cluster.waitForLog(api + " The cancel that came during the checkpoint removes the step."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return cmCount("Step report 8 for step " + api) == 1; }, kWaitMs))
        << cmLog() << cluster.log();
    EXPECT_EQ(cmCount("Step report 10 for step " + api), 0) << cmLog();

    // The ordinary job's checkpointing step is removed at once, with no abort order.
    order(plain, CkptParms::CKPT);
    ASSERT_TRUE(cluster.waitForLog(plain + " Queuing checkpoint order to Startd"));
    EXPECT_EQ(cancel(plain), 1);
    EXPECT_TRUE(harness::eventually([&] { return killOrders(plain) == 1; }, kWaitMs))
        << harness::read_file(startds[0]->log);
    EXPECT_EQ(startdCount(0, "TEST_STARTD: ckpt order step=" + plain + " kind=6"), 0);
    EXPECT_EQ(cluster.occurrences(plain + " Queuing checkpoint abort order"), 0) << cluster.log();
}

}  // namespace

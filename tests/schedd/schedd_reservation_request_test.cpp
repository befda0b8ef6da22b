// Reservation requests and bindings with real processes: a client's MakeReservation (123) to Kelda_schedd,
// which numbers it and passes it to the negotiator stand-in; the stand-in keeps the reservation, answers,
// sends it to the job manager (124) and binds the step (126); the bound step starts on the reservation's
// machine once it begins; a recurring reservation's job comes back idle for its next occurrence (171); the
// reservation's end removes it (125); a restarted stand-in takes the job manager's reservations over (131).
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/api/Reservations.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kNoAnswer;
using schedd_test::kWaitMs;
using schedd_test::machine_name;

// What a client got back for its request.
struct Made {
    int result = kNoAnswer;
    int number = kNoAnswer;
    std::string host;
};

class ScheddReservationRequests : public schedd_test::StartdCluster {
protected:
    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job manager runs as root: it takes the configuration segment's lock");
        register_model_allocators();
        Connection::setLocalKind(KIND_COMMAND);
        cluster.debug = "D_STEP D_ARRIVAL";
    }

    // The stand-in with its scheduling passes on.
    void startScheduler() { startNegotiator(200); }

    // 123 through the API call, as a command of this process's user.
    Made request(KzMakeReservationParms& q) {
        Made m;
        kz_reservation::Made made;
        KzError* error = nullptr;
        if (!kz_reservation::make_reservation("127.0.0.1", cluster.streamPort, q, made, &error)) {
            ADD_FAILURE() << (error != nullptr ? error->explain(0).data() : "");
            delete error;
            return m;
        }
        m.result = made.result;
        m.number = made.number;
        m.host = made.host.data();
        return m;
    }

    // A request for the step on machine i, beginning in `in` seconds.
    static Ref<KzMakeReservationParms> forStep(const std::string& step, int i, int in, int duration,
                                               int interval = 0) {
        Ref<KzMakeReservationParms> q(new KzMakeReservationParms(), "test");
        q->kind = KzMakeReservationParms::KIND_STEP;
        q->stepId = step.c_str();
        q->bind = 1;
        q->startTime = std::time(nullptr) + in;
        q->duration = duration;
        q->machines.insert(string(machine_name(i).c_str()));
        q->interval = interval;
        // Written by the job manager, whatever the client says.
        q->number = 999;
        q->user = "mallory";
        q->administrator = 1;
        return q;
    }

    // JobBind (126) as the central manager: the answer.
    int bind(const std::string& step, const std::string& rid, int method, const char* as = "localhost") {
        return speak(as, KIND_CENTRAL_MANAGER, 126, [&](NetRecordStream& s) {
            string id(step.c_str());
            string r(rid.c_str());
            return s.route(id) && s.route(r) && s.route(method);
        });
    }

    // The reservation fields of a stored step (the job manager stopped).
    bool storedBinding(int number, const std::string& step_id, std::string& rid, int& binding) {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(),
                   JobQueue::JOB_QUEUE);
        Ref<Job> job(q.fetch(number), "storedBinding");
        JobStep::cursor_t c = nullptr;
        for (Step* s = job ? job->getFirstStep(c) : nullptr; s != nullptr; s = job->getNextStep(c)) {
            if (s->id() == step_id.c_str()) {
                rid = s->reservationId().data();
                binding = s->reservationBinding();
                return true;
            }
        }
        return false;
    }

    void restartSchedd() {
        cluster.schedd.stop();
        ::truncate(cluster.logFile.c_str(), 0);
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    static void asksToBeBound(Step* s) { s->reservationBound(1); }
};

// The main road: a step that asks to be bound waits; the request is numbered by the job manager, made by the
// stand-in for the requester the connection proved, stored and bound; the step starts on the reserved
// machine only once the reservation begins; the binding and the reservation survive a restart of the job
// manager, and the next request gets a higher number.
TEST_F(ScheddReservationRequests, ARequestForAStepIsNumberedMadeStoredBoundAndStartsOnItsMachine) {
    addMachines(2);
    writeConfiguration();
    startScheduler();
    startSchedd();
    startStartd(0);
    startStartd(1);
    int number = 0;
    std::string job = submit(1, Step::SERIAL_JOB, &number, "", asksToBeBound);
    std::string step = job + ".0";
    ASSERT_TRUE(harness::eventually(
        [&] {
            return cmLog().find("step " + step + " stays idle: it waits to be bound") != std::string::npos;
        },
        kWaitMs))
        << cmLog();

    Ref<KzMakeReservationParms> q = forStep(step, 1, 5, 600);
    Made made = request(*q);
    ASSERT_EQ(made.result, 0) << cluster.log() << cmLog();
    ASSERT_GE(made.number, 1);
    EXPECT_NE(made.number, 999);
    EXPECT_EQ(made.host + "." + std::to_string(number), job);
    const std::string rid = made.host + "." + std::to_string(made.number) + ".r";
    EXPECT_NE(cluster.log().find("Wait for the jobstep " + step + " to be queued to the CM."),
              std::string::npos);
    // The requester is the connection's user, not the name the client wrote.
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cmLog().find("Reservation " + rid + " for root on " + machine_name(1)) !=
                   std::string::npos;
        },
        kWaitMs))
        << cmLog();
    EXPECT_TRUE(cluster.waitForLog("Store Reservation " + rid + " in ReservationQueue, rc=0."))
        << cluster.log();
    // The central manager's binding and the request's own may come in either order.
    EXPECT_TRUE(cluster.waitForLog("JobBindCmd: step " + step + ": change reservation_id from ("))
        << cluster.log();
    EXPECT_NE(cluster.log().find(") to (" + rid + ")."), std::string::npos) << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cmLog().find("JobBind of step " + step + " to " + rid + " answered 0.") !=
                   std::string::npos;
        },
        kWaitMs))
        << cmLog();

    EXPECT_TRUE(harness::eventually(
        [&] {
            return cmLog().find("step " + step + " stays idle: it waits for its reservation's start") !=
                   std::string::npos;
        },
        kWaitMs))
        << cmLog();

    // The binding is in the job queue file; after a restart the reservation is loaded once, the step keeps
    // its binding, and numbers go on.
    cluster.schedd.kill();
    std::string stored;
    int binding = -1;
    ASSERT_TRUE(storedBinding(number, step, stored, binding)) << cluster.log();
    EXPECT_EQ(stored, rid);
    EXPECT_EQ(binding, 4);
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_EQ(
        cluster.occurrences("Reservation " + rid + " has been added to globalScheddReservationTreePath"), 1)
        << cluster.log();

    // Not before the reservation begins, then on its machine only.
    ASSERT_TRUE(harness::eventually([&] { return startdCount(1, "start order step=" + step) == 1; }, kWaitMs))
        << cmLog();
    EXPECT_EQ(startdCount(0, "start order step=" + step), 0);
    EXPECT_GE(std::time(nullptr), static_cast<time_t>(q->startTime));
    EXPECT_NE(cmLog().find("Scheduler: starting step " + step + " on " + machine_name(1) + "."),
              std::string::npos);
    Ref<KzMakeReservationParms> other(new KzMakeReservationParms(), "test");
    other->startTime = std::time(nullptr) + 3600;
    other->duration = 60;
    other->machines.insert(string(machine_name(0).c_str()));
    Made next = request(*other);
    EXPECT_EQ(next.result, 0) << cluster.log() << cmLog();
    EXPECT_GT(next.number, made.number);
}

// The binding from the central manager: method 8 gives binding state 8, any other 4, written to the job
// queue file before the answer; a missing step is answered -1; another host is refused. A request the
// stand-in refuses (another user's step, an unknown machine) comes back with its code, and one it never
// hears of with -8 after three attempts.
TEST_F(ScheddReservationRequests, BindingsAndRefusals) {
    addMachines(1);
    writeConfiguration();
    startScheduler();
    startSchedd();
    // A step that asks to be bound: the stand-in does not place it.
    int number = 0;
    std::string step = submit(1, Step::SERIAL_JOB, &number, "", asksToBeBound) + ".0";
    struct Case {
        const char* step_suffix;
        int method;
        int answer;
        int binding;
    } cases[] = {{"", 8, 0, 8}, {"", 3, 0, 4}, {"9", 8, -1, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "method " << k.method << " step " << step + k.step_suffix);
        EXPECT_EQ(bind(step + k.step_suffix, "node1.7.r", k.method), k.answer) << cluster.log();
    }
    EXPECT_EQ(bind(step, "node1.8.r", 8, "elsewhere.example"), kNoAnswer);
    EXPECT_TRUE(cluster.waitForLog("Refused transaction JobBindCmd (126)")) << cluster.log();

    // A user who neither owns the step nor is an administrator (nobody) may not reserve for it: -2.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(90);
        }
        Ref<KzMakeReservationParms> theirs = forStep(step, 0, 60, 60);
        Made m = request(*theirs);
        ::_exit(100 + m.result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 98) << cmLog();
    EXPECT_NE(cmLog().find("refused (-2)."), std::string::npos) << cmLog();

    // A machine the cluster does not have: the stand-in's refusal (-3) reaches the client.
    Ref<KzMakeReservationParms> q(new KzMakeReservationParms(), "test");
    q->startTime = std::time(nullptr) + 60;
    q->duration = 60;
    q->machines.insert(string("no-such-machine"));
    Made refused = request(*q);
    EXPECT_EQ(refused.result, -3) << cmLog();
    EXPECT_GE(refused.number, 1);

    // No central manager: three attempts, then -8; the step's binding is as the last 126 left it.
    negotiator.stop();
    Ref<KzMakeReservationParms> unheard = forStep(step, 0, 60, 60);
    Made lost = request(*unheard);
    EXPECT_EQ(lost.result, -8) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("to CM 3 times. Giving up.")) << cluster.log();
    cluster.schedd.kill();
    std::string stored;
    int binding = -1;
    ASSERT_TRUE(storedBinding(number, step, stored, binding));
    EXPECT_EQ(stored, "node1.7.r");
    EXPECT_EQ(binding, 4);
}

// A job bound to a recurring reservation comes back idle after each run (171) and runs again at the next
// occurrence; a one-time reservation's job ends, and at the reservation's end the job manager is told
// (125). A restarted stand-in takes over the reservation the job manager kept (131).
TEST_F(ScheddReservationRequests, RecurringJobsComeBackAndEndedReservationsGo) {
    addMachines(2);
    writeConfiguration();
    startScheduler();
    startSchedd();
    startStartd(0, {"--report=2,4,11"});
    startStartd(1, {"--report=2,4,11"});
    std::string job = submit(1, Step::SERIAL_JOB, nullptr, "", asksToBeBound);
    std::string recurring = job + ".0";
    Ref<KzMakeReservationParms> q = forStep(recurring, 0, 1, 2, 4);
    Made made = request(*q);
    ASSERT_EQ(made.result, 0) << cluster.log() << cmLog();
    const std::string rid = made.host + "." + std::to_string(made.number) + ".r";
    ASSERT_TRUE(
        harness::eventually([&] { return startdCount(0, "start order step=" + recurring) >= 2; }, 30000))
        << cluster.log() << cmLog();
    EXPECT_GE(cluster.occurrences("is idle again for the next occurrence of its reservation."), 1);
    // The job came to the stand-in again (171, logged as the job arrivals are).
    EXPECT_GE(harness::count_of(cmLog(), "Received job " + job + " with 1 steps"), 2) << cmLog();

    // A restarted stand-in knows nothing until the job manager resets: then it takes the reservation over.
    negotiator.stop();
    ::truncate(cmLogFile().c_str(), 0);
    startScheduler();
    restartSchedd();
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("Reservations: 1 reservations taken from") != std::string::npos; },
        kWaitMs))
        << cmLog() << cluster.log();

    // One-time: the job ends after its run, and the reservation goes at its end.
    std::string once = submit(1, Step::SERIAL_JOB, nullptr, "", asksToBeBound) + ".0";
    Ref<KzMakeReservationParms> one = forStep(once, 1, 0, 3);
    Made single = request(*one);
    ASSERT_EQ(single.result, 0) << cluster.log() << cmLog();
    const std::string rid1 = single.host + "." + std::to_string(single.number) + ".r";
    EXPECT_TRUE(cluster.waitForLog("reservation is a one-time reservation. remove the job step."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Removed Reservation " + rid1 + " from ReservationQueue, rc=0."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("RemoveReservation " + rid1 + " answered 0.") != std::string::npos; },
        kWaitMs))
        << cmLog();
}

}  // namespace

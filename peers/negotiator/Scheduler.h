// Scheduler: the negotiator's placement of idle steps on machines.
//
// Machines. The cluster configuration in force gives the machines that run an execution daemon
// (STARTD_RUNS_HERE) with their classes and slots (CLASS: NAME or NAME(count), one slot when no count is
// given) and the most steps they run at once (MAX_STARTERS; below 0 the sum of the slots). A machine without
// classes offers No_Class, whose slots are its MAX_STARTERS (1 when below 0). An execution daemon that
// announced its shutdown takes its machine out until it reports again.
//
// Steps. The idle steps the job managers report (JobArrived 7, and the job list a job manager sends when
// asked after its reset) wait to be placed; a step that is held, or whose job command file makes it wait for
// earlier steps of its job, waits until those ended. The state reports of the job managers follow each step:
// started (9, 99), pending (114) and preempted (98) keep its machines; removed (8), completed (10),
// rejected (11) and vacated (12) free them, and a rejected or vacated step is idle again.
//
// A pass (every interval, and at once when a step arrives or machines are freed) takes the idle steps in
// priority order (the step's user priority, highest first), then in the order they arrived, and places each
// on the machines whose free slots of the step's class (No_Class for a step without one) hold what the step
// needs on each: its node asks for a number of machines (the node's fewest) and, on each, its tasks' copies
// per machine. A placed step is sent to its job manager as JobStart (3) with the machines chosen; a start the
// job manager refuses frees the machines and the step waits a while before it is placed again. A step that
// cannot be placed stays idle, and the log says why (once, until the reason changes). A step whose start
// date (its step variables') is still to come waits for it outside the queues.
//
// A pass costs what changed since the last one, not the number of idle steps. The idle steps wait in one
// queue per class, in placement order, and each class keeps the set of its machines with a free slot. Free
// slots only grow when machines are freed, come up or are configured: such a change marks the machines'
// classes, and a pass walks only the queues of marked classes, from their head, until the class has no free
// machine left. Otherwise an idle step that could not be placed still cannot, so a pass tries only the steps
// that are new to the queue (arrived, idle again, out of their wait after a refusal, or freed of the earlier
// steps they wait for). A step's job keeps the list of its steps, so that waiting for earlier steps looks
// at that job only.
//
// Reservations. A reservation keeps machines for its owner from its start for its duration (each
// occurrence of a recurring one). A step bound to one (by a reservation request for it, or by the
// reservation id its job manager gave it) is placed only on the reservation's machines and only while an
// occurrence runs: before that it waits for the occurrence's start. A step that asks to be bound (its bound
// flag 1) waits until it is. A reservation whose last occurrence has ended leaves the scheduler, and its job
// manager is told (RemoveReservation 125).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Reservation.h"

class Job;
class Step;

class Scheduler {
public:
    // Report codes of the job managers' step state reports.
    static constexpr int REPORT_REMOVED = 8;
    static constexpr int REPORT_STARTED = 9;
    static constexpr int REPORT_COMPLETED = 10;
    static constexpr int REPORT_REJECTED = 11;
    static constexpr int REPORT_VACATED = 12;
    static constexpr int REPORT_PREEMPTED = 98;
    static constexpr int REPORT_RESUMED = 99;
    static constexpr int REPORT_PENDING = 114;

    explicit Scheduler(int interval_ms);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts and stops the pass thread.
    void start();
    void stop();
    void interval(int ms);

    // The machines of the configuration in force (start-up and reconfiguration). Machines that hold steps
    // keep them.
    void loadMachines();
    // An execution daemon on host announced its shutdown, or reported again.
    void machineDown(const string& host);
    void machineUp(const string& host);

    // A job reported by the job manager on host: its idle steps wait to be placed (a step known already
    // keeps what the scheduler knows of it).
    void jobArrived(const string& host, Job* job);
    // The job's spool was moved from the job manager on from to the one on to: its steps (with what the
    // scheduler knows of them) belong to the new job manager. True when the job was known here.
    bool jobMoved(const string& job_id, const string& from, const string& to);
    // The job manager on host reset: everything of its steps is forgotten and their machines freed.
    void forget(const string& host);
    // A step state report of the job manager on host.
    void report(const string& host, int code, const string& step_id);
    // A job manager on host asked to hold a step (kind 1 a system hold, any other a user hold): it is not
    // placed again.
    void hold(const string& host, const string& step_id, int kind);
    // What the scheduler holds of a step for a control request: its job manager, its job's owner (as the
    // job manager reported the job), its state code, flags with their three hold times, and priority.
    struct StepView {
        std::string id;
        std::string host;
        int owner_uid = -1;
        std::string owner_name;
        int state = 0;
        int flags = 0;
        long long hold_times[3] = {0, 0, 0};
        int priority = 0;
        long long wall_hard = -1;
        long long wall_soft = -1;
    };
    // The steps that id names: a step id, or a job id (its steps in order). Empty when none is known.
    std::vector<StepView> stepsOf(const std::string& id) const;
    // The job manager stored a control request's change: the step's new flags (a step no longer held is
    // placed again), priority or wall-clock limits.
    void flagsStored(const std::string& step_id, int flags, const long long times[3]);
    void priorityStored(const std::string& step_id, int priority);
    void limitsStored(const std::string& step_id, long long hard, long long soft);
    // The step's new start date (seconds since the epoch, 0 none): it is not placed before it.
    void startDateStored(const std::string& step_id, long long date);

    // The job manager's answer to a start order (1 started; any other value refused), or no answer at all
    // (answer of 0 after the order could not be delivered).
    void startAnswered(const string& step_id, long long dispatch_time, int answer);

    // A reservation request of the job manager on host: 0 and the reservation made (its machines chosen);
    // -2 a step request of a user who neither owns the step nor is an administrator; -3 a named machine is
    // not one of the cluster's, or the cluster has too few; -5 a request for a step not known here (or of
    // another job manager); -6 a duration of 0 or less. A step request binds the step
    // (and, with the binding indication, every step of its job) to the reservation.
    int makeReservation(const std::string& host, const KzMakeReservationParms& request,
                        Ref<Reservation>& made);
    // A reservation a job manager kept (the exchange after a restart): known here from now on.
    void keepReservation(Reservation* r);
    // The step is bound to the reservation (it is tried again).
    void bindStep(const std::string& step_id, const std::string& rid);
    // The reservations of the job manager on host, in id order.
    std::vector<Ref<Reservation>> reservationsOf(const std::string& host) const;

    // Wakes the pass thread for a pass at once.
    void wake();
    // One pass (the thread's; the tests call it directly); the number of steps placed.
    int pass();

    // For the tests: the number of idle steps and machines, and the idle steps the passes have tried.
    int idleSteps() const;
    int machineCount() const;
    long long triedSteps() const;

protected:
    // What a pass decided to send, outside the lock.
    struct Order {
        std::string host;
        std::string step_id;
        long long dispatch_time;
        std::vector<std::string> machines;
        int per_machine;
        Ref<Job> job;
        Step* step;
    };
    // Sends the start order to the step's job manager (the tests take it instead).
    virtual void sendStart(Order& order);
    // Tells each ended reservation's job manager that it is gone (RemoveReservation 125).
    virtual void reservationsEnded(std::vector<Ref<Reservation>>& ended);

private:
    struct MachineSlot {
        std::string name;
        std::map<std::string, int> slots;
        std::map<std::string, int> used;
        int max_starters = 0;
        int running = 0;
        // Held by a not_shared step: no other step is placed on it.
        bool alone = false;
        bool down = false;
    };
    enum StepState { WAITING, STARTING, RUNNING, DONE };
    struct StepRecord {
        std::string id;
        std::string host;
        std::string job_key;
        Ref<Job> job;
        Step* step = nullptr;
        StepState state = DONE;
        long long sequence = 0;
        int priority = 0;
        long long dispatch_time = 0;
        std::vector<std::string> machines;
        int per_machine = 1;
        std::string klass;
        // A not_shared step: each of its machines runs nothing else.
        bool alone = false;
        std::string reason;
        long long not_before_ms = 0;
        int refusals = 0;
        // The occurrence of its recurring reservation the step was last placed in (-1 none): it runs once
        // in each.
        int occurrence = -1;
    };
    // Placement order: user priority, highest first, then arrival.
    struct PlacementOrder {
        bool operator()(const StepRecord* a, const StepRecord* b) const {
            return a->priority != b->priority ? a->priority > b->priority : a->sequence < b->sequence;
        }
    };
    using StepQueue = std::set<StepRecord*, PlacementOrder>;

    void run();
    // Why the step cannot be placed now (empty when it can be placed on the machines put into chosen).
    std::string place(StepRecord& s, std::vector<MachineSlot*>& chosen);
    bool waitsForEarlierSteps(const StepRecord& s) const;
    // The reservation the step is bound to (null: none, or not known here).
    const Reservation* reservationOf(const StepRecord& s) const;
    // The milliseconds until the step's reservation lets it start (0: now); why is set when it cannot start
    // at all now (no binding yet, an unknown or ended reservation).
    long long reservationWaitMs(const StepRecord& s, std::string& why) const;
    void freeMachines(StepRecord& s);
    void holdMachines(StepRecord& s, const std::vector<MachineSlot*>& chosen);
    static long long now_ms();

    // The indexes: a step's state is changed only through moveTo, a machine's slots only followed by
    // refreshMachine (or indexMachines for them all).
    void moveTo(StepRecord& s, StepState state, long long not_before_ms = 0);
    void unqueue(StepRecord& s);
    void refreshMachine(MachineSlot& m, bool freed);
    void indexMachines();
    void erase(StepRecord& s);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool woken_ = false;
    int interval_ms_;
    std::thread thread_;
    std::map<std::string, MachineSlot> machines_;
    std::map<std::string, StepRecord> steps_;
    long long sequence_ = 0;
    long long tried_ = 0;

    // Idle steps ready to be placed, by class; those waiting after a refusal, by the time they wait for.
    std::map<std::string, StepQueue> idle_;
    std::multimap<long long, StepRecord*> waits_;
    // Idle steps not tried since they entered the queue, and the classes whose free slots grew.
    StepQueue fresh_;
    std::set<std::string> grown_;
    // By class: the machines with a free slot of it, and the machines up that have it.
    std::map<std::string, std::set<std::string>> free_;
    std::map<std::string, int> with_class_;
    // By job (its job manager and id): its steps.
    std::map<std::string, std::vector<StepRecord*>> jobs_;
    // The reservations by id, and the steps bound here by reservation requests.
    std::map<std::string, Ref<Reservation>> reservations_;
    std::map<std::string, std::string> bound_;
};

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
// cannot be placed stays idle, and the log says why (once, until the reason changes).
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
    ~Scheduler();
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
    // The job manager on host reset: everything of its steps is forgotten and their machines freed.
    void forget(const string& host);
    // A step state report of the job manager on host.
    void report(const string& host, int code, const string& step_id);
    // A job manager on host asked to hold a step (kind 1 a system hold, any other a user hold): it is not
    // placed again.
    void hold(const string& host, const string& step_id, int kind);
    // The job manager's answer to a start order (1 started; any other value refused), or no answer at all
    // (answer of 0 after the order could not be delivered).
    void startAnswered(const string& step_id, long long dispatch_time, int answer);

    // Wakes the pass thread for a pass at once.
    void wake();
    // One pass (the thread's; the tests call it directly); the number of steps placed.
    int pass();

    // For the tests: the number of idle steps and machines, and a machine's slots in use.
    int idleSteps() const;
    int machineCount() const;

private:
    struct MachineSlot {
        std::string name;
        std::map<std::string, int> slots;
        std::map<std::string, int> used;
        int max_starters = 0;
        int running = 0;
        bool down = false;
    };
    enum StepState { WAITING, STARTING, RUNNING, DONE };
    struct StepRecord {
        std::string id;
        std::string host;
        Ref<Job> job;
        Step* step = nullptr;
        StepState state = WAITING;
        long long sequence = 0;
        int priority = 0;
        long long dispatch_time = 0;
        std::vector<std::string> machines;
        int per_machine = 1;
        std::string klass;
        std::string reason;
        long long not_before_ms = 0;
        int refusals = 0;
    };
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

    void run();
    // Why the step cannot be placed now (empty when it can be placed on the machines put into chosen).
    std::string place(StepRecord& s, std::vector<MachineSlot*>& chosen);
    bool waitsForEarlierSteps(const StepRecord& s) const;
    void freeMachines(StepRecord& s);
    void holdMachines(StepRecord& s, const std::vector<MachineSlot*>& chosen);
    void sendStart(Order& order);
    static long long now_ms();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool woken_ = false;
    int interval_ms_;
    std::thread thread_;
    std::map<std::string, MachineSlot> machines_;
    std::map<std::string, StepRecord> steps_;
    long long sequence_ = 0;
};

// StartdMachine: the execution daemon's view of its own node, the framework's KzMachine with the
// evaluations that fill its attributes: the kernel's memory, paging and load figures (MachineReadings),
// the keyboard and terminal idle time, the configuration, the starter table's state and the run policy's
// START expression. Every setter marks its attribute's change bit when the value changes; the machine
// report to the collector and the resource manager (SendContextOutboundTransaction) writes only the
// standard set and the attributes that changed (encode). Nothing clears the change bits: once an attribute
// has changed it goes into every later report.
//
// Every machine object of the daemon is a StartdMachine (the allocator the daemon installs); the daemon's
// own is the one of its host. What a machine needs of the daemon around it comes through Host (the
// daemon sets it once; tests set their own).
//
// Lock: the machine lock ("Machine" in the traces; LockOrder.h rank 5), held for writing by every
// evaluation (reset, initState, timeStamp, memoryRealVirtual, evaluateLoad, evaluateConfig) and by the
// report's encoding; the setters run under it. xEvent writes the last X event time without it (one int).
#pragma once

#include <atomic>
#include <chrono>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/Vector.h"

class KzSwitchAdapter;
class StarterTable;
class Step;

class StartdMachine : public KzMachine {
public:
    // What a machine asks of its execution daemon.
    class Host {
    public:
        virtual ~Host() = default;
        // The next poll sends a machine report (poll counter 0, context timer woken unless shutting down).
        virtual void forceMachineReport() = 0;
        // The context timer is woken (unless shutting down) without forcing a report.
        virtual void wakeContextTimer() = 0;
        virtual bool isShuttingDown() const = 0;
        // The daemon's starter table; null before there is one.
        virtual StarterTable* starterTable() = 0;
        // The execute directory (its free space is reported).
        virtual string executeDirectory() = 0;
        // The speed of the machine (KzNetProcess::getMachineSpeed()).
        virtual double machineSpeed() = 0;
    };
    static void setHost(Host* host);
    static Host* host();
    // The machine of this host in the frame's machine table (no reference for the caller: the table keeps
    // its own for the life of the process); null when the table has none or it is not a StartdMachine.
    static StartdMachine* local();
    // The name of that machine; the configured name of this host when there is none.
    static string localName();

    // The report command words whose machines are written as their changes only: transaction 20 from
    // an execution daemon to the collector (0x43000014) and to the resource manager (0x4c000014).
    static constexpr unsigned int kContextToCollector = 0x43000014u;
    static constexpr unsigned int kContextToResourceManager = 0x4c000014u;

    StartdMachine();
    explicit StartdMachine(const string& name);
    ~StartdMachine() override;

    // The framework's machine allocator (Machine::_allocFcn).
    static Machine* createStartdMachine(const string& name);

    // Marks one attribute (nothing when its number is outside the machine's range), and the standard set:
    // the attributes every report carries, and the feature list when the machine has no machine group or
    // one whose name begins with "+".
    void setChangebit(KZ_Specification specification) { mark_changed(specification); }
    void setChangebits();

    // Setters that convert or compare their own way (the others are KzMachine's).
    // kb <= 0 stores 0, else kb / 1024 rounded (512 and more up); marks only a changed value.
    void set_free_real_memory(long kb) override;
    // The mean of the stored and the new delay when a delay is stored, else the new one; negative gives 0.
    void set_hierarchical_level_delay(double delay) override;
    void setCurrentRunpolicy(KzRunpolicy* policy) override;
    // This host's machine keeps the run policy of its configuration: a copy that arrives decoded (another
    // daemon's view of this machine, with a job or a report) is read and dropped, so the starter counts and
    // limits stay this daemon's own.
    int do_insert(KZ_Specification specification, Element* value) override;
    // The daemon's own machine keeps the topology it reads from the node.
    bool keepsOwnTopology() const override;
    void init(const string& name) override;

    // The free space of the file system of path in KB, less 512.
    static long calcDisk(const char* path);
    // The run-policy part of the state text: "None", "Idle", "Running" or "Busy".
    void getStateInfo(string& text);
    // The whole state text: getStateInfo, then "Suspend", "Flush" or "Drain" of the starter table.
    string stateText();

    // The evaluations (each takes the machine lock for writing).
    void reset();
    void initState();
    void timeStamp(int now);
    void memoryRealVirtual();
    void evaluateLoad();
    // evaluateLoad reads the load, the disks, the keyboard idle time and (idle) the memory at most once in
    // ms milliseconds (0, the default: at every call); the START expression is evaluated at every call.
    // The daemon sets half its polling interval, so that every poll reads them and the polls that step
    // starts and ends force between two take the same readings.
    void loadReadingsLife(int ms);
    void evaluateConfig();
    // The processor topology and the switch adapters, called by evaluateConfig under the machine lock held
    // for writing (StartdCpuTopology.h). evaluateCPU, evaluateMCM and evaluatePCore read the CPU, MCM and
    // PCore managers again and mark the manager's attribute when it changed; evaluateSMT records an SMT
    // state changed outside the daemon and marks it; evaluateSwitch refreshes every switch adapter and
    // marks the adapters when a refresh changed what an adapter reports.
    void evaluateCPU();
    void evaluateMCM();
    void evaluatePCore();
    void evaluateSMT();
    void evaluateSwitch();
    // The switch adapter of this machine with that name, held; empty when none.
    Ref<KzSwitchAdapter> findSwitchAdapter(const string& name);
    // Stores the node's SMT state (the PCore manager's findSmtState) in state: 0.
    int buildSmtOrigState(int* state);
    // Records the SMT state a step's switch set (takes the machine lock for writing).
    void recordSmtState(int state);
    // Runs the custom metric command (not under the machine lock) and answers its exit code; 1 when it
    // cannot be split or started, or ended by a signal.
    static int forkCustomMetric(const char* command);

    // Drains (resumes) the run policy's classes of the list ("allclasses" first: every class); names the
    // policy does not have are ignored (StartdMachineClasses.cpp).
    void drain_class(const Vector<string>& classes);
    void resume_class(const Vector<string>& classes);
    // 1 when the run policy's START expression is true for the step on this machine; 0 when it is false or
    // cannot be evaluated (logged).
    int jobMatch(Step* step);

    // The keyboard idle time of the node in seconds (StartdMachineIdle.cpp), and the seconds since the
    // device /dev/<device> was used.
    int userIdleTime();
    int ttyIdleTime(const string& device);
    // Keyboard or pointer activity reported now (the keyboard-idle daemon's XEvent).
    void xEvent(int now) { last_x_event_.store(now); }
    int lastXEvent() const { return last_x_event_.load(); }

    // A report's encoding writes the changes only (see above); any other stream gets the whole machine.
    int encode(KzStream& stream) override;

    // The machine lock (held across calls: out of the static analysis' sight).
    void lockWrite(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { machine_lock_.lock_write(fn, "Machine"); }
    void lockRead(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { machine_lock_.lock_read(fn, "Machine"); }
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { machine_lock_.release(fn, "Machine"); }

    // For tests: the START result of the last evaluation, and whether the first evaluation is still to come.
    int lastStartResult() const { return last_start_; }
    bool firstEvaluation() const { return first_evaluation_ != 0; }

private:
    void construct();
    // The memory and paging refresh shared by memoryRealVirtual and the first (or idle) evaluateLoad.
    void refreshMemory();
    // The swap, paging and free memory figures of the current readings.
    void setMemoryFigures();
    int encodeChanges(KzStream& stream);
    int routeAttribute(KzStream& stream, KZ_Specification specification, const char* fn);

    Semaphore machine_lock_{1, 0, 0};
    string idle_device_1_;
    string idle_device_2_;
    int first_evaluation_ = 1;
    int load_readings_life_ms_ = 0;
    std::chrono::steady_clock::time_point load_read_at_{};
    std::atomic<int> last_x_event_{0};
    int user_idle_seconds_ = 0;
    int last_idle_check_ = 0;
    int last_start_ = 1;
};

// The number of CPUs online: the ranges of /sys/devices/system/cpu/online under the system root ("0-3,8"),
// else what the system says.
int online_cpu_count();

/*
 * Keeps the execution daemon's record of its own node and sends it to the other daemons. reset()
 * fills in the memory, architecture and subnet figures, evaluateConfig() the CPU, switch, RDMA and
 * SMT part, and evaluateLoad() the disk, idle time and load readings. Attributes that differ are
 * marked in the change bits, and encode() walks those bits when the stream goes to the collector
 * or the resource manager. The entry points take the machine's write lock and the helpers they
 * call rely on it, while the adapter list has a semaphore of its own. The starter table, execute
 * directory and forced reports come through a Host pointer, which may be null.
 */
#include "startd/machine/StartdMachine.h"

#include "kzrapi/net/StarterWire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/model/CpuTopology.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "startd/machine/StartdCpuTopology.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Expression.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/Thread.h"
#include "startd/machine/MachineReadings.h"
#include "startd/StarterTable.h"

namespace {

// Null until setHost() is called. The methods that use it copy the pointer once through host() and
// test the copy, so a change in between cannot turn a tested pointer into a null one.
std::atomic<StartdMachine::Host*> g_host{nullptr};

// The attributes every report carries, in the order they are marked.
constexpr KZ_Specification kStandardSet[] = {
    KZ_MACHINE_ARCHITECTURE,
    KZ_MACHINE_CUSTOM_METRIC,
    KZ_MACHINE_DISK,
    KZ_MACHINE_FREE_REAL_MEMORY,
    KZ_MACHINE_KEYBOARD_IDLE,
    KZ_MACHINE_LOAD_AVERAGE,
    KZ_MACHINE_MASTER_NODE_EXCLUSIVE,
    KZ_MACHINE_SPEED,
    KZ_MACHINE_TMP,
    KZ_MACHINE_OPSYS,
    KZ_MACHINE_PAGES_FREED,
    KZ_MACHINE_PAGES_PAGED_IN,
    KZ_MACHINE_PAGES_PAGED_OUT,
    KZ_MACHINE_PAGES_SCANNED,
    KZ_MACHINE_STARTD_CONFIGTIME,
    KZ_MACHINE_STARTD_ENTEREDSTATE,
    KZ_MACHINE_STARTD_MICROSEC_TIME,
    KZ_MACHINE_STARTD_RUNNING,
    KZ_MACHINE_MODE,
    KZ_MACHINE_POOL_LIST,
    KZ_MACHINE_STARTD_STATE,
    KZ_MACHINE_RUN_POLICY,
    KZ_MACHINE_ADAPTERS,
    KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY,
    KZ_MACHINE_LARGE_PAGE_FREE,
    KZ_MACHINE_RDMA,
    KZ_MACHINE_RESOURCES,
};

// KB to MB, rounded (a remainder of 512 KB and more rounds up).
long kb_to_mb(long kb) {
    // 1535 KB leaves a remainder of 511 and gives 1, 1536 KB leaves 512 and gives 2. Working on
    // the remainder instead of adding 512 first keeps a very large figure from overflowing.
    return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
}

// Without a cluster stanza the answer is false, and evaluateLoad() then evaluates the START
// expression on this node.
bool central_evaluation() {
    const KzStanza* c = KzConfig::this_cluster;
    return c != nullptr && c->get_bool(KW_CENTRAL_EVALUATION);
}

// The dotted text of the first IPv4 address of host, or empty when it does not resolve.
string first_address(const string& host) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.data(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return string();
    }
    char text[INET_ADDRSTRLEN] = {};
    // The cast holds because the hints restrict the lookup to AF_INET. The text is copied into the
    // local buffer before the list is freed, since the address lies inside that list.
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return string(text);
}

// The network part of a dotted address: up to its last '.'.
string subnet_of(const string& address) {
    // Scanning from the end finds the last dot: a.b.c.d gives a.b.c. Text without a dot comes back
    // whole.
    for (int i = address.length() - 1; i >= 0; --i) {
        if (address[i] == '.') {
            return string(address.data(), i);
        }
    }
    return address;
}

// The job keys of the steps of the starter table (those whose state is not 18).
class JobKeyCollector : public StarterTable::StepFunctor {
public:
    JobKeyCollector() : StepFunctor("void StartdMachine::evaluateConfig()") {}
    bool operator()(Step* step) override {
        if (step->state() != 18) {
            keys.insert(step->jobKey());
        }
        return true;
    }
    SimpleVector<int> keys{0, 5};
};

}  // namespace

// Adds up the ranges of the kernel's list: "0-3,8" counts 4 for the range and 1 for the single
// CPU, 5 in total. The result is at least 1, so callers can use it as a CPU count without a test.
int online_cpu_count() {
    string path = kz_system_path("/sys/devices/system/cpu/online");
    FILE* f = std::fopen(path.data(), "r");
    int count = 0;
    if (f != nullptr) {
        char line[4096];
        if (std::fgets(line, sizeof line, f) != nullptr) {
            const char* p = line;
            while (*p != '\0' && *p != '\n') {
                char* end = nullptr;
                long a = std::strtol(p, &end, 10);
                // No number where one is expected: the partial sum is dropped, so that the
                // sysconf() count below replaces it instead of a figure that is too small.
                if (end == p) {
                    count = 0;
                    break;
                }
                long b = a;
                p = end;
                if (*p == '-') {
                    b = std::strtol(p + 1, &end, 10);
                    p = end;
                }
                // Both ends belong to the range, hence the 1 added. A range whose end lies below
                // its start adds nothing.
                if (b >= a) {
                    count += static_cast<int>(b - a + 1);
                }
                if (*p == ',') {
                    ++p;
                }
            }
        }
        std::fclose(f);
    }
    // Reached with 0 when the list could not be opened, was empty or did not parse.
    if (count <= 0) {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = n > 0 ? static_cast<int>(n) : 1;
    }
    return count;
}

void StartdMachine::setHost(Host* host) {
    g_host.store(host);
}

StartdMachine::Host* StartdMachine::host() {
    return g_host.load();
}

StartdMachine* StartdMachine::local() {
    string name = KzConfig::local_host_name();
    Machine* m = Machine::find_machine(name.data(), 1);
    if (m == nullptr) {
        return nullptr;
    }
    // The machine table keeps its own reference for the life of the process.
    m->rel_ref("static Machine* Machine::find_machine(const char*, int)");
    // The cast gives null when the machine stored under the local name is of another class, so
    // callers have to test the result even if the name is known.
    return dynamic_cast<StartdMachine*>(m);
}

string StartdMachine::localName() {
    StartdMachine* m = local();
    return m != nullptr ? m->name() : KzConfig::local_host_name();
}

StartdMachine::StartdMachine() {
    construct();
}

StartdMachine::StartdMachine(const string& name) : KzMachine(name) {
    construct();
}

void StartdMachine::construct() {
    setChangebits();
}

StartdMachine::~StartdMachine() = default;

Machine* StartdMachine::createStartdMachine(const string& name) {
    return name.empty() ? new StartdMachine() : new StartdMachine(name);
}

// Marks the standard set so that the first report of a new object carries these attributes even if
// no setter has touched them. The constructors get here through construct().
void StartdMachine::setChangebits() {
    for (KZ_Specification s : kStandardSet) {
        mark_changed(s);
    }
    auto group = Ref<KzMachineGroup>::adopt(get_machine_group(), "void StartdMachine::setChangebits()");
    // The features are marked for a machine without a group or with a group whose name begins with
    // '+'. A group with an empty name does not count as one of these; the length test also keeps
    // the index in range.
    if (!group || (group->name().length() > 0 && group->name()[0] == '+')) {
        mark_changed(KZ_MACHINE_FEATURES);
    }
}

// Takes KB and stores MB. The comparison is made after rounding, so a drift from 2048 KB to 2100
// KB, both 2 MB, does not reach the base setter. Zero and negative readings are stored as 0.
void StartdMachine::set_free_real_memory(long kb) {
    long mb = kb <= 0 ? 0 : kb_to_mb(kb);
    if (mb != get_free_real_memory()) {
        KzMachine::set_free_real_memory(mb);
    }
}

void StartdMachine::set_hierarchical_level_delay(double delay) {
    double stored = get_hierarchical_level_delay();
    // A running average in which the newest sample weighs half: with 4.0 stored, a delay of 2.0
    // gives 3.0, and a further 2.0 gives 2.5. While nothing positive is stored the sample is taken
    // as it is, so the first one is not halved against 0.
    double value = stored > 0 ? (stored + delay) * 0.5 : delay;
    if (value < 0) {
        value = 0;
    }
    if (value != stored) {
        KzMachine::set_hierarchical_level_delay(value);
    }
}

void StartdMachine::setCurrentRunpolicy(KzRunpolicy* policy) {
    // The base class stores the policy first, and the log line then reads back whichever policy is
    // current, which need not be the one passed in.
    KzMachine::setCurrentRunpolicy(policy);
    // Held: a decode on another thread may replace the policy meanwhile.
    Ref<KzRunpolicy> p = currentRunpolicy();
    dprintfx(D_STEP, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             "virtual void StartdMachine::setCurrentRunpolicy(KzRunpolicy*)", p->maxStarters(),
             p->startersInUse());
}

namespace {

// Whether the machine is the daemon's own: it keeps the run policy of its configuration and the topology
// it reads from the node, whatever a received copy of it carries.
bool is_own_machine(const StartdMachine& m) {
    return Machine::nameCompare(m.name().data(), KzConfig::local_host_name().data()) == 0;
}

}  // namespace

int StartdMachine::do_insert(KZ_Specification specification, Element* value) {
    // For the daemon's own machine a received run policy is not passed to the base class and the
    // answer is 1. A null value and the other specifications still take the normal way.
    if (specification == KZ_MACHINE_RUN_POLICY && value != nullptr && is_own_machine(*this)) {
        return 1;
    }
    return KzMachine::do_insert(specification, value);
}

bool StartdMachine::keepsOwnTopology() const {
    return is_own_machine(*this);
}

void StartdMachine::init(const string& name) {
    initDynamicMembers();
    KzMachine::init(name);
}

long StartdMachine::calcDisk(const char* path) {
    struct statvfs fs {};
    long free_kb = 0;
    if (path != nullptr && ::statvfs(path, &fs) == 0) {
        // The product is formed in unsigned long long, so a large file system does not overflow
        // where long has 32 bits. 1,000,000 free fragments of 4096 bytes are 4,000,000 KB, and the
        // method returns 3,999,488 after taking off 512.
        free_kb = static_cast<long>(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024);
    }
    return free_kb - 512;
}

void StartdMachine::getStateInfo(string& text) {
    KzRunpolicy* policy = getCurrentRunpolicy();
    int max = policy->maxStarters();
    int used = policy->startersInUse();
    // A limit of 0 is tested first, otherwise a machine that may run no starters would show as
    // "Idle". With a limit of 4, no starters give "Idle", 1 to 3 "Running", and 4 or more "Busy".
    if (max == 0) {
        text = "None";
    } else if (used < 1) {
        text = "Idle";
    } else if (used < max) {
        text = "Running";
    } else {
        text = "Busy";
    }
}

// The run policy's text is formed first and then handed to the starter table, so the two steps
// cannot be swapped. Without a host or a table the policy's text stands. It takes no machine lock
// itself; initState() and evaluateConfig() call it with the write lock held.
string StartdMachine::stateText() {
    string text;
    getStateInfo(text);
    if (Host* h = host()) {
        if (StarterTable* t = h->starterTable()) {
            t->getGlobalStateInfo(text);
        }
    }
    return text;
}

// Both callers run read_proc_fs() just before this and hold the write lock. Free real memory is
// passed on in KB, because this class's setter does the conversion to MB.
void StartdMachine::setMemoryFigures() {
    set_swap_space(calc_free_virt_mem());
    set_pages_paged_in(static_cast<long>(calc_pages_paged_in()));
    set_pages_paged_out(static_cast<long>(calc_pages_paged_out()));
    set_pages_freed(calc_pages_freed());
    set_pages_scanned(calc_pages_scanned());
    set_free_real_memory(calc_free_real_mem());
}

void StartdMachine::refreshMemory() {
    read_proc_fs();
    setMemoryFigures();
    set_large_page_free(calc_large_page_free());
}

void StartdMachine::reset() {
    static const char* fn = "void StartdMachine::reset()";
    lockWrite(fn);
    read_proc_fs();
    long total_kb = calc_total_regular_real_mem();
    // An unknown total, or one that rounds to 0, is stored as 16 MB: 300 KB gives 0 and so 16,
    // while 700 KB gives 1.
    long real = total_kb <= 0 ? 16 : kb_to_mb(total_kb);
    set_real_memory(real == 0 ? 16 : real);
    string arch, opsys;
    if (const KzStanza* v = KzConfig::local_values()) {
        idle_device_1_ = v->get_string(KW_KEYBOARD_DEVICE);
        idle_device_2_ = v->get_string(KW_MOUSE_DEVICE);
        arch = v->get_string(KW_ARCH);
        opsys = v->get_string(KW_OPSYS);
    }
    // What the machine stanza names, else what the kernel says: kzrstatus groups machines by the pair.
    struct utsname names {};
    // The kernel is asked only if the stanza left one of the two empty, and each value is filled
    // in on its own, so a configured architecture survives next to an operating system name taken
    // from uname().
    if ((arch.empty() || opsys.empty()) && ::uname(&names) == 0) {
        if (arch.empty()) {
            arch = names.machine;
        }
        if (opsys.empty()) {
            opsys = names.sysname;
        }
    }
    set_architecture(arch);
    set_opsys(opsys);
    string address = first_address(name());
    if (!address.empty()) {
        set_subnet(subnet_of(address));
    } else {
        // The subnet keeps its former value when the name does not resolve.
        dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name().data());
    }
    if (get_custom_metric() == 0) {
        set_custom_metric(1);
    }
    // The idle time starts at a full day, counted from the check time set on the next line.
    user_idle_seconds_ = 86400;
    last_idle_check_ = static_cast<int>(kz_now());
    setMemoryFigures();
    set_large_page_size(calc_large_page_size());
    set_large_page_count(calc_large_page_count());
    set_large_page_free(calc_large_page_free());
    set_large_page_real_memory(calc_total_large_page_real_mem());
    long total_mb = calc_total_config_real_mem();
    set_total_real_memory(total_mb <= 0 ? 16 : total_mb);
    unlock(fn);
}

void StartdMachine::initState() {
    static const char* fn = "void StartdMachine::initState()";
    lockWrite(fn);
    string text = stateText();
    set_startd_state(text);
    dprintfx(D_SCHEDULER, "StartdMachine: set state to %s\n", text.data());
    set_startd_enteredstate(static_cast<int>(kz_now()));
    unlock(fn);
}

void StartdMachine::timeStamp(int now) {
    static const char* fn = "void StartdMachine::timeStamp(int)";
    lockWrite(fn);
    set_startd_enteredstate(now);
    unlock(fn);
}

void StartdMachine::memoryRealVirtual() {
    static const char* fn = "void StartdMachine::memoryRealVirtual()";
    lockWrite(fn);
    refreshMemory();
    unlock(fn);
}

// Renews the load readings when they are old enough, then sees whether the START expression has
// changed its answer. The write lock is held throughout, including the calls to
// forceMachineReport(), so that method must not wait for another thread that needs this lock.
void StartdMachine::evaluateLoad() {
    static const char* fn = "void StartdMachine::evaluateLoad()";
    Host* h = host();
    lockWrite(fn);
    const auto now = std::chrono::steady_clock::now();
    // With a life of 5000 ms, a call 2 s after the last reading keeps the figures and one after 5
    // s renews them. A life of 0 or less renews them at each call. The steady clock keeps a change
    // of the system time from stretching or cutting the interval.
    if (first_evaluation_ || load_readings_life_ms_ <= 0 ||
        now - load_read_at_ >= std::chrono::milliseconds(load_readings_life_ms_)) {
        load_read_at_ = now;
        // After the first evaluation the memory figures are renewed here only while the state is
        // "Idle"; in other states they stay until memoryRealVirtual() or reset() reads them.
        if (first_evaluation_ || get_startd_state() == "Idle") {
            refreshMemory();
        }
        string execute = h != nullptr ? h->executeDirectory() : string();
        set_disk(calcDisk(execute.empty() ? "/" : execute.data()));
        set_tmp(calcDisk("/tmp"));
        set_keyboard_idle(userIdleTime());
        set_load_average(calc_load_avg());
    }
    // The first evaluation only collects readings. With central evaluation START is not evaluated
    // on this node at all.
    if (!first_evaluation_ && !central_evaluation()) {
        int value = last_start_;
        // A negative result means the expression could not be evaluated. last_start_ then stays as
        // it is, so the next successful evaluation is compared with the last known answer, and a
        // report is forced at each failure.
        if (evaluate_bool(getCurrentRunpolicy()->startExpression(), &value, this) < 0) {
            dprintfx(D_SCHEDULER, "Can't evaluate START expression, forcing an update");
            if (h != nullptr) {
                h->forceMachineReport();
            }
        } else if (value != last_start_) {
            dprintfx(D_SCHEDULER, "START expression evaluation changes from %s to %s\n",
                     last_start_ ? "TRUE" : "FALSE", value ? "TRUE" : "FALSE");
            last_start_ = value;
            if (h != nullptr) {
                h->forceMachineReport();
            }
        }
    }
    first_evaluation_ = 0;
    unlock(fn);
}

void StartdMachine::loadReadingsLife(int ms) {
    static const char* fn = "void StartdMachine::loadReadingsLife(int)";
    lockWrite(fn);
    load_readings_life_ms_ = ms;
    // Sets the reading time back to the clock's epoch, so the new life is not measured from the
    // last real reading.
    load_read_at_ = {};
    unlock(fn);
}

// Brings the record in line with the configuration and the node. The job keys are collected and
// the custom metric command is run before the write lock is taken; the rest is updated under one
// hold of the lock, so readers do not see a half-updated record.
void StartdMachine::evaluateConfig() {
    static const char* fn = "void StartdMachine::evaluateConfig()";
    Host* h = host();
    StarterTable* table = h != nullptr ? h->starterTable() : nullptr;
    JobKeyCollector keys;
    if (table != nullptr) {
        table->display_table();
        table->traverse(keys);
    }
    string command;
    if (const KzStanza* v = KzConfig::local_values()) {
        command = v->get_string(KW_CUSTOM_METRIC_COMMAND);
    }
    // Waits until the command ends. Run under the lock, a slow command would stop the other users
    // of this machine for that time.
    int metric = command.empty() ? 0 : forkCustomMetric(command.data());
    lockWrite(fn);
    set_startd_configtime(static_cast<int>(KzConfig::configTimeStamp()));
    set_startd_microsec_time(KzConfig::configMicroSeconds());
    // The CPUs jobs may use; the online count when the topology could not be read at all.
    evaluateCPU();
    int usable = cpuManager()->availCpusBArray().ones();
    set_cpus(usable > 0 ? usable : online_cpu_count());
    set_machine_speed(h != nullptr ? h->machineSpeed() : 1.0);
    string text = stateText();
    set_startd_state(text);
    dprintfx(D_SCHEDULER, "%s: set state to %s\n", fn, text.data());
    set_startd_running(getCurrentRunpolicy()->startersInUse());
    // Without a configured command the metric keeps the value it had; the 0 in metric is not
    // stored.
    if (!command.empty()) {
        set_custom_metric(metric);
    }
    // Takes the managed semaphore while the machine's write lock is held. Code that needs both
    // must take them in this order, or two threads can block each other.
    evaluateSwitch();
    dprintfx(D_SCHEDULER, "%s: Checking for RDMA resource. %d known jobs\n", fn, keys.keys.size());
    if (get_rdma() != getRDMA(keys.keys)) {
        mark_changed(KZ_MACHINE_RDMA);
    }
    if (rset_support_type() == 0) {
        evaluateMCM();
        evaluatePCore();
    }
    evaluateSMT();
    unlock(fn);
}

// Runs the command and returns the low byte of its exit code, so a program calling exit(300)
// yields 44. The result is 1 when the command is null, cannot be parsed or started, or ends
// without a normal exit, for example by a signal.
int StartdMachine::forkCustomMetric(const char* command) {
    static const char* fn = "static int StartdMachine::forkCustomMetric(char*)";
    ArgList args;
    if (command == nullptr || args.make(command) != 0) {
        return 1;
    }
    Process process;
    Event done;
    dprintfx(D_SCHEDULER, "%s:Forking Custom Metric Process Command =%s\n", fn, command);
    int pid = process.spawnv(&done, 0, nullptr, args[0], args.argv());
    if (pid >= 0 && process.start_failure() != Process::StartOk) {
        // The child ended before the program ran: the command could not be started.
        done.wait();
        pid = -1;
    }
    if (pid < 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, args[0]);
        return 1;
    }
    dprintfx(D_SCHEDULER, "%s:%s started, pid = %d\n", fn, args[0], pid);
    // process and done are locals that the running child is tied to, so the method must not return
    // before the child's end has been signalled.
    done.wait();
    int metric = 1;
    if (process.exited()) {
        metric = process.exit_code() & 0xff;
        dprintfx(D_SCHEDULER, "%s:Setting Custom Metric Value to %d \n", fn, metric);
    }
    return metric;
}

// Routes one attribute and logs the outcome. The adapter list is read-locked just for the routing,
// and the lock is released before the result is looked at, so a failure does not leave it held.
int StartdMachine::routeAttribute(KzStream& stream, KZ_Specification specification, const char* fn) {
    bool adapters = specification == KZ_MACHINE_ADAPTERS;
    if (adapters) {
        readLockMachineManagedSemaphore("int StartdMachine::encode(KzStream&)");
    }
    int ok = route_variable(stream, specification);
    if (adapters) {
        unLockMachineManagedSemaphore("int StartdMachine::encode(KzStream&)");
    }
    if (ok) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(specification),
                 static_cast<long>(specification), fn);
    } else {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(specification), static_cast<long>(specification), fn);
    }
    return ok;
}

// Bit n stands for the specification changes.first() + n, and set bits are sent in ascending
// order. The first failure ends the loop with 0, as the stream can no longer be continued in step
// with the receiver.
int StartdMachine::encodeChanges(KzStream& stream) {
    static const char* fn = "virtual int StartdMachine::encode(KzStream&)";
    const ChangeBits& changes = changebits();
    const BitVector& bits = changes.bits();
    for (int bit = 0; bit < bits.size(); ++bit) {
        if (bits.test(bit) && !routeAttribute(stream, changes.first() + bit, fn)) {
            return 0;
        }
    }
    Thread* t = Thread::current();
    Machine* destination = t != nullptr ? t->peer_machine() : nullptr;
    // The two SMT attributes go out whether or not they are marked, but only to a peer known to be
    // at version 140 or higher. With no current thread or no known peer they are left out and the
    // call still succeeds.
    if (destination != nullptr && destination->getLastKnownVersion() > 139) {
        if (!routeAttribute(stream, KZ_MACHINE_SMT_ORIGINAL_STATE, fn) ||
            !routeAttribute(stream, KZ_MACHINE_SMT_STATE, fn)) {
            return 0;
        }
    }
    return 1;
}

int StartdMachine::encode(KzStream& stream) {
    unsigned int word = stream.command();
    // These two receivers get just the marked attributes; commands not named in this method fall
    // through to the base class.
    if (word == kContextToCollector || word == kContextToResourceManager) {
        return encodeChanges(stream);
    }
    // A step's job on its way to the starter names its machines: the starter needs nothing of this
    // machine's own state (its run policy, adapters, readings), which a fresh machine could not take in.
    if (word == StarterWire::kSendJobStepWord || word == StarterWire::kJobStepWord) {
        return route_variable(stream, KZ_MACHINE_NAME);
    }
    return KzMachine::encode(stream);
}

void StartdMachine::evaluateCPU() {
    // The manager reads the topology again and answers whether to report it, so an unchanged
    // topology is not marked for sending. The MCM and PCore variants below work the same way.
    if (cpuManager()->evaluate()) {
        setChangebit(KZ_MACHINE_CPU_MANAGER);
    }
}

void StartdMachine::evaluateMCM() {
    if (mcmManager()->evaluate()) {
        setChangebit(KZ_MACHINE_MCM_MANAGER);
    }
}

void StartdMachine::evaluatePCore() {
    if (pcoreManager()->evaluate()) {
        setChangebit(KZ_MACHINE_PCORE_MANAGER);
    }
}

int StartdMachine::buildSmtOrigState(int* state) {
    if (state != nullptr) {
        *state = StartdLinuxPCoreManager::findSmtState();
    }
    return 0;
}

// Takes the write lock itself, unlike evaluateSMT(), which runs under its caller's. The recorded
// state is what evaluateSMT() compares the node with, so a change recorded here is not logged
// later as one made from outside.
void StartdMachine::recordSmtState(int state) {
    static const char* fn = "void StartdMachine::recordSmtState(SmtStateType)";
    lockWrite(fn);
    set_smt_state(state);
    unlock(fn);
}

void StartdMachine::evaluateSMT() {
    static const char* fn = "void StartdMachine::evaluateSMT()";
    int recorded = get_smt_state();
    // With state 2 recorded the node is not read, so the recorded value is not replaced here.
    if (recorded == 2) {
        return;
    }
    int now = recorded;
    buildSmtOrigState(&now);
    if (now == recorded) {
        return;
    }
    dprintfx(D_SCHEDULER, "%s: SMT state changed to %s from %s outside of Keldane!\n", fn,
             enum_to_string_smt(now), enum_to_string_smt(recorded));
    set_smt_state(now);
    setChangebit(KZ_MACHINE_SMT_STATE);
}

namespace {

// What a switch adapter reports, compared before and after its refresh.
struct SwitchSnapshot {
    std::vector<int> values;
    long long network_id = 0;
    long long logical_id = 0;
    long long windows = 0;
    std::vector<int> available;

    // Copies the figures out of the adapter, because record_status() refreshes that same object in
    // place and a reference would show the new values on both sides of the comparison.
    explicit SwitchSnapshot(const KzSwitchAdapter& a)
        : network_id(static_cast<long long>(a.networkId())),
          logical_id(a.logicalId()),
          windows(a.windowCount()),
          available(a.availableWindows()) {
        for (int i = 0; i < a.resourceCount(); ++i) {
            values.push_back(a.resourceValue(i));
        }
    }
    bool operator==(const SwitchSnapshot& o) const {
        // Vectors are compared by length and position, so the same windows listed in another order
        // count as a change.
        return values == o.values && network_id == o.network_id && logical_id == o.logical_id &&
               windows == o.windows && available == o.available;
    }
};

}  // namespace

// Refreshes the switch adapters and marks the adapter attribute if at least one of them reports
// something different. The managed semaphore is held for writing because the adapters are changed
// in place.
void StartdMachine::evaluateSwitch() {
    static const char* fn = "void StartdMachine::evaluateSwitch()";
    writeLockMachineManagedSemaphore(fn);
    std::vector<KzSwitchAdapter*> switches;
    switch_adapters_of(adapters(), switches);
    for (KzSwitchAdapter* sw : switches) {
        SwitchSnapshot before(*sw);
        string error;
        if (sw->record_status(error) != 0) {
            dprintfx(D_ALWAYS, "%s\n", error.data());
            // A failed refresh is logged and the loop goes on, so one broken adapter does not keep
            // the others from being refreshed.
            continue;
        }
        if (!(SwitchSnapshot(*sw) == before)) {
            setChangebit(KZ_MACHINE_ADAPTERS);
        }
        string text;
        dprintfx(D_SCHEDULER, "%s: (%p) %s\n", fn, static_cast<void*>(sw), sw->to_string(text).data());
    }
    unLockMachineManagedSemaphore(fn);
}

// Returns the first switch adapter with that name, or an empty Ref when there is none, which
// callers must test for.
Ref<KzSwitchAdapter> StartdMachine::findSwitchAdapter(const string& name) {
    static const char* fn = "Ref<KzSwitchAdapter> StartdMachine::findSwitchAdapter(const string&)";
    Ref<KzSwitchAdapter> found;
    lockRead(fn);
    std::vector<KzSwitchAdapter*> switches;
    switch_adapters_of(adapters(), switches);
    for (KzSwitchAdapter* a : switches) {
        if (a->adapterName() == name) {
            // The reference is taken while the read lock is still held, so the adapter stays alive
            // for the caller even if the list changes after the unlock.
            found = Ref<KzSwitchAdapter>(a, fn);
            break;
        }
    }
    unlock(fn);
    return found;
}

/*
 * Brings the central manager up and ties its parts together. The startup data flows in stages:
 * initialize takes this program's two options and fills the command table, init_params turns the
 * fair share option or the configuration into one interval and loads the scheduler's machines, and
 * startThreads opens the ports and starts scheduling. The transactions registered here reach the
 * store and the scheduler through this object. After a job manager's reset, jobManagerReset drops
 * its scheduled state and asks it for its reservations and jobs again.
 */
#include "peers/negotiator/Negotiator.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/thread/Thread.h"
#include "peers/negotiator/HeartbeatStatusTx.h"
#include "peers/negotiator/JobControlTx.h"
#include "kzrapi/net/MachineQueues.h"
#include "peers/negotiator/NegotiatorTx.h"
#include "peers/negotiator/RemoteJobControlTx.h"
#include "peers/negotiator/RemoteQueryTx.h"
#include "peers/negotiator/ReservationTx.h"
#include "peers/negotiator/SchedulerTx.h"
#include "peers/negotiator/ScaleAcrossTx.h"
#include "peers/negotiator/VerifyActiveTx.h"

namespace {

// Arrays rather than pointers, so that sizeof yields the prefix length plus the terminating zero;
// initialize subtracts 1 for both the comparison and the start of the value.
constexpr const char kFairShareOption[] = "--fair-share-interval=";
constexpr const char kScheduleOption[] = "--schedule-interval=";

// A decimal number from 0 to INT_MAX.
bool parse_seconds(const char* text, int& out) {
    // Without this test an empty value would pass as 0, since strtoll converts nothing and leaves
    // end at the terminator.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old error would make a good
    // number fail.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // "12x" fails because end stops at the x, and 3000000000 because it is above INT_MAX. out is
    // written only on success, so a refused value leaves the caller's default.
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

}  // namespace

Negotiator::Negotiator() : KzNetProcess(1) {}

Negotiator::~Negotiator() = default;

int Negotiator::initialize(int argc, char** argv) {
    // The negotiator's own options are taken out before the frame reads the rest.
    std::vector<char*> frame_args;
    const char* bad = nullptr;
    // Index 0, the program name, goes through to the frame untested.
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (i > 0 && a != nullptr && std::strncmp(a, kFairShareOption, sizeof kFairShareOption - 1) == 0) {
            // For "--fair-share-interval=60" the prefix has 22 characters, so a + 22 points at
            // "60".
            if (!parse_seconds(a + sizeof kFairShareOption - 1, fair_share_option_)) {
                bad = a;
            }
            // A bad value is skipped too, so the frame does not see the option; the error is
            // reported after the loop.
            continue;
        }
        if (i > 0 && a != nullptr && std::strncmp(a, kScheduleOption, sizeof kScheduleOption - 1) == 0) {
            // The parser knows no unit; this number is stored as milliseconds.
            if (!parse_seconds(a + sizeof kScheduleOption - 1, schedule_interval_ms_)) {
                bad = a;
            }
            continue;
        }
        frame_args.push_back(argv[i]);
    }
    // Keeps the argv convention of a null after the last argument. The count leaves it out: three
    // arguments with one taken here make a vector of three, and 2 is passed.
    frame_args.push_back(nullptr);
    KzNetProcess::initialize(static_cast<int>(frame_args.size()) - 1, frame_args.data());
    // With several bad options the last one is named. usage() exits, so no command is registered
    // after a bad option.
    if (bad != nullptr) {
        dprintfx(D_ALWAYS, "%s: Bad option %s.\n", dprintf_command(), bad);
        usage();
    }
    register_machine_allocators();
    register_status_allocators();
    register_job_allocators();
    register_parms_allocators();
    register_reservation_allocators();
    register_negotiator_commands(*this);
    register_heartbeat_status_command(*this);
    register_scheduler_commands(*this);
    register_job_control_commands(*this);
    register_remote_job_control_commands(*this);
    register_remote_query_commands(*this);
    register_reservation_commands(*this);
    register_scale_across_commands(*this);
    scheduler_.interval(schedule_interval_ms_);
    return 0;
}

// Fair share needs both a positive number of total shares and a positive interval; if either is
// missing the result is 0, which means off.
int Negotiator::configuredFairShareInterval() {
    const KzStanza* cluster = KzConfig::this_cluster;
    if (cluster == nullptr || cluster->get_int(KW_FAIR_SHARE_TOTAL_SHARES) <= 0) {
        return 0;
    }
    long long hours = cluster->get_int(KW_FAIR_SHARE_INTERVAL);
    if (hours <= 0) {
        return 0;
    }
    // The limit is tested before multiplying: 168 hours give 604800 seconds, while anything above
    // 596523 hours becomes INT_MAX.
    return hours > INT_MAX / 3600 ? INT_MAX : static_cast<int>(hours * 3600);
}

void Negotiator::init_params() {
    KzNetProcess::init_params();
    // An option of 0 counts as given and turns fair share off even when the configuration sets it;
    // only -1 falls back to the configuration.
    fair_share_interval_ = fair_share_option_ >= 0 ? fair_share_option_ : configuredFairShareInterval();
    // The machines of the configuration: the steps' machine lists the job managers send name them.
    Vector<string> names(0, 64);
    KzConfig::machineList(names);
    for (int i = 0; i < names.size(); ++i) {
        Ref<Machine> m =
            Ref<Machine>::adopt(Machine::find_machine(names[i].data(), 1), "Negotiator::init_params");
    }
    scheduler_.loadMachines();
}

// The scheduler forgets the host before the port is looked up, so the old steps go even when the
// new list cannot be asked for.
void Negotiator::jobManagerReset(const string& host) {
    scheduler_.forget(host);
    if (MachineQueues::daemonPortOf(host, MachineQueues::kSchedd, SOCKET_STREAM) <= 0) {
        dprintfx(D_ALWAYS, "The port of the job manager on %s is not known; its job list is not asked for.\n",
                 host.data());
        return;
    }
    Ref<Machine> m =
        Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), "Negotiator::jobManagerReset");
    if (auto* km = dynamic_cast<KzMachine*>(m.get())) {
        // Its reservations first: a restarted central manager takes over those the job manager kept.
        km->queues().queueSchedd(new SendAllReservationsOutboundTransaction(*this));
        km->queues().queueSchedd(new SendAllJobsOutboundTransaction(*this));
    }
}

bool Negotiator::listenOn(std::unique_ptr<InetListenInfo>& listener, int port, const char* name) {
    // The caller's member owns the listener because the connection thread is started with a plain
    // pointer to it; a local object would be gone on return.
    listener = std::make_unique<InetListenInfo>(port, name);
    listener->name = name;
    return startStreamConnectionThread(listener.get()) >= 0;
}

int Negotiator::startThreads() {
    const NetProcessSettings& s = settings();
    if (s.negotiator_port == 0 || s.collector_port == 0) {
        dprintfx(D_ALWAYS, "%s: No %s port is set; the central manager cannot start.\n", dprintf_command(),
                 s.negotiator_port == 0 ? "negotiator" : "collector");
        exit(1);
    }
    bool ok = listenOn(negotiator_listener_, s.negotiator_port, "negotiator");
    // One port may serve both.
    if (ok && (s.collector_port != s.negotiator_port || s.collector_port == kAnyPort)) {
        ok = listenOn(collector_listener_, s.collector_port, "collector");
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on the central manager's ports; ending.\n", dprintf_command());
        exit(1);
    }
    // The master of this host learns that its central manager runs; it announces it to the cluster.
    Ref<Machine> here = Ref<Machine>::adopt(Machine::find_machine(KzConfig::local_host_name().data(), 1),
                                            "Negotiator::startThreads");
    if (auto* me = dynamic_cast<KzMachine*>(here.get())) {
        // Queued only after the listeners have started, since the master passes the news on to the
        // cluster.
        me->queueStreamMaster(new CMnotifyToMaster());
    }
    int rc = Thread::synchronize();
    if (schedule_interval_ms_ > 0) {
        scheduler_.start();
    }
    // A central manager that restarted forgot the steps being started: the execution daemons verify theirs.
    verify_execution_daemons();
    // A null collector listener means the port is shared, so the negotiator's port is printed
    // twice.
    dprintfx(D_ALWAYS, "%s: Ready: negotiator port %d, collector port %d, fair share interval %d.\n",
             dprintf_command(), negotiator_listener_->port,
             collector_listener_ != nullptr ? collector_listener_->port : negotiator_listener_->port,
             fair_share_interval_);
    return rc;
}

// Does not return; initialize relies on this to stop after a bad option.
void Negotiator::usage() {
    dprintfx(D_ALWAYS,
             "%s: Usage: %s [-f] [-v] [-c <directory>] [--negotiator-port=N] [--collector-port=N] "
             "[--fair-share-interval=SECONDS] [--schedule-interval=MILLISECONDS] [--<setting>=<value> ...]\n",
             dprintf_command(), programName().data());
    exit(1);
}

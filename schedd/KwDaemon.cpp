// The job manager's daemon object: construction, the frame's hooks, the listeners and the queue files.
#include "schedd/KwDaemon.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/model/CmdParms.h"
#include "schedd/FairShare.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwClusterAttribute.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/reservations/ScheddReservation.h"

KwDaemon* KwDaemon::theKwDaemon = nullptr;

namespace {

// Null when no configuration is loaded or it is of another class; callers therefore test it and
// fall back to a value of their own.
KzConfigSchedd* schedd_config() {
    return dynamic_cast<KzConfigSchedd*>(NetProcess::theConfig);
}

const char* const kDefaultSpool = "/var/kelda/spool";

}  // namespace

KwDaemon::KwDaemon(int flag)
    : KzNetProcess(flag),
      drain_(counters_, context_timer_, configLock()),
      links_(*this, store_, counters_, drain_, job_keys_),
      arrival_(*this, store_, spool_, links_, drain_, registrations_),
      reservation_tree_(64, 32, 32, &KwDaemon::reservation_id_compare),
      reservation_path_(&reservation_tree_) {
    theKwDaemon = this;
    // step_finish_ is declared, and so constructed, before links_ and arrival_; it therefore gets
    // its ties to them here, once all three exist.
    step_finish_.attachReservations(links_, reservationQueue);
    step_finish_.attachOutputReturn(
        [this](ScheddJob* job) { return arrival_.remote().returnOutputFiles(job); });
    fair_share_table_ = std::make_unique<FairShareHashtable>("globalScheddFairShareHashtable");
    FairShare::global = fair_share_table_.get();
    register_model_allocators();
    // The central manager's modification requests carry KzModifyParms.
    register_parms_allocators();
    // These hooks make the base classes' factories produce the job manager's own types. They have
    // to be set before startThreads reads the stored jobs back.
    Machine::_allocFcn = &KwDaemon::allocateMachine;
    Job::_allocFcn = &KwJob::createKwJob;
    Step::_allocFcn = &KwStep::createKwStep;
    // The fair-share table and the scheduler registrations join the daemon with fair share and the
    // scheduler registrations.
    ContextFactory::add_context_allocator(KZ_CLUSTER_ATTRIBUTE, &KwClusterAttribute::createNew);
    // The reservations of the queue file and of the central manager can be written to the history.
    ContextFactory::add_context_allocator(KZ_RESERVATION, &ScheddReservation::createNew);
    // reports_, notices_, lifecycle_ and dispatch_ are null until this call makes them, and their
    // accessors dereference the pointer, so nothing earlier in the constructor may reach for them.
    makeDispatch();
    store_.onJobDeleted([this](Job* job) { registrations_.jobDeleted(job); });
}

KwDaemon::~KwDaemon() {
    job_queue_timer_.forgetQueues();
    // The table is owned by this object, so the global pointer must not outlive it. The comparison
    // leaves alone a table, and below a daemon, that another object has installed since.
    if (FairShare::global == fair_share_table_.get()) {
        FairShare::global = nullptr;
    }
    if (theKwDaemon == this) {
        theKwDaemon = nullptr;
    }
}

Machine* KwDaemon::allocateMachine(const string& name) {
    return new ScheddMachine(name);
}

// ---- Identity and log hooks.

int KwDaemon::netprocessStreamPort() {
    // A non-zero setting wins over the configuration. With a setting of 0 and a configured 9700
    // the result is 9700; 9605 applies only when there is no KzConfigSchedd at all.
    if (settings().stream_port != 0) {
        return settings().stream_port;
    }
    KzConfigSchedd* c = schedd_config();
    return c != nullptr ? c->schedd_stream_port : 9605;
}

void KwDaemon::form_logfilename(string& name) {
    KzNetProcess::form_logfilename(name);
}
string KwDaemon::get_debugflags() {
    return KzNetProcess::get_debugflags();
}
long long KwDaemon::get_max_log_size() {
    return KzNetProcess::get_max_log_size();
}
long long KwDaemon::get_max_logbuffer_size() {
    return KzNetProcess::get_max_logbuffer_size();
}
int KwDaemon::get_trunc_on_open() {
    return KzNetProcess::get_trunc_on_open();
}

KzConfig* KwDaemon::allocateConfig() {
    return new KzConfigSchedd();
}

int KwDaemon::switchTableIndex() {
    // The lock makes the read and the increment one step, so two threads cannot draw the same
    // index; the first caller gets 0, the next 1.
    switch_table_lock_.p();
    int i = switch_table_index_++;
    switch_table_lock_.v();
    return i;
}

// ---- Start-up hooks.

int KwDaemon::initialize(int argc, char** argv) {
    KzNetProcess::initialize(argc, argv);
    registerCommands();
    return 0;
}

void KwDaemon::init_params() {
    KzNetProcess::init_params();
    // KwStep is then given the directory as the spool holds it, so the default reaches both when
    // the setting is empty.
    spool_.directory(settings().spool_dir.empty() ? string(kDefaultSpool) : settings().spool_dir);
    KwStep::vipSpoolDirectory(spool_.directory());
    if (KzConfig::global_config_count > 1) {
        reinitDBConnectionPool();
    }
    KzConfig::print_SCHEDD_btree_info();
    if (const KzStanza* v = KzConfig::local_values()) {
        LocalMailer::setMailProgram(v->get_string(KW_MAIL).data());
    }
    history_.accountingFlags(KzConfig::accountingFlags());
    history_.initHistoryFiles();
    Dispatch::knowConfiguredMachines();
    // Has to come before the contact request below, because a failed set-up switches multicluster
    // processing off.
    init_multicluster_security();
    if (KzConfig::global_config_count > 1) {
        // At start-up startThreads asks, once the queues are set up.
        requestRemoteCMContacts();
    }
}

// The order matters: init_params settles the spool directory, and init_spool and the three queue
// files depend on it.
int KwDaemon::config() {
    init_params();
    init_spool();
    if (KzError* e = createReservationQueue()) {
        dprintfx(D_ALWAYS, "RES: %s", e->explain(0).data());
        delete e;
        // This is the daemon's own exit override, not the C library's. The error object belongs to
        // whoever called the create function, so it is deleted once its text is logged.
        exit(1);
    }
    if (KzError* e = createJobQueue()) {
        dprintfx(D_ALWAYS, "%s", e->explain(0).data());
        delete e;
        exit(1);
    }
    if (KzError* e = createFairShareQueue()) {
        dprintfx(D_ALWAYS, "%s", e->explain(0).data());
        delete e;
        exit(1);
    }
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          KELDA_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    return 0;
}

KzError* KwDaemon::createReservationQueue() {
    JobQueue* queue = nullptr;
    KzError* e = spool_.openQueue(queue, "reservation_queue", "reservation queue",
                                  JobQueue::RESERVATION_QUEUE, "KzError* KwDaemon::createReservationQueue()");
    if (e == nullptr) {
        // The cast relies on openQueue making a ReservationQueue for RESERVATION_QUEUE. On an
        // error the member is not assigned and the timer is not told of a queue.
        reservationQueue = static_cast<ReservationQueue*>(queue);
        job_queue_timer_.addQueue(reservationQueue);
    }
    return e;
}

KzError* KwDaemon::createJobQueue() {
    JobQueue* queue = nullptr;
    KzError* e = spool_.openQueue(queue, "job_queue", "job queue", JobQueue::JOB_QUEUE,
                                  "KzError* KwDaemon::createJobQueue()");
    if (e == nullptr) {
        store_.jobQueue(queue);
        job_queue_timer_.addQueue(queue);
    }
    return e;
}

KzError* KwDaemon::createFairShareQueue() {
    // fairShareQueue is already a JobQueue*, so openQueue can fill the member directly, with no
    // local in between.
    KzError* e = spool_.openQueue(fairShareQueue, "fair_share_queue", "fair share queue",
                                  JobQueue::FAIRSHARE_QUEUE, "KzError* KwDaemon::createFairShareQueue()");
    if (e == nullptr) {
        job_queue_timer_.addQueue(fairShareQueue);
    }
    return e;
}

void KwDaemon::do_sec_setup() {
    KzNetProcess::do_sec_setup();
    // DCE security is not part of this system: connections are authenticated by the frame.
}

void KwDaemon::init_queues() {
    KzNetProcess::init_queues();
    KzConfigSchedd* c = schedd_config();
    // The setting wins, then the configuration; with neither, initQueue is handed port 0.
    int port = settings().negotiator_port != 0 ? settings().negotiator_port
                                               : (c != nullptr ? c->negotiator_stream_port : 0);
    links_.initQueue(port);
    MachineQueues::setDaemonPort("Schedd", SOCKET_STREAM, netprocessStreamPort());
}

void KwDaemon::cmChange(string host) {
    KzNetProcess::cmChange(host);
    // The Ref adopts the reference that find_machine returns and releases it at the end of the
    // function. An empty host skips the look-up and passes null on, as does a machine that is not
    // a KzMachine.
    Ref<Machine> m = Ref<Machine>::adopt(host.empty() ? nullptr : Machine::find_machine(host.data(), 1),
                                         "virtual void KwDaemon::cmChange(string)");
    reset_cm_queues(dynamic_cast<KzMachine*>(m.get()));
}

void KwDaemon::reset_cm_queues(KzMachine* cm) {
    links_.resetCmQueue(cm);
}

int KwDaemon::startThreads() {
    // The reservations, the stored jobs and the fair-share data come back before any port opens.
    readReservationQueue();
    store_.readJobQueue(spool_);
    // The steps that had ended before the job manager stopped end now: the unrecorded ones are recorded, and
    // a job whose steps have all ended leaves the queue.
    step_finish_.restoredSteps();
    // Jobs that were on their way to another cluster go on their way.
    arrival_.remote().resendLeavingJobs();
    // The table gets the address of the member, not its value, so it can follow a later change of
    // fairShareQueue. It must have the queue before readFairShareQueue loads from it.
    fair_share_table_->queue(&fairShareQueue);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %p, &fairShareQueue = %p\n",
             static_cast<void*>(fairShareQueue), static_cast<void*>(&fairShareQueue));
    fair_share_table_->readFairShareQueue();
    startStreamConnectionThread();
    KzConfigSchedd* c = schedd_config();
    // Same precedence as the stream port, with 9606 when there is no KzConfigSchedd.
    int status_port =
        settings().status_port != 0 ? settings().status_port : (c != nullptr ? c->schedd_status_port : 9606);
    status_listener_.port = status_port;
    status_listener_.service = "ScheddStatusService";
    startStatusConnectionThread(&status_listener_);
    startSslListener();
    // The request that init_params leaves out at the first configuration is made here, after the
    // queues are loaded.
    requestRemoteCMContacts();
    init_wakeup_timers();
    Thread::synchronize();
    // The manager links are reset last, when the stored work has been read back and the listeners
    // have been started.
    links_.resetCM();
    links_.resetResMgr();
    return 0;
}

void KwDaemon::init_wakeup_timers() {
    KzConfigSchedd* c = schedd_config();
    // A missing configuration and an interval of 0 are treated alike: both give 120.
    int interval = c != nullptr ? c->schedd_interval : 0;
    if (interval != 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
    } else {
        interval = 120;
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", interval);
    }
    // update_interval takes milliseconds, hence the factor: the default 120 becomes 120000, and
    // the 43200000 below is twelve hours.
    context_timer_.update_interval(interval * 1000);
    job_queue_timer_.setThreshold(50);
    job_queue_timer_.update_interval(43200000);
    int ckpt = c != nullptr ? c->ckpt_cleanup_interval : 0;
    ckpt_cleanup_timer_.configure(spool_.directory(), c != nullptr ? c->ckpt_cleanup_program : string(),
                                  ckpt);
    if (ckpt > 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckpt_cleanup_timer_.update_interval(ckpt * 1000);
        ckpt_cleanup_timer_.wakeup();
    } else {
        // With no configuration, or an interval of 0 or less, the timer has been configured all
        // the same, but its interval becomes 0 and wakeup is not called.
        ckpt_cleanup_timer_.update_interval(0);
    }
}

// The job manager's daemon object: construction, the frame's hooks, the listeners and the queue files.
#include "schedd/KwDaemon.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/mail/AdminMail.h"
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
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

KwDaemon* KwDaemon::theKwDaemon = nullptr;

namespace {

KzConfigSchedd* schedd_config() {
    return dynamic_cast<KzConfigSchedd*>(NetProcess::theConfig);
}

const char* const kDefaultSpool = "/var/kelda/spool";

}  // namespace

KwDaemon::KwDaemon(int flag)
    : KzNetProcess(flag),
      reservation_tree_(64, 32, 32, &KwDaemon::reservation_id_compare),
      reservation_path_(&reservation_tree_),
      step_tree_(64, 32, 32, &KwDaemon::ss_compare),
      step_path_(&step_tree_),
      job_tree_(64, 32, 32, &KwDaemon::sj_compare),
      job_path_(&job_tree_),
      job_queue_timer_(75) {
    theKwDaemon = this;
    register_model_allocators();
    Machine::_allocFcn = &KwDaemon::allocateMachine;
    Job::_allocFcn = &KwJob::createKwJob;
    Step::_allocFcn = &KwStep::createKwStep;
    // The fair-share table and the scheduler registrations join the daemon with fair share and the
    // scheduler registrations.
    ContextFactory::add_context_allocator(KZ_CLUSTER_ATTRIBUTE, &KwClusterAttribute::createNew);
    makeDispatch();
    cm_stream_queue_ = new CMStreamQueue(nullptr, 0);
    cm_stream_queue_->setDestinationDaemon(KIND_CENTRAL_MANAGER);
}

KwDaemon::~KwDaemon() {
    if (cm_stream_queue_ != nullptr) {
        cm_stream_queue_->rel_ref("virtual KwDaemon::~KwDaemon()");
        cm_stream_queue_ = nullptr;
    }
    job_queue_timer_.forgetQueues();
    if (theKwDaemon == this) {
        theKwDaemon = nullptr;
    }
}

Machine* KwDaemon::allocateMachine(const string& name) {
    return new ScheddMachine(name);
}

int KwDaemon::sj_compare(const void* element, const void* key) {
    const ScheddJob* j = static_cast<const ScheddJob*>(element);
    return strcmpx(j->id().data(), static_cast<const string*>(key)->data());
}

int KwDaemon::ss_compare(const void* element, const void* key) {
    const ScheddStep* s = static_cast<const ScheddStep*>(element);
    return strcmpx(s->id().data(), static_cast<const string*>(key)->data());
}

int KwDaemon::reservation_id_compare(const void* element, const void* key) {
    // The reservation tree holds reservations by id; reservations join the job manager with their own
    // services, and the tree stays empty until then.
    return strcmpx(static_cast<const string*>(element)->data(), static_cast<const string*>(key)->data());
}

// ---- Identity and log hooks.

int KwDaemon::netprocessStreamPort() {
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
    switch_table_lock_.p();
    int i = switch_table_index_++;
    switch_table_lock_.v();
    return i;
}

int KwDaemon::accountingOn() const {
    return (accounting_.load() & 0x1) != 0;
}

void KwDaemon::accountingFlag(int bit, bool on) {
    if (on) {
        accounting_.fetch_or(bit);
    } else {
        accounting_.fetch_and(~bit);
    }
}

string KwDaemon::adminRecipients() {
    return administrator_recipients();
}

int KwDaemon::mailAdministrators(const string& subject, const std::vector<string>& lines,
                                 const string& extra_recipient) {
    return mail_administrators(subject, lines, extra_recipient);
}

KzMachine* KwDaemon::ownMachine() {
    string name = KzConfig::local_host_name();
    Machine* m = Machine::find_machine(name.data(), 1);
    if (m == nullptr) {
        return nullptr;
    }
    m->rel_ref("KzMachine* KwDaemon::ownMachine()");
    return dynamic_cast<KzMachine*>(m);
}

// ---- Start-up hooks.

int KwDaemon::initialize(int argc, char** argv) {
    KzNetProcess::initialize(argc, argv);
    registerCommands();
    return 0;
}

void KwDaemon::init_params() {
    KzNetProcess::init_params();
    spool_ = settings().spool_dir.empty() ? string(kDefaultSpool) : settings().spool_dir;
    if (KzConfig::global_config_count > 1) {
        reinitDBConnectionPool();
        // The contacts of other clusters' central managers come with the multicluster services.
    }
    KzConfig::print_SCHEDD_btree_info();
    if (const KzStanza* v = KzConfig::local_values()) {
        LocalMailer::setMailProgram(v->get_string(KW_MAIL).data());
    }
    accounting_.store(KzConfig::accountingFlags());
    initHistoryFiles();
    Dispatch::knowConfiguredMachines();
    // SSL between clusters comes with the multicluster services.
}

int KwDaemon::config() {
    init_params();
    init_spool();
    if (KzError* e = createReservationQueue()) {
        dprintfx(D_ALWAYS, "RES: %s", e->explain(0).data());
        delete e;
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

KzError* KwDaemon::openQueue(JobQueue*& queue, const char* file, const char* noun, int type, string& name_out,
                             const char* fn) {
    string path = spool_;
    path += "/";
    path += file;
    void (*on_error)(KwDaemon*, const char*) = type == JobQueue::JOB_QUEUE ? &KwDaemon::setJobQueueSpoolError
                                               : type == JobQueue::RESERVATION_QUEUE
                                                   ? &KwDaemon::setReservatiohQueueSpoolError
                                                   : &KwDaemon::setFairshareQueueSpoolError;
    // The mode of the queue files is exact: no umask while they are made.
    mode_t old_mask = ::umask(0);
    try {
        queue = new JobQueue(path.data(), O_RDWR | O_CREAT, 0660, on_error, this, type);
    } catch (KzError* e) {
        ::umask(old_mask);
        queue = nullptr;
        return new KzError(1, 1, e, "%s: Cannot create %s.", fn, noun);
    }
    ::umask(old_mask);
    name_out = path;
    job_queue_timer_.addQueue(queue);
    return nullptr;
}

KzError* KwDaemon::createReservationQueue() {
    return openQueue(reservationQueue, "reservation_queue", "reservation queue", JobQueue::RESERVATION_QUEUE,
                     reservation_queue_name_, "KzError* KwDaemon::createReservationQueue()");
}

KzError* KwDaemon::createJobQueue() {
    return openQueue(jobQueue, "job_queue", "job queue", JobQueue::JOB_QUEUE, job_queue_name_,
                     "KzError* KwDaemon::createJobQueue()");
}

KzError* KwDaemon::createFairShareQueue() {
    return openQueue(fairShareQueue, "fair_share_queue", "fair share queue", JobQueue::FAIRSHARE_QUEUE,
                     fair_share_queue_name_, "KzError* KwDaemon::createFairShareQueue()");
}

void KwDaemon::do_sec_setup() {
    KzNetProcess::do_sec_setup();
    // DCE security is not part of this system: connections are authenticated by the frame.
}

void KwDaemon::init_queues() {
    KzNetProcess::init_queues();
    KzConfigSchedd* c = schedd_config();
    int port = settings().negotiator_port != 0 ? settings().negotiator_port
                                               : (c != nullptr ? c->negotiator_stream_port : 0);
    cm_stream_queue_->setQueueParameters("NegotiatorService", port, SOCKET_STREAM);
    MachineQueues::setDaemonPort("Schedd", SOCKET_STREAM, netprocessStreamPort());
    string cm = centralManagerName();
    if (!cm.empty()) {
        Machine* m = Machine::find_machine(cm.data(), 1);
        cm_stream_queue_->reset(m);
        if (m != nullptr) {
            m->rel_ref("void KwDaemon::init_queues()");
        }
    }
}

void KwDaemon::cmChange(string host) {
    KzNetProcess::cmChange(host);
    Machine* m = host.empty() ? nullptr : Machine::find_machine(host.data(), 1);
    reset_cm_queues(dynamic_cast<KzMachine*>(m));
    if (m != nullptr) {
        m->rel_ref("virtual void KwDaemon::cmChange(string)");
    }
}

void KwDaemon::reset_cm_queues(KzMachine* cm) {
    if (cm != nullptr) {
        cm_stream_queue_->reset(cm);
    }
}

int KwDaemon::startThreads() {
    // The stored jobs come back before any port opens. Reservations and fair-share data are read back here
    // too once they are part of the daemon.
    readJobQueue();
    startStreamConnectionThread();
    KzConfigSchedd* c = schedd_config();
    int status_port =
        settings().status_port != 0 ? settings().status_port : (c != nullptr ? c->schedd_status_port : 9606);
    status_listener_.port = status_port;
    status_listener_.service = "ScheddStatusService";
    startStatusConnectionThread(&status_listener_);
    init_wakeup_timers();
    Thread::synchronize();
    resetCM();
    resetResMgr();
    return 0;
}

void KwDaemon::init_wakeup_timers() {
    KzConfigSchedd* c = schedd_config();
    int interval = c != nullptr ? c->schedd_interval : 0;
    if (interval != 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
    } else {
        interval = 120;
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", interval);
    }
    context_timer_.update_interval(interval * 1000);
    job_queue_timer_.setThreshold(50);
    job_queue_timer_.update_interval(43200000);
    int ckpt = c != nullptr ? c->ckpt_cleanup_interval : 0;
    if (ckpt > 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckpt_cleanup_timer_.update_interval(ckpt * 1000);
        ckpt_cleanup_timer_.wakeup();
    } else {
        ckpt_cleanup_timer_.update_interval(0);
    }
}

int KwDaemon::counter(Counter c) {
    count_lock.p();
    int n = counters_[c];
    count_lock.v();
    return n;
}

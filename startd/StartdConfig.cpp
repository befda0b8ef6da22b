// The execution daemon's configuration: the config hook (factories, parameters, banner, execute directory,
// environment, process tracking), init_params (read again at every reconfiguration), the log hooks, the
// Unix socket paths and the environment the daemon gives its children.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzAdapterConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/AdminMail.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/thread/Thread.h"
#include "startd/Startd.h"
#include "startd/machine/StartdCpuTopology.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"
#include "startd/StartdSpecific.h"
#include "startd/tree/StartdTreePayloads.h"

// Brings the daemon's settings into force, at the start and again at later reconfigurations. The
// start-up hook installs the daemon's classes, runs the parameter pass, completes the environment
// and then recovers old steps and starts process tracking; each stage relies on the one before.
// The parameter pass has a short form that only rebuilds the adapters, and some of its steps run
// on the first pass alone. Settings that fail a check are thrown as KzError pointers, which the
// start-up hook turns into the end of the process. Changes to the local machine's SMT state,
// adapters and starter counts are made under its write lock.
extern char** environ;

namespace {

// A whole name=value entry, as environ holds them; init_environ adds it only when the inherited
// environment has no path entry.
constexpr const char* kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

// State 2, which buildSmtOrigState answers when there is no machine, has no case of its own and
// takes the default name, like every value other than 0, 1 and 3.
const char* smt_state_name(int state) {
    switch (state) {
        case 0:
            return "SMT_DISABLED";
        case 1:
            return "SMT_ENABLED";
        case 3:
            return "SMT_HALF";
        default:
            return "SMT_NOT_SUPPORT";
    }
}

// A missing local stanza reads as an empty string, so callers need only one test: an empty
// KW_RELEASEDIR throws, while an empty prolog path skips the check.
string local_string(KzKw kw) {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr ? v->get_string(kw) : string();
}

// The argument must have been converted from a Startd pointer. The class has several bases, and a
// pointer to one of them may hold another address, which this cast would not correct.
void drain_thread(void* daemon) {
    static_cast<Startd*>(daemon)->drainStartd();
}

// Makes a directory (mode) when it is missing; 0, or -1 with errno.
int ensure_directory(const string& path, mode_t mode) {
    // stat follows symbolic links, so a link to a directory is accepted. Any failure of stat leads
    // on to mkdir, whose errno is then the one the caller sees.
    struct stat st {};
    if (::stat(path.data(), &st) == 0) {
        // stat succeeded here and set no error, so ENOTDIR is put into errno by hand for
        // init_execute to print.
        return S_ISDIR(st.st_mode) ? 0 : (errno = ENOTDIR, -1);
    }
    // Makes the last path component only: a missing parent fails with ENOENT. The process umask
    // can take bits away from mode.
    return ::mkdir(path.data(), mode);
}

}  // namespace

// The general registrations run before the assignments, so they cannot replace the daemon's own
// allocators set here. Objects built through these pointers before this call would not be of the
// daemon's classes.
void Startd::installFactories() {
    register_model_allocators();
    register_parms_allocators();
    Machine::_allocFcn = &StartdMachine::createStartdMachine;
    JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
    HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort;
    Step::_allocFcn = &StartdStep::createStartdStep;
    KzNetProcessSpecific::_allocFcn = &StartdSpecific::allocStartdSpecific;
    register_startd_topology_allocators();
}

// Answers 0 whenever it returns: a KzError from init_params goes to fatal, which does not return,
// so the later stages run only with the parameters in force.
int Startd::config() {
    installFactories();
    // A table already made is kept, so pointers handed out by cpuAffinity stay valid if this hook
    // runs again.
    if (!cpu_affinity_) {
        cpu_affinity_ = std::make_unique<StartdLinuxCpuAffinity>();
    }
    StartdMachine::setHost(this);
    // KzError objects are thrown as pointers made with new, so the handler must catch a pointer;
    // catching a reference would not match them.
    try {
        init_params();
    } catch (KzError* e) {
        fatal(e);
    }
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          KELDA_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    // The environment is complete before any thread runs: the steps cleanup_execute_dir recovers start the
    // machine queues' threads, which read it (getenv) while a change of environ would race them.
    init_environ();
    // Must follow init_params, whose init_execute makes the execute directory that is scanned
    // here.
    terminated_->cleanup_execute_dir(executeDirectory());
    process_tracking_start();
    process_tracking_get_starter_list();
    return 0;
}

void Startd::do_init_params() {
    KzNetProcess::do_init_params();
    init_regional_manager_queues();
    init_regional_manager();
}

void Startd::init_regional_manager() {
    links_->init_regional_manager();
}

// Order matters: the machine and frame settings come first, then the machine group, the starter
// path and the checks that can throw, and last the adapters. A KzError thrown on the way leaves
// the remaining settings untouched.
void Startd::init_params() {
    StartdMachine* machine = StartdMachine::local();
    if (machine == nullptr) {
        throw new KzError("%s: The machine table cannot hold this host's machine, aborting\n",
                          dprintf_command());
    }
    // reconfigAdapters sets this flag around reconfig. Returning here keeps the run policy,
    // starter path, SMT state and machine group as the last full pass left them.
    if (adapterOnlyReconfig()) {
        buildLocalAdapters(machine);
        return;
    }
    // The machine takes its configuration first: its machine group, region and run policy.
    machine->init(machine->name());
    KzNetProcess::init_params();
    // Every machine of the configuration is known here, so that a start order naming the other machines of
    // its step (a parallel step, a tree of execution daemons) decodes; a machine outside the configuration
    // stays unknown and such an order is not taken.
    {
        Vector<string> names(0, 64);
        KzConfig::machineList(names);
        for (int i = 0; i < names.size(); ++i) {
            // The call is made for its effect on the machine table. The adopted reference is
            // dropped at the end of each turn, so the variable has no other use.
            Ref<Machine> known = Ref<Machine>::adopt(Machine::find_machine(names[i].data(), 1),
                                                     "virtual void Startd::init_params()");
        }
    }
    // Only the first pass installs the policy outright. Doing so later would lose the starters in
    // use and the drained marks, which merge_runpolicy carries over.
    if (first_configuration_) {
        auto policy =
            Ref<KzRunpolicy>::adopt(machine->runpolicyFromConfig(), "virtual void Startd::init_params()");
        machine->setCurrentRunpolicy(policy.get());
    }

    static const char* label = "virtual void Startd::init_params()";
    Ref<KzMachineGroupInstance> instance(new KzMachineGroupInstance(), label);
    auto group = Ref<KzMachineGroup>::adopt(machine->get_machine_group(), label);
    // This leaves the process directly instead of throwing, so a machine taken out of its group
    // also ends a running daemon at its next full reconfiguration.
    if (!group) {
        dprintfx(D_ALWAYS, "This machine does not belong to any machine group.\n");
        exit(1);
    }
    instance->name(string());
    group->generate_machine_group_instance_name(instance.get());
    instance->add_machine(machine);
    machine->set_machine_group_instance(instance.get());
    group->add_machine_group_instance(instance.get());
    instance->level(releaseNumber());

    init_regional_manager();

    // The cast gives null when theConfig is null or of another type; the uses of record below test
    // for that.
    const KzConfigStartd* record = dynamic_cast<KzConfigStartd*>(theConfig);
    // Saved because the member is cleared just below, while the SMT step further down still has to
    // know whether this is the first pass.
    const bool first = first_configuration_ != 0;
    if (first_configuration_) {
        first_configuration_ = 0;
        if (record != nullptr && record->process_tracking && check_for_multiple_startd() == -2) {
            dprintfx(D_ALWAYS, "Another copy of Kelda_startd is already running on this machine. Exiting!\n");
            exit(1);
        }
    }
    KzConfig::print_STARTD_btree_info();
    LocalMailer::setMailProgram(local_string(KW_MAIL).data());
    switch_table_error_action_ = local_string(KW_ACTION_ON_SWITCH_TABLE_ERROR);
    dprintfx(D_STEP, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", switch_table_error_action_.data());
    machine->reset();
    machine_speed_factor_ = getMachineFactor();
    // The local stanza is consulted only without a configuration record. A record with an empty
    // starter does not fall back to it and ends in the throw below.
    starter_path_ = record != nullptr ? record->starter : local_string(KW_STARTER);
    if (starter_path_.empty()) {
        throw new KzError(1, 1, nullptr, "No Starter executable specified in config file, aborting\n");
    }
    machine->initState();

    // The boot state is read once, at the start: a reconfiguration while a step has switched threads would
    // read the step's state as the node's, and the step's end would then restore that.
    if (first) {
        int smt = buildSmtOrigState();
        // The boot state is read before the lock is taken. Both values are then set under one
        // lock, so a reader that locks the machine cannot see one without the other.
        machine->lockWrite("virtual void Startd::init_params()");
        machine->set_smt_original_state(smt);
        machine->set_smt_state(smt);
        machine->unlock("virtual void Startd::init_params()");
        dprintfx(D_SCHEDULER, "%s: Got the SMT original boot state = %s.\n",
                 "virtual void Startd::init_params()", smt_state_name(smt));
    }

    if (local_string(KW_RELEASEDIR).empty()) {
        throw new KzError(1, 1, nullptr, "RELEASEDIR not specified in config file, aborting\n");
    }
    checkExitProgram("prolog", local_string(KW_JOB_PROLOG));
    checkExitProgram("epilog", local_string(KW_JOB_EPILOG));
    init_execute();
    // Needs the current run policy in place, because the limits come from its starter counts.
    clampPrestartedStarters();
    starter_initialisation_hook_ = nullptr;
    buildLocalAdapters(machine);
}

// Serves both the full pass and the adapter-only one. The write lock is held from the harvest
// until the switch adapters have their files, so threads that lock the machine never meet a
// half-prepared adapter.
void Startd::buildLocalAdapters(StartdMachine* machine) {
    static const char* label = "void Startd::buildLocalAdapters(StartdMachine*)";
    // The node's adapters: its machine stanza's adapter stanzas, with the address and netmask of the
    // node's interface where a stanza gives none.
    machine->lockWrite(label);
    int built = KzAdapterConfig::buildLocalAdapters(theConfig, true, machine);
    // Each switch adapter keeps its windows in a state file under the spool, which survives a restart of
    // the daemon, beside the control file that tests and administrators use to make it fail.
    string spool = settings().spool_dir;
    // The frame's spool setting wins and the keyword is the fallback. With neither, the adapters
    // are still built, but the switch adapters get no files here.
    if (spool.empty()) {
        spool = local_string(KW_SPOOL);
    }
    if (built == 0 && !spool.empty()) {
        for_each_interface(machine->adapters(), [&](KzAdapter* a, bool) {
            if (auto* sw = a->isKindOf(KZ_SWITCH_ADAPTER) ? dynamic_cast<KzSwitchAdapter*>(a) : nullptr) {
                // With spool /var/spool/kelda and an adapter named sn0, the files are
                // /var/spool/kelda/switch.sn0.state and /var/spool/kelda/switch.sn0.control.
                const std::string base = std::string(spool.data()) + "/switch." + sw->adapterName().data();
                sw->setFiles(base + ".state", base + ".control");
                string error;
                sw->record_status(error);
            }
            return true;
        });
    }
    machine->unlock(label);
    // A failed harvest is only logged, after the lock is released; the daemon goes on.
    if (built != 0) {
        dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
    }
}

// The same failure has two outcomes. While at most one configuration has been counted it throws,
// which stops the start; later it drains the node and mails the administrators, so the daemon
// stays up and can be resumed.
void Startd::checkExitProgram(const char* what, const string& path) {
    // An empty path means no program is configured. access tests with the real user id, not the
    // effective one.
    if (path.empty() || ::access(path.data(), X_OK) == 0) {
        return;
    }
    // Copied at once, since any later library call may change errno.
    int err = errno;
    char text[128] = {};
    // This is the GNU form of strerror_r: it returns the message and may leave the buffer unused,
    // so the returned pointer is printed, not text.
    const char* reason = strerror_r(err, text, sizeof text);
    const bool prolog = std::strcmp(what, "prolog") == 0;
    if (KzConfig::global_config_count.load() <= 1) {
        if (prolog) {
            throw new KzError("Access error for prolog program, %s. errno = %d: %s, aborting.\n", path.data(),
                              err, reason);
        }
        throw new KzError("Access error for epilog program, %s. errno = %d: %s, aborting\n", path.data(), err,
                          reason);
    }
    dprintfx(D_ALWAYS, "Access error for %s program, %s. errno = %d: %s, draining node.\n", what, path.data(),
             err, reason);
    // A negative result means no drain is coming, so the process ends rather than keep accepting
    // steps whose prolog or epilog cannot run.
    int rc = Thread::start(Thread::default_attrs, &drain_thread, this, 1, "Startd::drainStartd");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        exit(1);
    }
    const char* kind = prolog ? "job_prolog" : "job_epilog";
    dprintfx(D_STEP, "Reporting %s access error to administrators.\n", kind);
    string host = StartdMachine::localName();
    std::vector<string> lines;
    lines.push_back(kz_format("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path.data(), host.data()));
    lines.push_back(kz_format("The %s daemon on \"%s\" is being drained.\n\n", myName(), host.data()));
    lines.push_back("Please verify that the prolog/epilog file indicated exists on this machine,\n");
    lines.push_back("that the file is in the correct directory, and that the directory and the \n");
    lines.push_back("file have the correct access permissions.  If the file is not going to be \n");
    lines.push_back("available on the machine, remove its keyword from the Kelda_config file.\n\n\n");
    lines.push_back("Once the prolog/epilog problem has been corrected, use the following  \n");
    lines.push_back("procedure to resume the startd: \n\n");
    lines.push_back("\texec:  kzrctl -h <host> reconfig.\n");
    lines.push_back("\tverify in all of the logs that there are no more errors - if any errors \n");
    lines.push_back("\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
    lines.push_back("\tWhen reconfig has been executed with out any errors,\n\n");
    lines.push_back("\texec:  kzrctl -h <host> resume.\n");
    mail_administrators("Keldane Reconfig Problem\n", lines);
}

// Brings the count into the range from 0 to the sum of both starter limits. With limits 4 and 2,
// -3 becomes 1, 0 stays 0 and 10 becomes 6. With both limits 0, -3 first becomes 1 and then 0, so
// the negative test has to come first.
void Startd::clampPrestartedStarters() {
    StartdMachine* machine = StartdMachine::local();
    if (machine == nullptr) {
        return;
    }
    static const char* fn = "void Startd::clampPrestartedStarters()";
    machine->lockWrite(fn);
    KzRunpolicy* p = machine->getCurrentRunpolicy();
    if (p->prestartedStarters() < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n",
                 p->prestartedStarters());
        p->prestartedStarters(1);
    }
    int bound = p->maxStarters() + p->dstgMaxStarters();
    if (p->prestartedStarters() > bound) {
        // Logged before the value is changed, so that the message shows the configured number.
        dprintfx(
            D_ALWAYS,
            "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
            "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
            p->prestartedStarters(), p->maxStarters(), p->dstgMaxStarters(), bound);
        p->prestartedStarters(bound);
    }
    machine->unlock(fn);
}

int Startd::buildSmtOrigState() {
    // Preset because without a local machine nothing writes to it.
    int state = 2;
    if (StartdMachine* m = StartdMachine::local()) {
        m->buildSmtOrigState(&state);
    }
    return state;
}

// A failure is logged and not thrown, so a missing execute directory does not stop the
// configuration.
void Startd::init_execute() {
    string execute = executeDirectory();
    if (!execute.empty() && ensure_directory(execute, 0755) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot make the execute directory %s: %s.\n", dprintf_command(),
                 execute.data(), std::strerror(errno));
    }
}

void Startd::set_process_tracking_path() {
    const KzConfigStartd* record = dynamic_cast<KzConfigStartd*>(theConfig);
    string dir = record != nullptr ? record->process_tracking_extension : string();
    // Our module is a program, Kelda_proctrk, in the module directory.
    process_tracking_path_ = dir + "/Kelda_proctrk";
}

// Replaces environ with a fresh copy of every entry, the path extended. The new table is filled
// and ended with null before environ points to it.
void Startd::init_environ() {
    int count = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        ++count;
    }
    // Kept for the life of the process: it is the process's environment from now on.
    char** next = new char*[static_cast<size_t>(count) + 25 + 1];
    int n = 0;
    bool path_seen = false;
    for (int i = 0; i < count; ++i) {
        const char* entry = environ[i];
        if (std::strncmp(entry, "PATH", 4) == 0) {
            // PATH=/bin becomes PATH=/bin:/etc:/usr/etc, so the inherited directories are still
            // searched first. The entry is duplicated because this string ends with the block.
            string extended = kz_format("%s:/etc:/usr/etc", entry);
            next[n++] = ::strdup(extended.data());
            path_seen = true;
        } else {
            next[n++] = ::strdup(entry);
        }
    }
    if (!path_seen) {
        next[n++] = ::strdup(kDefaultPath);
    }
    next[n] = nullptr;
    environ = next;
    dprintfx(D_SCHEDULER, "New environment\n");
    for (int i = 0; i < n; ++i) {
        dprintfx(D_SCHEDULER, "%s\n", next[i]);
    }
}

// The argument is ignored and the frame gets a fixed 4. The result is the frame's alone: a starter
// log that is not configured or cannot be opened does not change it.
int Startd::init_printer(int) {
    int rc = KzNetProcess::init_printer(4);
    KzLogSettings log;
    if (const KzStanza* v = KzConfig::local_values()) {
        log.path = v->get_string(KW_STARTER_LOG);
        log.debug_flags = v->get_string(KW_STARTER_DEBUG);
        log.max_size = static_cast<int>(v->get_int64(KW_MAX_STARTER_LOG));
        log.trunc_on_open = v->get_bool(KW_TRUNC_STARTER_LOG_ON_OPEN) ? 1 : 0;
    }
    if (log.path.empty()) {
        return rc;
    }
    // The printer is made once and later calls initialize the same object with the new settings,
    // so a reconfiguration does not replace it.
    if (!starter_printer_) {
        starter_printer_.reset(new KzPrinter(nullptr, D_ALWAYS), "Startd starter log");
    }
    if (starter_printer_->initialize(D_ALWAYS, log) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the starter log %s: %m.\n", dprintf_command(), log.path.data());
    }
    return rc;
}

void Startd::form_logfilename(string& name) {
    name = settings().log_file;
}

// The path is built on first use and then kept, so the returned pointer stays valid as long as the
// daemon object, and a later change of the directory does not move it. Without a directory the
// answer is null and nothing is stored, so the next call tries again.
const char* Startd::netprocessUnixPath() {
    std::lock_guard<std::mutex> lk(unix_paths_lock_);
    if (unix_stream_path_.empty()) {
        string dir = commDirectory();
        if (dir.empty()) {
            return nullptr;
        }
        unix_stream_path_ = dir + "/" + StartdUnixStreamFileName;
    }
    return unix_stream_path_.data();
}

const char* Startd::netprocessUnixDgramPath() {
    // Both path methods share this lock, which is not recursive, and hold it while calling
    // commDirectory; an override of that hook must not call either of them.
    std::lock_guard<std::mutex> lk(unix_paths_lock_);
    if (unix_dgram_path_.empty()) {
        string dir = commDirectory();
        if (dir.empty()) {
            return nullptr;
        }
        unix_dgram_path_ = dir + "/" + StartdUnixDgramFileName;
    }
    return unix_dgram_path_.data();
}

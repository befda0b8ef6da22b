// The master's daemon object: construction, the frame's hooks, the daemon set and its reconfiguration.
#include "master/Master.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kzrapi/base/ErrorLog.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/ConfigCaller.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/config/MasterConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Model.h"
#include "master/AdminMail.h"

Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::release_fd = -1;
int Master::quietmode = 0;

void RestartTimer::IntervalAction() {
    dprintfx(D_SCHEDULER, "Entering RestartTimer::IntervalAction \n");
    // Lowers the restart counts kept by the daemon table each time the timer fires, so that old
    // restarts stop weighing on a daemon.
    daemons_.decrementRestartCounts();
}

Master::Master(int flag) : KzNetProcess(flag) {
    theMaster = this;
    register_model_allocators();
    register_parms_allocators();
}

Master::~Master() {
    // The timer goes first because its action works on a daemon table and must not fire while the
    // members are being destroyed.
    restart_timer_.stop();
    // The pointer is cleared only if it still names this object; a Master constructed later has
    // replaced it with its own address.
    if (theMaster == this) {
        theMaster = nullptr;
    }
}

// ---- Start.

int Master::main(int argc, char** argv) {
    // One of the two ids being root is enough. User 1000 starting the set-user-id binary has a
    // real id of 1000 and an effective id of 0: this test passes, and the next one sends the run
    // through checkSetuidCaller().
    if (::getuid() != 0 && ::geteuid() != 0) {
        dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 myName());
        ZorixErrorLog(0x7E329831, __FILE__, __LINE__,
                      "%s owner must be root, and set-user-id bit set. Exiting.",
                      argc > 0 ? argv[0] : myName());
        // _exit() does not write out the stdio buffers, so they are flushed by hand or the
        // messages above could be lost.
        std::fflush(nullptr);
        ::_exit(1);
    }
    if (::getuid() != 0) {
        checkSetuidCaller();
    }
    NetProcess::main(argc, argv);
    return 0;
}

int Master::initialize(int argc, char** argv) {
    dprintfx(D_SCHEDULER, "Entering Master::initialize\n");
    // At most five arguments may follow the program name, and the value of -C counts as one of
    // them.
    if (argc > 6) {
        usage();
    }
    start_drained = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-') {
            usage();
        }
        // Only the letter after the dash is looked at, so -fn acts as -f alone. A bare dash has
        // the terminating zero here and falls to the default case.
        switch (a[1]) {
            case 'C':
                if (i + 1 >= argc) {
                    // A -C without a value is passed over: the index is set to argc, which ends
                    // the loop, and start-up continues.
                    i = argc;
                    break;
                }
                // The increment consumes the value as well, so the loop does not take it for the
                // next option.
                setOptionC(argv[++i]);
                break;
            case 'E':
                version_option = 2;
                break;
            case 'V':
                version_option = 1;
                break;
            case 'c':
                // The check reports the keywords and lines of files only root may read: a caller who is
                // not root must be an administrator before anything of them is read.
                if (setuid_caller_ >= 0) {
                    if (KzError* refused =
                            config_caller_refusal(myName(), static_cast<uid_t>(setuid_caller_))) {
                        refused->explain(1);
                        delete refused;
                        exit(1);
                    }
                }
                // The caller check may have installed the configuration it read: the check object is made
                // in any case.
                if (theConfig == nullptr) {
                    theConfig = allocateConfig();
                    if (theConfig == nullptr) {
                        dprintfx(0x83, 28, 77,
                                 "%1$s: 8394-447 KzNetProcess: Unable to instantiate KzConfig object.\n",
                                 myName());
                        exit(1);
                    }
                }
                set_dynamic_adapters();
                // The dynamic adapters are set only for the length of the check. The option then
                // ends the process, so options after -c are not read and no command is registered.
                theConfig->checkConfig(nullptr);
                clear_dynamic_adapters();
                exit(0);
                break;
            case 'd':
                start_drained = 1;
                break;
            case 'f':
                setForeground(true);
                break;
            case 'n':
                // Besides its effect on the daemons, a nonzero count keeps sendDaemonsRunsHere
                // from reporting to the central manager.
                ++no_daemons;
                break;
            case 'q':
                quietmode = 1;
                break;
            case 'r':
                ++restarted;
                break;
            case 't':
                ++terminal_log;
                break;
            case 'v':
                printVersion();
                break;
            default:
                usage();
        }
    }
    registerCommands();
    // Outbound transactions of the master name it as their source.
    dprintfx(D_SCHEDULER, "Leaving Master::initialize\n");
    return 0;
}

void Master::usage() {
    dprintfx(0x83, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", programName().data());
    // The callers count on this method not returning: initialize would go on to read a[1] of a
    // null argument.
    exit(1);
    ::_exit(1);
}

int Master::netprocessStreamPort() {
    // A port of zero means none is configured, and the default is taken. The datagram port below
    // follows the same rule with its own default.
    return settings().stream_port != 0 ? settings().stream_port : 9616;
}

int Master::netprocessDgramPort() {
    return settings().dgram_port != 0 ? settings().dgram_port : 9617;
}

KzConfig* Master::allocateConfig() {
    return new KzConfigMaster();
}

string Master::hostName() {
    return KzConfig::local_host_name();
}

string Master::commDirectory() {
    // The path is kept after the first successful check, so later calls neither read the keyword
    // nor examine the directory again.
    if (!comm_directory_.empty()) {
        return comm_directory_;
    }
    const KzStanza* v = KzConfig::local_values();
    string path = v != nullptr ? v->get_string(KW_COMM) : string();
    // The directory must let every user in: the daemons' Unix-domain sockets are there for the commands and
    // the jobs of all users.
    struct stat st;
    int err = 0;
    if (::stat(path.data(), &st) != 0) {
        err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
    } else if ((st.st_mode & (S_IROTH | S_IWOTH | S_IXOTH)) != (S_IROTH | S_IWOTH | S_IXOTH)) {
        // Others need read, write and search permission together. Mode 0755 leaves them 5 out of 7
        // and is refused with EACCES; 0777 and 1777 pass.
        err = EACCES;
    }
    if (err != 0) {
        string host = hostName();
        string body = kz_format(
            "Access is not permitted for all users to the communication directory %s specified by the COMM "
            "configuration keyword. errno=%d [%s]\n",
            path.data(), err, std::strerror(err));
        dprintfx(D_ALWAYS, "%s", body.data());
        string line2 =
            kz_format("Keldane daemons cannot run on %s with this communication directory access problem.\n",
                      host.data());
        dprintfx(D_ALWAYS, "%s", line2.data());
        string line3 =
            kz_format("The \"COMM\" keyword in the configuration file must be changed on %s\n", host.data());
        dprintfx(D_ALWAYS, "%s", line3.data());
        // Each part already ends with a newline, so the extra one leaves a blank line between the
        // paragraphs of the mail.
        body += "\n";
        body += line2;
        body += "\n";
        body += line3;
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        string subject = admin_mail::catalog_format(20, 32, "Keldane Problem\n");
        mail_to_admin(subject.data(), body.data(), 0);
        exit(1);
    }
    comm_directory_ = path;
    return comm_directory_;
}

void Master::set_sigs() {
    KzNetProcess::set_sigs();
}

int Master::startThreads() {
    // terminateMaster reads this flag: a file system below its limit ends the master with code 1
    // before this point and with code 0 after it.
    starting_ = false;
    startStreamConnectionThread();
    startDgramConnectionThread();
    KzMasterConfig* m = KzConfig::masterConfig();
    // The thread that serves the configuration to others is started only when the master's
    // configuration is flagged as coming from a database.
    if (m != nullptr && (m->source_flags & KZ_SOURCE_DATABASE) != 0) {
        config_service_.startConfigConnectionThread();
    }
    dprintfx(D_ALWAYS, "%s: pid %d, stream port %d, datagram port %d.\n", myName(),
             static_cast<int>(::getpid()), netprocessStreamPort(), netprocessDgramPort());
    moveDaemons();
    // The first check of the file systems ran before any daemon did.
    reapplyFsSuspensions();
    Thread::synchronize();
    startScheddHostTimer(true);
    sendDaemonsRunsHere();
    return 0;
}

void Master::handleOpenReturn(int rc) {
    // A listener that cannot open its socket leaves the master unreachable: it ends, and says so in its
    // exit code.
    if (rc < 0) {
        sigShutdown(1);
    }
}

// ---- Signals.

void Master::handleSighup() {
    static const char* fn = "virtual void Master::handleSighup()";
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    // reconfigCmd expects its caller to hold the configuration lock for reading; it gives the lock
    // up, takes it again and returns with it held, so the unlock here matches.
    configLock().lockRead(fn);
    reconfigCmd();
    configLock().unlock(fn);
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    // Stopping and restarting the daemons runs in a thread of its own, so the signal handling does
    // not wait for it. If that thread cannot be started, the master exits instead.
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 0, "recycle");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    // An ordered shutdown passes 0, while failures such as a listener that cannot open its socket
    // pass 1.
    sigShutdown(0);
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown(0);
}

void Master::sigintShutdownRestart(void* arg) {
    auto* m = static_cast<Master*>(arg);
    // The order matters: moveDaemons starts daemons according to the configuration, so the old
    // ones have to be ended first. If a shutdown has begun meanwhile, moveDaemons starts nothing.
    m->terminateAll();
    m->moveDaemons();
}

// ---- The daemon set.

void Master::moveDaemons() {
    static const char* fn = "void Master::moveDaemons()";
    // Filled under the hold but waited on after it is released, so that a daemon slow to end does
    // not keep the hold taken.
    UiList<DaemonProcess> stopped;
    // The value 1 stays when a shutdown is already under way, so neither message below is logged
    // and no second shutdown is asked for.
    int result = 1;
    {
        MasterShutdown::Hold hold(shutdown_, fn);
        if (!hold.shuttingDown()) {
            SimpleVector<int> runs(0, 5);
            DaemonTable::runnableDaemons(runs);
            // A manager runs where its election made this host active (an alternate that took over too).
            for (ManagerElection& e : elections_) {
                if (e.state() == ManagerElection::ACTIVE) {
                    // An election can only add a manager to the set; entries already made by
                    // runnableDaemons are not cleared here.
                    runs[e.kind().slot] = 1;
                }
            }
            result = daemons_.startStopReconfig(runs, stopped);
        }
    }
    DaemonTable::waitAndRelease(stopped, fn);
    if (result < 0) {
        dprintfx(D_ALWAYS, "Keldane will be terminated.\n");
        sigShutdown(1);
    } else if (result == 0) {
        dprintfx(D_ALWAYS, "Keldane will be not be terminated.\n");
    }
}

void Master::reconfigCmd() {
    static const char* fn = "void Master::reconfigCmd()";
    ++reconfig_count;
    // An active alternate steps back before the rebuild; the new configuration elects again.
    for (ManagerElection& e : elections_) {
        e.beforeReconfiguration();
    }
    senders_.savelogReconfigured();
    // The read lock is released before the write lock is requested, as a thread waiting to write
    // while it still holds a read lock could block itself. Other threads may get in between, and
    // the stanzas can change, so keep no stanza pointer across this step.
    configLock().unlock(fn);
    configLock().lockWrite(fn);
    rereadConfiguration();
    // The parameters are derived again before the write lock is released, so readers do not meet
    // new stanzas with old parameters.
    init_params();
    configLock().unlock(fn);
    configLock().lockRead(fn);
    // Daemons are moved under the read lock, after the rebuild, so that the set is chosen from the
    // new configuration. The report to the central manager follows for the same reason.
    moveDaemons();
    startScheddHostTimer(false);
    sendDaemonsRunsHere();
}

void Master::terminateAll() {
    // Daemons are ended before user processes. Both handle only what is running now; starting
    // again is left to the caller, as in sigintShutdownRestart.
    daemons_.terminateDaemons();
    user_processes_.terminateAll("void Master::terminateUserProcesses()");
}

// ---- Mail.

void Master::mail_to_admin(const char* subject, const char* body, int lines) {
    admin_mail::mail_to_admin(subject, body, lines, Master_log);
}

void Master::obituary(int status, const string& name, const string& program, const string& log_file) {
    admin_mail::obituary(status, name, program, log_file, Lines, PublishObituaries != 0, hostName());
}

void Master::mailExceededRestarts(const string& name) {
    admin_mail::mail_exceeded_restarts_per_hour(hostName(), RestartsPerHour, name);
}

void Master::daemonFailed(const string& name, int rc) {
    // Any code other than SPAWN_FAILED is logged as too many deaths. In both cases the whole
    // master shuts down with code 1, not just the one daemon.
    dprintfx(D_ALWAYS, "%s: %s %s; the master shuts down.\n", myName(), name.data(),
             rc == DaemonProcess::SPAWN_FAILED ? "cannot be started" : "died too often");
    sigShutdown(1);
}

void Master::threadStartFailed(const string&, int) {
    // Ends the process directly instead of through sigShutdown, so the daemons are not taken down
    // in order first.
    exit(1);
}

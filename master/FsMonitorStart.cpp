// The master's part of the file-system monitor: the settings of the configuration in force, the monitor
// built from them, and the previous one taken down.
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/thread/Thread.h"
#include "master/Master.h"

void Master::start_fs_monitor() {
    static const char* fn = "void Master::start_fs_monitor()";
    const KzStanza* c = KzConfig::this_cluster;
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    FsMonitorSettings s;
    if (fs_monitor_timer != nullptr) {
        s.suspended = fs_monitor_timer->suspendedFileSystems();
        // Taking it down waits for a check in progress, which may wait on this thread's locks.
        Thread::start(Thread::default_attrs, static_cast<void (*)(void*)>(&FileSystemIntervalTimer::destroy),
                      fs_monitor_timer, 0, "FileSystemIntervalTimer::destroy");
        fs_monitor_timer = nullptr;
    }
    const KzStanza* v = KzConfig::local_values();
    if (v == nullptr) {
        v = c;
    }
    s.minutes = v->get_int(KW_FS_INTERVAL);
    const KzKw size_keywords[] = {KW_FS_NOTIFY, KW_FS_SUSPEND, KW_FS_TERMINATE};
    const KzKw inode_keywords[] = {KW_INODE_NOTIFY, KW_INODE_SUSPEND, KW_INODE_TERMINATE};
    for (int level = 0; level < FsMonitorSettings::LEVELS; ++level) {
        v->get_limit(size_keywords[level], s.size_marks[level][0], s.size_marks[level][1]);
        v->get_limit(inode_keywords[level], s.inode_marks[level][0], s.inode_marks[level][1]);
    }
    const bool schedd = v->get_int(KW_SCHEDD_RUNS_HERE) != 0;
    const bool startd = v->get_int(KW_STARTD_RUNS_HERE) != 0;
    const int accounting = KzConfig::accountingFlags();
    s.dirs[FsMonitorSettings::LOG] = v->get_string(KW_LOG);
    if (senders_.savelogsSwitch() == 1) {
        s.dirs[FsMonitorSettings::SAVELOGS] = v->get_string(KW_SAVELOGS);
    }
    if (schedd) {
        s.dirs[FsMonitorSettings::SPOOL] = v->get_string(KW_SPOOL);
    }
    if (startd) {
        s.dirs[FsMonitorSettings::EXECUTE] = v->get_string(KW_EXECUTE);
    }
    // The job manager writes the history files: their directories are watched where it runs.
    if (schedd && (accounting & 0x1) != 0) {
        s.dirs[FsMonitorSettings::HISTORY] = history_directory(v->get_string(KW_HISTORY));
    }
    if (schedd && (accounting & 0x8) != 0) {
        s.dirs[FsMonitorSettings::RESERVATION_HISTORY] =
            history_directory(v->get_string(KW_RESERVATION_HISTORY));
    }
    fs_monitor_timer = build_fs_monitor(s, this);
}

void Master::reapplyFsSuspensions() {
    if (fs_monitor_timer != nullptr) {
        fs_monitor_timer->reapplySuspensions();
    }
}

void Master::terminateMaster() {
    if (starting_) {
        dprintfx(D_ALWAYS,
                 "%s: A file system is below its Terminate threshhold at the start. Keldane will be "
                 "terminated.\n",
                 myName());
    }
    sigShutdown(starting_ ? 1 : 0);
}

// The master's watch over the file systems of its node's working directories (log, save-logs, spool,
// execute and the directories of the two history files).
//
// Each file system gets one FileSystemSizeMonitor (free bytes: f_bsize x f_bfree) and one
// FileSystemInodeMonitor (free inodes: f_ffree), however many of the directories it holds; a file system is
// known by its statfs id. Every monitor carries three thresholds, each a low and a high mark with
// hysteresis: falling below a low mark fires its low action once, and only a rise above the high mark
// fires the high action and arms the low one again. TerminateThreshhold shuts the master down,
// SuspendThreshhold drains the daemons and switches logging and accounting off (and back on),
// NotifyThreshhold mails the administrators. The suspend threshold's flags say which directories share the
// file system, and so what it suspends.
//
// A FileSystemIntervalTimer holds the monitors of one configuration; it checks them once when it is made
// (on the configuring thread) and then every interval. Master::start_fs_monitor builds it anew at every
// configuration and hands the previous one to a thread that stops and deletes it. The timer owns its
// monitors, and a monitor its thresholds.
//
// The actions reach the master through FsMonitorHost, so that the monitors can run against a recording
// host in the unit tests.
#pragma once

#include <sys/statfs.h>

#include <atomic>
#include <utility>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "kzrapi/lib/UiList.h"
#include "kzrapi/lib/Vector.h"

// Two file-system ids are equal when both words are.
bool operator==(const __fsid_t& a, const __fsid_t& b);

// What the thresholds' actions ask of the master.
class FsMonitorHost {
public:
    virtual ~FsMonitorHost() = default;
    virtual void sendDrainCommand(int target) = 0;
    virtual void sendResumeCommand(int target) = 0;
    // Answers whether the master's own log was printing before the call.
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    virtual void mail_to_admin(const char* subject, const char* body, int lines) = 0;
    // Begins the master's shutdown as the shutdown signal does.
    virtual void terminateMaster() = 0;
};

// The status of the file system that holds path (statfs); 0, or -1 with errno set. Every reading of the
// monitors goes through it.
int fs_monitor_statfs(const char* path, struct statfs* out);

class Threshhold {
public:
    Threshhold(const string& name, const string& unit, long long low, long long high);
    virtual ~Threshhold() = default;
    Threshhold(const Threshhold&) = delete;
    Threshhold& operator=(const Threshhold&) = delete;

    // The directory kinds whose file system this threshold watches; only the suspend threshold keeps them.
    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(string&) {}
    virtual void highAction(string&) {}

    // The hysteresis: a fall from at or above the low mark to below it runs lowAction once (state 0); a
    // rise from at or below the high mark to above it runs highAction (state 1). Equal readings fire
    // nothing.
    void check(long long reading, string& description);
    // Mails the administrators through the master, when there is one.
    void tellAdministrator(string& subject, string& body);

    string name;
    string unit;
    long long current = 0;
    long long low;
    long long high;
    FsMonitorHost* master = nullptr;
    long long previous;
    // Read by the configuring thread while the previous timer may still check (carried suspensions).
    std::atomic<int> state{1};
    // A suspension of the previous configuration goes on under this one (set before the first check):
    // at the first check a reading still below the low mark fires the low action again; any other keeps
    // state 0, so that a reading above the high mark fires the high action (at once when it is already
    // above).
    void carrySuspension() { carried_ = true; }

protected:
    bool carried_ = false;
    // The three marks and the reading as texts of the unit.
    string lowText() const;
    string highText() const;
    string currentText() const;
    // The part every action's body begins with.
    string reading(const string& description, const char* what, const string& mark) const;
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& description) override;
    void highAction(string& description) override;
};

class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void setLogs(int on) override { logs = on & 1; }
    void setSavelogs(int on) override { savelogs = on & 1; }
    void setSchedd(int on) override { schedd = on & 1; }
    void setStartd(int on) override { startd = on & 1; }
    void setHistory(int on) override { history = on & 1; }
    void setReservationHistory(int on) override { reservation_history = on & 1; }
    void lowAction(string& description) override;
    void highAction(string& description) override;
    // Sends the suspension in force again to the daemons (they were started after it began).
    void reapply();

    unsigned logs : 1 = 0;
    unsigned savelogs : 1 = 0;
    unsigned schedd : 1 = 0;
    unsigned startd : 1 = 0;
    unsigned history : 1 = 0;
    unsigned reservation_history : 1 = 0;

private:
    // The drains or resumes (on), their lines added to body.
    void apply(int on, string* body);
    // The four switches (logs, save-logs, accounting, reservation accounting), after the lines are logged:
    // the log may be the first to go off.
    void switches(int on);
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& description) override;
};

class FileSystemMonitor {
public:
    explicit FileSystemMonitor(const string& dir);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    virtual void check() = 0;

    // Adds a directory of the same file system (once each).
    void addDir(const string& dir);
    // Reads the status of the first directory again; true when it could be read (or there is none).
    bool refresh();
    // Appends a threshold; the monitor owns it.
    void addThreshhold(Threshhold* t);
    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);

    const __fsid_t& fsid() const { return status.f_fsid; }

    Vector<string> directories;
    UiList<Threshhold> thresholds;
    string description;
    struct statfs status {};

protected:
    // One check: refresh, the description, the reading (taken by the subclass) through every threshold.
    void checkWith(const char* fn, const char* format, long long (*reading)(const struct statfs&),
                   const char* unit);
};

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    // The monitor of the file system that holds dir: found in list (dir added to it) or made and appended;
    // null when the status of dir cannot be read.
    static FileSystemSizeMonitor* create(const string& dir, UiList<FileSystemMonitor>& list);
    // A monitor for dir outside any list.
    static FileSystemSizeMonitor* create(const string& dir);
    static long long reading(const struct statfs& s);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    // As the size monitor's; a ReiserFS file system (no inode limit) gets none.
    static FileSystemInodeMonitor* create(const string& dir, UiList<FileSystemMonitor>& list);
    static FileSystemInodeMonitor* create(const string& dir);
    static long long reading(const struct statfs& s);
};

class FileSystemIntervalTimer : public IntervalTimer {
public:
    // Takes the monitors of list over (the list is emptied), checks them once at once, then every
    // minutes.
    FileSystemIntervalTimer(UiList<FileSystemMonitor>& list, int minutes);
    ~FileSystemIntervalTimer() override;

    void IntervalAction() override { work(); }
    // Checks every monitor in order, without the global control lock.
    void work();
    // Stops the timer, waits for a check in progress, and deletes the timer with its monitors.
    void destroy();
    static void destroy(void* timer);
    // The suspensions in force, sent again to the daemons.
    void reapplySuspensions();
    // The file systems (their ids, and whether of the inode monitor) whose suspend threshold is below its
    // mark now.
    std::vector<std::pair<__fsid_t, bool>> suspendedFileSystems() const;

    int interval_ms;
    FileSystemMonitor** monitors = nullptr;
    int count = 0;
};

// What one configuration asks of the monitor: the interval in minutes, the low and high marks of each
// level (notify, suspend, terminate) for free bytes and free inodes, and the directory of each kind (log,
// save-logs, spool, execute, history, reservation history; empty: not monitored).
struct FsMonitorSettings {
    enum Level { NOTIFY, SUSPEND, TERMINATE, LEVELS };
    enum Kind { LOG, SAVELOGS, SPOOL, EXECUTE, HISTORY, RESERVATION_HISTORY, KINDS };
    int minutes = 0;
    long long size_marks[LEVELS][2] = {};
    long long inode_marks[LEVELS][2] = {};
    string dirs[KINDS];
    // The suspensions of the previous configuration (FileSystemIntervalTimer::suspendedFileSystems): the
    // new suspend thresholds of those file systems carry them on.
    std::vector<std::pair<__fsid_t, bool>> suspended;
};

// The directory of a history file: its path up to and including the last "/", or "." without one.
string history_directory(const string& path);

// Builds the monitors of the settings (one size and one inode monitor per file system, with their
// thresholds and flags) and the timer over them, which checks them once at once; null when the interval is
// below 1.
FileSystemIntervalTimer* build_fs_monitor(const FsMonitorSettings& settings, FsMonitorHost* host);

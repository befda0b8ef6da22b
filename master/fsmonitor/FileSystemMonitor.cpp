/*
 * Watches free space and free inodes of the file systems that hold the configured directories, and
 * mails, suspends, resumes or terminates when a reading crosses a mark. build_fs_monitor makes one
 * monitor per file system and kind of reading, gives each new one three thresholds, and hands them
 * to a timer that owns them and checks them at once, then on its interval. A check reads the file
 * system once and passes the number to the monitor's thresholds, whose state (0 after a low
 * crossing, 1 after a recovery) keeps actions from repeating. Suspensions survive a rebuild
 * through suspendedFileSystems() and the settings of the next build.
 */
#include "master/fsmonitor/FileSystemMonitor.h"

#include <cerrno>
#include <cstring>

#include "kzrapi/base/ScaledNumber.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/thread/Thread.h"

namespace {

// The f_type value by which find_or_make leaves a file system out of inode monitoring; its size is
// still monitored.
constexpr long kReiserMagic = 0x52654973;

// The two words of a file-system id.
unsigned int word(const __fsid_t& id, int i) {
    // The words are signed ints, while the %x of the trace lines takes an unsigned argument.
    return static_cast<unsigned int>(id.__val[i]);
}

}  // namespace

// __fsid_t is a plain C struct without a comparison of its own. Sharing one monitor between
// directories and carrying suspensions over a rebuild both rest on this match of the two words.
bool operator==(const __fsid_t& a, const __fsid_t& b) {
    return a.__val[0] == b.__val[0] && a.__val[1] == b.__val[1];
}

// Returns what statfs returns: 0, or -1 with the reason in errno, which a caller has to save
// before it logs.
int fs_monitor_statfs(const char* path, struct statfs* out) {
    return ::statfs(path, out);
}

// ---- Thresholds.

Threshhold::Threshhold(const string& name_, const string& unit_, long long low_, long long high_)
    : name(name_), unit(unit_), low(low_), high(high_), previous(low_ + 1) {}

// The gap between the two marks keeps a reading that hovers around one of them from acting again
// and again. With low 100, high 200 and state 1, the readings 150, 90, 120, 90, 210 give nothing,
// lowAction (state 0), nothing, nothing, highAction (state 1). Both comparisons are strict:
// exactly 100 is not low, and exactly 200 is not recovered.
void Threshhold::check(long long reading, string& description) {
    // Set before an action runs, because the message takes its number from here through
    // currentText().
    current = reading;
    // A carried suspension counts for one check. At low or above, state becomes 0 without
    // lowAction, so nothing is announced again, and previous = high lets the recovery test below
    // fire in this same check. With marks 100 and 200, a reading of 150 stays suspended silently
    // and 250 resumes at once. Below low the state is left alone, and from state 1 the ordinary
    // crossing runs the whole lowAction again.
    if (carried_) {
        carried_ = false;
        if (reading >= low) {
            state = 0;
            previous = high;
        }
    }
    if (state == 1) {
        // previous starts at low + 1, so a file system already short of space at its very first
        // check counts as a crossing.
        if (previous >= low && reading < low) {
            lowAction(description);
            state = 0;
        }
    } else if (previous <= high && reading > high) {
        highAction(description);
        state = 1;
    }
    previous = reading;
}

// Without a master no mail goes out; the actions still log their message.
void Threshhold::tellAdministrator(string& subject, string& body) {
    if (master != nullptr) {
        master->mail_to_admin(subject.data(), body.data(), 0);
    }
}

// The unit is the one set_up gave the threshold: "B" for sizes, none for inodes.
string Threshhold::lowText() const {
    return ScaledNumber(low, unit.data()).text();
}

string Threshhold::highText() const {
    return ScaledNumber(high, unit.data()).text();
}

string Threshhold::currentText() const {
    return ScaledNumber(current, unit.data()).text();
}

// Gives the description, then name, event and mark on one line, then the current reading on the
// last. The text in what has to bring its own spaces at both ends.
string Threshhold::reading(const string& description, const char* what, const string& mark) const {
    return description + "\n" + name + what + mark + "\nit is currently at " + currentText();
}

// A Notify threshold only logs and mails; it changes nothing on the master.
void NotifyThreshhold::lowAction(string& description) {
    string subject = name + " Low";
    string body =
        reading(description, " has fallen below the specified lower Notify threshhold of ", lowText());
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
}

void NotifyThreshhold::highAction(string& description) {
    string subject = "Filesystem Space recovered";
    string body = reading(
        description, " has recovered and is now above specified upper Notify threshhold of ", highText());
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
}

// The first half of a suspension (on = 0) or resumption (on = 1): adds one line to body for each
// flag set and sends the daemon commands. The flags left to switches() get only their line of text
// here.
void SuspendThreshhold::apply(int on, string* body) {
    static const char* const kStop[] = {
        "\nKeldane logs are being stopped", "\nKeldane savelogs are being stopped",
        "\nSchedd is being drained",        "\nStartd is being drained",
        "\nAccounting is being turned off", "\nReservation accounting is being turned off"};
    static const char* const kResume[] = {
        "\nKeldane logs are being resumed", "\nKeldane savelogs are being resumed",
        "\nSchedd is being resumed",        "\nStartd is being resumed",
        "\nAccounting is being turned on",  "\nReservation accounting is being turned on"};
    // The order has to match kStop and kResume, and the positions of schedd (2) and startd (3) are
    // used as numbers below.
    const bool flags[] = {logs != 0,   savelogs != 0, schedd != 0,
                          startd != 0, history != 0,  reservation_history != 0};
    for (int i = 0; i < 6; ++i) {
        if (!flags[i]) {
            continue;
        }
        // reapply() passes null, as it sends no message.
        if (body != nullptr) {
            *body += on ? kResume[i] : kStop[i];
        }
        // Only schedd and startd are reached by a command: position 2 goes to target 1, position 3
        // to target 4.
        if (master != nullptr && (i == 2 || i == 3)) {
            const int target = i == 2 ? 1 : 4;
            if (on) {
                master->sendResumeCommand(target);
            } else {
                master->sendDrainCommand(target);
            }
        }
    }
}

// The second half: the flags that are settings of the master itself. It is separate from apply()
// so that lowAction can log and mail between the two.
void SuspendThreshhold::switches(int on) {
    if (master == nullptr) {
        return;
    }
    if (logs) {
        master->enableLogs(on);
    }
    if (savelogs) {
        master->enableSavelogs(on);
    }
    if (history) {
        master->enableAccounting(on);
    }
    if (reservation_history) {
        master->enableReservationAccounting(on);
    }
}

void SuspendThreshhold::lowAction(string& description) {
    string subject = "Keldane suspended";
    string body =
        reading(description, " has fallen below the specified lower Suspend threshhold of ", lowText());
    // Comes before the logging and the mail because it completes the body they send.
    apply(0, &body);
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
    // Comes last: with the logs flag set this turns logging off, and the message above has to be
    // written before that.
    switches(0);
}

void SuspendThreshhold::highAction(string& description) {
    string subject = "Keldane resumed";
    string body = reading(description, " has risen above the upper Suspend threshhold of ", highText());
    apply(1, &body);
    dprintfx(D_ALWAYS, "%s\n", body.data());
    tellAdministrator(subject, body);
    switches(1);
}

// For daemons started while the file system is still short: they missed the commands sent at the
// crossing. Repeats the commands and switches of a suspension without mail, and does nothing
// unless state is 0.
void SuspendThreshhold::reapply() {
    if (state != 0 || master == nullptr) {
        return;
    }
    dprintfx(D_ALWAYS, "%s: %s is below its Suspend threshhold: the daemons started now are suspended too.\n",
             __PRETTY_FUNCTION__, name.data());
    apply(0, nullptr);
    switches(0);
}

// The message is logged and mailed before the master is told to terminate, since nothing after
// that call can be counted on.
void TerminateThreshhold::lowAction(string& description) {
    string subject = "Keldane terminated";
    string body =
        "Keldane is being terminated because " +
        reading(description, " has fallen below the specified lower Terminate threshhold of ", lowText());
    if (master != nullptr) {
        // The line reaches the master's log even while logging is suspended.
        int was = master->enableLogs(1);
        dprintfx(D_ALWAYS, "%s\n", body.data());
        // enableLogs() returned the former setting; putting it back keeps a suspension of the logs
        // in force.
        master->enableLogs(was);
    } else {
        dprintfx(D_ALWAYS, "%s\n", body.data());
    }
    tellAdministrator(subject, body);
    if (master != nullptr) {
        master->terminateMaster();
    }
}

// ---- Monitors.

FileSystemMonitor::FileSystemMonitor(const string& dir) {
    directories.insert(dir);
    // Read at once so that find_or_make can match the monitor by its file-system id before the
    // first check.
    fs_monitor_statfs(dir.data(), &status);
}

// The monitor owns its thresholds; delete_first() empties the list as they are deleted.
FileSystemMonitor::~FileSystemMonitor() {
    while (Threshhold* t = thresholds.delete_first()) {
        delete t;
    }
}

// A directory already listed is ignored, so adding it twice, as set_up does for a monitor it
// finds, does no harm.
void FileSystemMonitor::addDir(const string& dir) {
    for (int i = 0; i < directories.size(); ++i) {
        if (directories[i] == dir) {
            return;
        }
    }
    directories.insert(dir);
}

// Asks about the first directory only, because all directories of a monitor lie on one file
// system. With no directory it reports success and leaves the status as it was.
bool FileSystemMonitor::refresh() {
    if (directories.size() == 0) {
        return true;
    }
    return fs_monitor_statfs(directories[0].data(), &status) == 0;
}

// Takes ownership of t. Thresholds are checked in the order they were added.
void FileSystemMonitor::addThreshhold(Threshhold* t) {
    thresholds.insert_last(t);
}

// call is pasted after t->, so it has to be a member call such as setLogs(on). The null cursor
// starts the walk at the head of the list.
#define FOR_EACH_THRESHHOLD(call)                       \
    do {                                                \
        UiLink<Threshhold>* cursor = nullptr;           \
        while (Threshhold* t = thresholds.next(cursor)) \
            t->call;                                    \
    } while (0)

// This setter and those below reach only the thresholds already in the list, so thresholds have to
// be added before the flags are set.
void FileSystemMonitor::setLogs(int on) {
    FOR_EACH_THRESHHOLD(setLogs(on));
}
void FileSystemMonitor::setSavelogs(int on) {
    FOR_EACH_THRESHHOLD(setSavelogs(on));
}
void FileSystemMonitor::setSchedd(int on) {
    FOR_EACH_THRESHHOLD(setSchedd(on));
}
void FileSystemMonitor::setStartd(int on) {
    FOR_EACH_THRESHHOLD(setStartd(on));
}
void FileSystemMonitor::setHistory(int on) {
    FOR_EACH_THRESHHOLD(setHistory(on));
}
void FileSystemMonitor::setReservationHistory(int on) {
    FOR_EACH_THRESHHOLD(setReservationHistory(on));
}

#undef FOR_EACH_THRESHHOLD

// The check both kinds share; they differ in value, which picks the number out of the status, and
// in unit. format has to take exactly three strings: fn, the description and the reading. If
// statfs fails, the thresholds are not called, so an old or partial status cannot cause a
// crossing.
void FileSystemMonitor::checkWith(const char* fn, const char* format,
                                  long long (*value)(const struct statfs&), const char* unit) {
    if (!refresh()) {
        // Saved first, because the logging call may change errno.
        int err = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 fn, directories.size() > 0 ? directories[0].data() : "", std::strerror(err));
        return;
    }
    // Built once, on the first successful check, and kept for later messages. A directory added
    // after that would be monitored but not named.
    if (description.empty()) {
        description = kz_format("Filesystem ID = %x %x\nDirectory(ies) =", word(fsid(), 0), word(fsid(), 1));
        for (int i = 0; i < directories.size(); ++i) {
            description += i == 0 ? "" : ", ";
            description += directories[i];
        }
    }
    const long long reading = value(status);
    dprintfx(D_SCHEDULER, format, fn, description.data(), ScaledNumber(reading, unit).text().data());
    UiLink<Threshhold>* cursor = nullptr;
    while (Threshhold* t = thresholds.next(cursor)) {
        t->check(reading, description);
    }
}

// Free bytes are block size times free blocks. Both are widened before the multiplication: 4096
// times 2,000,000 is 8,192,000,000, more than 32 bits can hold.
long long FileSystemSizeMonitor::reading(const struct statfs& s) {
    return static_cast<long long>(s.f_bsize) * static_cast<long long>(s.f_bfree);
}

long long FileSystemInodeMonitor::reading(const struct statfs& s) {
    return static_cast<long long>(s.f_ffree);
}

void FileSystemSizeMonitor::check() {
    checkWith("virtual void FileSystemSizeMonitor::check()", "%s: FileSystemMonitor for %s is %s bytes\n",
              &FileSystemSizeMonitor::reading, "B");
}

void FileSystemInodeMonitor::check() {
    checkWith("virtual void FileSystemInodeMonitor::check()", "%s: FileSystemMonitor for %s is %s\n",
              &FileSystemInodeMonitor::reading, "");
}

namespace {

// The steps both monitor kinds share: the status of dir, the Reiser rule of the inode kind, the id traced,
// then the monitor of that id in list or a new one appended.
template <class Monitor>
Monitor* find_or_make(const string& dir, UiList<FileSystemMonitor>* list, bool inode, const char* fn,
                      const char* kind) {
    // A status of its own, read before the search, since the id of dir is what the list is
    // searched for.
    struct statfs s {};
    if (fs_monitor_statfs(dir.data(), &s) != 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn,
                 list != nullptr ? kind : "FileSystemMonitor", dir.data(), std::strerror(err));
        return nullptr;
    }
    // Such a file system sets no limit on inodes, so a low mark would mean nothing there.
    if (inode && s.f_type == kReiserMagic) {
        dprintfx(
            D_ALWAYS,
            "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not "
            "limit the number of inodes.\n",
            dir.data());
        return nullptr;
    }
    if (inode) {
        dprintfx(D_SCHEDULER, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.data(),
                 word(s.f_fsid, 0), word(s.f_fsid, 1), static_cast<unsigned int>(s.f_type));
    } else {
        dprintfx(D_SCHEDULER, "%s: FileSystem id for %s is %x-%x\n", fn, dir.data(), word(s.f_fsid, 0),
                 word(s.f_fsid, 1));
    }
    // Without a list there is nothing to share: the caller gets a new monitor and owns it.
    if (list == nullptr) {
        return new Monitor(dir);
    }
    UiLink<FileSystemMonitor>* cursor = nullptr;
    while (FileSystemMonitor* m = list->next(cursor)) {
        // The cast passes over monitors of the other kind, which may have the same file-system id.
        auto* same = dynamic_cast<Monitor*>(m);
        if (same != nullptr && same->fsid() == s.f_fsid) {
            same->addDir(dir);
            return same;
        }
    }
    dprintfx(D_SCHEDULER, "%s: creating new %s\n", fn, kind);
    auto* made = new Monitor(dir);
    list->insert_last(made);
    return made;
}

}  // namespace

// Returns a monitor that belongs to list, either found or new, or null when dir cannot be read.
FileSystemSizeMonitor* FileSystemSizeMonitor::create(const string& dir, UiList<FileSystemMonitor>& list) {
    return find_or_make<FileSystemSizeMonitor>(
        dir, &list, false,
        "static FileSystemSizeMonitor* FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&)",
        "FileSystemSizeMonitor");
}

FileSystemSizeMonitor* FileSystemSizeMonitor::create(const string& dir) {
    return find_or_make<FileSystemSizeMonitor>(
        dir, nullptr, false, "static FileSystemSizeMonitor* FileSystemSizeMonitor::create(string&)",
        "FileSystemSizeMonitor");
}

// As for sizes, but also null on a file system without an inode limit.
FileSystemInodeMonitor* FileSystemInodeMonitor::create(const string& dir, UiList<FileSystemMonitor>& list) {
    return find_or_make<FileSystemInodeMonitor>(
        dir, &list, true,
        "static FileSystemInodeMonitor* FileSystemInodeMonitor::create(string&, UiList<FileSystemMonitor>&)",
        "FileSystemInodeMonitor");
}

FileSystemInodeMonitor* FileSystemInodeMonitor::create(const string& dir) {
    return find_or_make<FileSystemInodeMonitor>(
        dir, nullptr, true, "static FileSystemInodeMonitor* FileSystemInodeMonitor::create(string&)",
        "FileSystemInodeMonitor");
}

// ---- The timer.

FileSystemIntervalTimer::FileSystemIntervalTimer(UiList<FileSystemMonitor>& list, int minutes)
    : IntervalTimer(0, "FileSystemIntervalTimer"), interval_ms(minutes * 60000) {
    // The list is walked once for its length, as the array has to be allocated before the monitors
    // are moved.
    int n = 0;
    UiLink<FileSystemMonitor>* cursor = nullptr;
    while (list.next(cursor) != nullptr) {
        ++n;
    }
    monitors = new FileSystemMonitor*[n > 0 ? n : 1];
    // Taking each monitor off the list passes its ownership to the timer and leaves the caller's
    // list empty.
    while (FileSystemMonitor* m = list.delete_first()) {
        monitors[count++] = m;
    }
    // The first check runs here, in the constructing thread and before the interval is set, so a
    // shortage is acted on without waiting a whole interval.
    work();
    update_interval(interval_ms);
}

// The timer is stopped before the monitors go, so that no tick uses one already deleted.
FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    stop();
    for (int i = 0; i < count; ++i) {
        delete monitors[i];
    }
    delete[] monitors;
}

void FileSystemIntervalTimer::work() {
    // The checks may wait on mail and on the senders' lock: the global control is given up meanwhile.
    const bool held = Thread::holdsControl();
    if (held) {
        Thread::loseControl();
    }
    for (int i = 0; i < count; ++i) {
        monitors[i]->check();
    }
    // Taken back only if it was held on entry, so the caller finds the control as it left it.
    if (held) {
        Thread::gainControl();
    }
}

// Covers size and inode monitors alike; thresholds that are not suspended return at once.
void FileSystemIntervalTimer::reapplySuspensions() {
    for (int i = 0; i < count; ++i) {
        UiLink<Threshhold>* cursor = nullptr;
        while (Threshhold* t = monitors[i]->thresholds.next(cursor)) {
            if (auto* s = dynamic_cast<SuspendThreshhold*>(t)) {
                s->reapply();
            }
        }
    }
}

// Lists each suspension as the file-system id and whether it concerns inodes (true) or size
// (false). This is the form build_fs_monitor expects in its suspended setting, so it has to be
// taken before this timer is destroyed.
std::vector<std::pair<__fsid_t, bool>> FileSystemIntervalTimer::suspendedFileSystems() const {
    std::vector<std::pair<__fsid_t, bool>> out;
    for (int i = 0; i < count; ++i) {
        UiLink<Threshhold>* cursor = nullptr;
        while (Threshhold* t = monitors[i]->thresholds.next(cursor)) {
            if (dynamic_cast<SuspendThreshhold*>(t) != nullptr && t->state == 0) {
                out.emplace_back(monitors[i]->fsid(),
                                 dynamic_cast<FileSystemInodeMonitor*>(monitors[i]) != nullptr);
            }
        }
    }
    return out;
}

// The order matters: no new tick is scheduled, a running one is waited for, and only then is the
// object deleted. The caller must not use the pointer afterwards.
void FileSystemIntervalTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

// The same for callers that hold the timer as a void pointer, which must point to a
// FileSystemIntervalTimer.
void FileSystemIntervalTimer::destroy(void* timer) {
    static_cast<FileSystemIntervalTimer*>(timer)->destroy();
}

// ---- Building.

string history_directory(const string& path) {
    const char* s = path.data();
    const char* slash = std::strrchr(s, '/');
    // A bare file name lies in the current directory.
    if (slash == nullptr) {
        return string(".");
    }
    // The slash is kept: "/a/history" gives "/a/", and "/history" gives "/" rather than an empty
    // string.
    return string(s, static_cast<int>(slash - s + 1));
}

namespace {

// The texts of one kind of directory and the setter that marks a monitor's thresholds as guarding
// it. A null skip means that an empty directory is passed over without a line.
struct KindWords {
    const char* directory;
    const char* files;
    const char* skip;
    void (FileSystemMonitor::*flag)(int);
};

// Indexed by the same number as the dirs setting, so the two orders have to agree.
const KindWords kKinds[FsMonitorSettings::KINDS] = {
    {"log directory", "log files", nullptr, &FileSystemMonitor::setLogs},
    {"savelogs directory", "savelog files", "savelogs is empty -- will not monitor\n",
     &FileSystemMonitor::setSavelogs},
    {"spool directory", "spool", "Schedd not running here -- will not monitor spool\n",
     &FileSystemMonitor::setSchedd},
    {"execute directory", "executable files",
     "Startd not running here -- will not monitor execute directory\n", &FileSystemMonitor::setStartd},
    {"history directory", "history directory",
     "Accounting not enabled here -- will not monitor history file\n", &FileSystemMonitor::setHistory},
    {"reservation history directory", "reservation history directory",
     "Reservation accounting not enabled here -- will not monitor reservation history file\n",
     &FileSystemMonitor::setReservationHistory},
};

// Directories on one file system share a monitor and its thresholds, and each adds its own flag.
// With logs and spool on the same file system, one crossing of the Suspend mark stops the logs and
// drains the schedd.
template <class Monitor>
void set_up(const string& dir, const KindWords& k, UiList<FileSystemMonitor>& list,
            const long long (&marks)[FsMonitorSettings::LEVELS][2], const char* name, const char* unit,
            const char* object, FsMonitorHost* host) {
    // create() does not tell whether it found or made the monitor, so the list is counted before
    // and after.
    int before = 0;
    UiLink<FileSystemMonitor>* cursor = nullptr;
    while (list.next(cursor) != nullptr) {
        ++before;
    }
    Monitor* m = Monitor::create(dir, list);
    if (m == nullptr) {
        return;
    }
    int after = 0;
    cursor = nullptr;
    while (list.next(cursor) != nullptr) {
        ++after;
    }
    if (after > before) {
        using L = FsMonitorSettings;
        // In each pair of marks, 0 is low and 1 is high. This order is also the order of the
        // checks: a reading below all three low marks terminates first.
        Threshhold* made[] = {
            new TerminateThreshhold(name, unit, marks[L::TERMINATE][0], marks[L::TERMINATE][1]),
            new SuspendThreshhold(name, unit, marks[L::SUSPEND][0], marks[L::SUSPEND][1]),
            new NotifyThreshhold(name, unit, marks[L::NOTIFY][0], marks[L::NOTIFY][1])};
        for (Threshhold* t : made) {
            t->master = host;
            m->addThreshhold(t);
        }
        (m->*k.flag)(1);
        dprintfx(D_ALWAYS, "Create %s object for %s\n", object, k.files);
    } else {
        m->addDir(dir);
        (m->*k.flag)(1);
        dprintfx(D_ALWAYS, "Found existing %s object for %s\n", object, k.files);
    }
}

}  // namespace

// Returns a running timer, which the caller ends with destroy(), or null when the interval is
// below one minute.
FileSystemIntervalTimer* build_fs_monitor(const FsMonitorSettings& s, FsMonitorHost* host) {
    static const char* fn = "void Master::start_fs_monitor()";
    if (s.minutes < 1) {
        dprintfx(D_SCHEDULER, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 fn, s.minutes);
        return nullptr;
    }
    using L = FsMonitorSettings;
    // The strings these return are temporaries that live until the logging call ends, so their
    // data() pointers are valid as its arguments.
    auto size = [&](int level, int i) { return ScaledNumber(s.size_marks[level][i], "B").text(); };
    auto inode = [&](int level, int i) { return ScaledNumber(s.inode_marks[level][i], "").text(); };
    dprintfx(
        D_SCHEDULER,
        "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\t"
        "Filesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes "
        "to %s bytes \n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s "
        "bytes to %s bytes \n\tInode Size Terminate range = %s bytes to %s bytes \n",
        fn, s.minutes, s.minutes == 1 ? "" : "s", size(L::NOTIFY, 0).data(), size(L::NOTIFY, 1).data(),
        size(L::SUSPEND, 0).data(), size(L::SUSPEND, 1).data(), size(L::TERMINATE, 0).data(),
        size(L::TERMINATE, 1).data(), inode(L::NOTIFY, 0).data(), inode(L::NOTIFY, 1).data(),
        inode(L::SUSPEND, 0).data(), inode(L::SUSPEND, 1).data(), inode(L::TERMINATE, 0).data(),
        inode(L::TERMINATE, 1).data());
    // One list per kind, so set_up counts only monitors of the kind it is making.
    UiList<FileSystemMonitor> sizes;
    UiList<FileSystemMonitor> inodes;
    for (int kind = 0; kind < L::KINDS; ++kind) {
        const KindWords& k = kKinds[kind];
        const string& dir = s.dirs[kind];
        if (dir.empty()) {
            if (k.skip != nullptr) {
                dprintfx(D_ALWAYS, "%s", k.skip);
            }
            continue;
        }
        dprintfx(D_ALWAYS, "Initializing file system monitor for %s: %s\n", k.directory, dir.data());
        set_up<FileSystemSizeMonitor>(dir, k, sizes, s.size_marks, "File System Size", "B", "filesystem",
                                      host);
        set_up<FileSystemInodeMonitor>(dir, k, inodes, s.inode_marks, "Available Inodes", "", "inode", host);
    }
    // Joined so that one timer checks both kinds, sizes first.
    sizes.insert_last(inodes);
    // A file system suspended under the previous configuration stays suspended until it recovers.
    UiLink<FileSystemMonitor>* cursor = nullptr;
    while (FileSystemMonitor* m = sizes.next(cursor)) {
        const bool inode = dynamic_cast<FileSystemInodeMonitor*>(m) != nullptr;
        // Both the id and the kind have to match: a shortage of inodes must not suspend on behalf
        // of the size monitor of the same file system.
        for (const auto& [id, of_inodes] : s.suspended) {
            if (of_inodes != inode || !(id == m->fsid())) {
                continue;
            }
            UiLink<Threshhold>* t_cursor = nullptr;
            while (Threshhold* t = m->thresholds.next(t_cursor)) {
                if (dynamic_cast<SuspendThreshhold*>(t) != nullptr) {
                    dprintfx(D_ALWAYS, "%s: %s was below its Suspend threshhold: the suspension goes on.\n",
                             fn, m->directories[0].data());
                    // Has to happen before the timer is made, because the check inside its
                    // constructor uses up the mark.
                    t->carrySuspension();
                }
            }
        }
    }
    // Mail and commands may already go out during this call, before the caller has the timer.
    return new FileSystemIntervalTimer(sizes, s.minutes);
}

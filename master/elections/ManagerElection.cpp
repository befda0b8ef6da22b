/*
 * Runs the failover of one manager role over an ordered list of hosts: the first is the primary,
 * later ones are alternates. init finds this machine's place, then the timer drives tick, which
 * sends heartbeats to later candidates while active and checks earlier ones while in stand-by.
 * Silence leads through checkOn to enterState; word from an earlier candidate leads through notify
 * to exitState. The watched position, current_, moves down the list on silence and back up on
 * notices. setTimes must precede startTimer, which derives its interval from those values.
 */
#include "master/elections/ManagerElection.h"

#include <algorithm>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/net/SemaphoreConfig.h"
#include "master/AdminMail.h"
#include "master/daemons/DaemonProcess.h"
#include "master/elections/ElectionCommands.h"

namespace {

// ManagerKind::of indexes this table by Id, so the rows must stay in the order of the Id values.
// Texts with conversions are used as format strings, so their conversions must match the arguments
// at the calls: mismatch_line takes the daemon's name first and the master's second. Four texts
// may be null because their users test them: unable_line, stand_by_record, notifications_end and
// recycle_line. The other texts used below are passed on untested.
const ManagerKind kKinds[] = {
    {.id = ManagerKind::CM,
     .slot = DaemonProcess::CM,
     .primary_bit = 0x1,
     .alternate_bit = 0x40,
     .record_id = 0xEF583C1A,
     .request_code = 69,
     .heartbeat_code = 68,
     .retiring_code = 70,
     .notify_code = 67,
     .record_kind = "cm",
     .timer_name = "CMRTimer",
     .list_name = "cmr_list",
     .manager_line = "CentralManager = %s\n",
     .primary_line = "Primary CM machine is %s\n",
     .alternate_line = "%s is an alternate CM machine \n",
     .unable_line = "%s is unable to serve as alternate central manager\n",
     .unable_record = "%s is unable to serve as alternate Central Manager",
     .unable_mail = "Machine is unable to serve as an alternate central manager",
     .checking_line = "Checking for heartbeat.\n",
     .silent_line = "NOT receiving heartbeat from central manager %s\n",
     .take_over_line = "Alternate central manager %s will become an active central manager\n",
     .take_over_record = "Alternate Central Manager %s will become an active Central Manager.",
     .stand_by_line = "Alternate central manager %s will return to stand-by state\n",
     .stand_by_record = "Alternate Central Manager %s will return to stand-by state",
     .retiring_trace = "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
     .take_over_mail_number = 40,
     .take_over_mail = "Central manager recovery took place",
     .stand_by_mail_number = 42,
     .stand_by_mail = "Alternate central manager returned to stand-by state",
     .notify_line = "Received CM_NOTIFY from machine = %s\n",
     .switching_line = "Switching central manager to %s\n",
     .timeout_line = "Received timeout on central manager \"%s\"\n",
     .active_line = "This machine is an active central manager\n",
     .unable_connect = "A local Keldane daemon was unable to connect to the central manager on %s.\n",
     .mismatch_line = "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
     .requests_line = "Sending CM_REQUEST to %d potential central managers\n",
     .request_line = "Sending central manager request to %s\n",
     .notifying_after = "Notifying %s, that central manager is %s\n",
     .notifying_other = "Notifying %s, that central manager is %s\n",
     .notifications_end = nullptr,
     .retiring_line = "Received CM_retiring from machine = %s\n",
     .recycle_line = "Recycling %s due to retiring alternate central manager %s\n",
     .send_failure = "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
     .reinit_name = "virtual OutboundTransAction::_reinit_rc CMnotifyStreamCommandOut::reInit(int)"},
    {.id = ManagerKind::RESD,
     .slot = DaemonProcess::RESMGR,
     .primary_bit = 0x800,
     .alternate_bit = 0x1000,
     .record_id = 0xE0C3C6F7,
     .request_code = 195,
     .heartbeat_code = 194,
     .retiring_code = 196,
     .notify_code = 193,
     .record_kind = "resd",
     .timer_name = "RESDRTimer",
     .list_name = "resdr_list",
     .manager_line = "ResourceManager = %s\n",
     .primary_line = "Primary RESD machine is %s\n",
     .alternate_line = "%s is an alternate RESD machine \n",
     .unable_line = "%s is unable to serve as alternate resource manager\n",
     .unable_record = "%s is unable to serve as alternate Resource Manager",
     .unable_mail = "Machine is unable to serve as an alternate resource manager",
     .checking_line = "Checking for resource manager heartbeat.\n",
     .silent_line = "NOT receiving heartbeat from resource manager %s\n",
     .take_over_line = "Alternate resource manager %s will become an active resource manager\n",
     .take_over_record = "Alternate Resource Manager %s will become an active Resource Manager.",
     .stand_by_line = "Alternate resource manager %s will return to stand-by state\n",
     .stand_by_record = nullptr,
     .retiring_trace = "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
     .take_over_mail_number = 50,
     .take_over_mail = "Resource manager recovery took place",
     .stand_by_mail_number = 52,
     .stand_by_mail = "Alternate resource manager returned to stand-by state",
     .notify_line = "Received RESD_NOTIFY from machine = %s\n",
     .switching_line = "Switching resource manager to %s\n",
     .timeout_line = "Received timeout on resource manager \"%s\"\n",
     .active_line = "This machine is an active resource manager\n",
     .unable_connect = "A local Keldane daemon was unable to connect to the resource manager on %s.\n",
     .mismatch_line = "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
     .requests_line = "Sending RESD_REQUEST to %d potential resource managers\n",
     .request_line = "Sending resource manager request to %s\n",
     .notifying_after = "Notifying %s, resource manager is %s\n",
     .notifying_other = "Notifying %s, that resource manager is %s\n",
     .notifications_end = "sendRESDnotifications end\n",
     .retiring_line = "Received resd_retiring from machine = %s\n",
     .recycle_line = nullptr,
     .send_failure = "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
     .reinit_name = "virtual OutboundTransAction::_reinit_rc RESDnotifyStreamCommandOut::reInit(int)"},
    {.id = ManagerKind::REGMGR,
     .slot = DaemonProcess::REGMGR,
     .primary_bit = 0x200,
     .alternate_bit = 0x400,
     .record_id = 0x3AD5F53E,
     .request_code = 199,
     .heartbeat_code = 198,
     .retiring_code = 200,
     .notify_code = 189,
     .record_kind = "regmgr",
     .timer_name = "RegMgrRTimer",
     .list_name = "regmgrr_list",
     .manager_line = "Primary region manager machine is %s\n",
     .primary_line = "Primary Region Manager machine is %s\n",
     .alternate_line = "%s is an Alternate Region Manager machine \n",
     .unable_line = nullptr,
     .unable_record = "%s is unable to serve as alternate Region Manager",
     .unable_mail = "Machine is unable to serve as an alternate region manager",
     .checking_line = "Checking for heartbeat.\n",
     .silent_line = "NOT receiving heartbeat from region manager %s\n",
     .take_over_line = "Alternate region manager %s will become an active region manager\n",
     .take_over_record = "Alternate Region Manager %s will become an active Region Manager.",
     .stand_by_line = "Alternate region manager %s will return to stand-by state\n",
     .stand_by_record = nullptr,
     .retiring_trace = "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
     .take_over_mail_number = 49,
     .take_over_mail = "Region manager recovery took place",
     .stand_by_mail_number = 51,
     .stand_by_mail = "Alternate region manager returned to stand-by state",
     .notify_line = "Received REGMGR_NOTIFY from machine = %s\n",
     .switching_line = "Switching region manager to %s\n",
     .timeout_line = "Received timeout on region manager \"%s\"\n",
     .active_line = "This machine is an active region manager\n",
     .unable_connect = "A local Keldane daemon was unable to connect to the region manager on %s.\n",
     .mismatch_line = "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
     .requests_line = "Sending REGMGR_REQUEST to %d potential region managers\n",
     .request_line = "Sending region manager request to %s\n",
     .notifying_after = "Notifying %s, region manager is %s\n",
     .notifying_other = "Notifying %s, that region manager is %s\n",
     .notifications_end = nullptr,
     .retiring_line = "Received REGMGR_retiring from machine = %s\n",
     .recycle_line = "Recycling %s due to retiring alternate region manager %s\n",
     .send_failure = "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n",
     .reinit_name = "virtual OutboundTransAction::_reinit_rc RegMgrnotifyStreamCommandOut::reInit(int)"},
};

// The comma goes before each name but the first, so an empty list gives an empty string and there
// is no trailing comma.
string joined(const std::vector<string>& names) {
    string out;
    for (const string& n : names) {
        if (!out.empty()) {
            out += ",";
        }
        out += n;
    }
    return out;
}

}  // namespace

// The id is used as an index without a range check. The reference stays valid for the life of the
// program, so an election can keep it.
const ManagerKind& ManagerKind::of(Id id) {
    return kKinds[id];
}

// ---- The configuration lock trade.

ConfigWriteTrade::ConfigWriteTrade(SemaphoreConfig* lock, const char* fn) : lock_(lock), fn_(fn) {
    // With no lock, or with the write lock already held further up the call chain, taken_ stays
    // false and the destructor leaves the outer hold alone. This lets the trade be nested.
    if (lock_ == nullptr || lock_->heldExclusive()) {
        return;
    }
    shared_ = lock_->sharedHolds() > 0;
    // The shared hold is given up before the write lock is requested, since waiting for exclusive
    // access while holding a share would block on itself. Between the two calls the lock is free
    // and the configuration may change, so list positions must be looked up after the trade, not
    // before it.
    if (shared_) {
        lock_->unlock(fn_);
    }
    lock_->lockWrite(fn_);
    taken_ = true;
}

ConfigWriteTrade::~ConfigWriteTrade() {
    if (!taken_) {
        return;
    }
    lock_->unlock(fn_);
    // The caller gets back the kind of hold it came with, so its own unlock still matches. There
    // is a second gap here, and what was read under the write lock may be out of date afterwards.
    if (shared_) {
        lock_->lockRead(fn_);
    }
}

// ---- The timer.

void FailoverTimer::IntervalAction() {
    // The tick reads the list and the role as the configuration gave them: it holds the configuration lock
    // shared (the stand-by check trades it for the write lock), so a reconfiguration cannot rebuild the
    // list under it.
    SemaphoreConfig* lock = election_.configLock();
    if (lock != nullptr) {
        lock->lockRead("virtual void CMRTimer::IntervalAction()");
    }
    election_.tick(*this, kz_time());
    // If checkOn traded the lock during the tick, its trade has taken the shared hold again by
    // now, so this unlock has a hold to release in either case.
    if (lock != nullptr) {
        lock->unlock("virtual void CMRTimer::IntervalAction()");
    }
}

ManagerElection::ManagerElection(const ManagerKind& kind, ElectionHost& host)
    : kind_(kind), host_(host), timer_(*this, kind.timer_name) {}

// The timer calls back into this object, so it is stopped in the destructor body, while the list,
// the name and the mutex still exist.
ManagerElection::~ManagerElection() {
    timer_.stop();
}

// Returns a copy made under the mutex; a reference would let the caller read the text while
// changeLastKnown replaces it.
string ManagerElection::managerName() const {
    std::lock_guard<std::mutex> l(name_lock_);
    return name_;
}

bool ManagerElection::isMe(const string& host) {
    return host_.compareHosts(host.data(), host_.electionHostName().data()) == 0;
}

// Gives the position of the first entry that compares equal, or -1. A lower position means a
// higher claim to the role, and notify relies on that order.
int ManagerElection::find(const string& host) {
    for (size_t i = 0; i < list_.size(); ++i) {
        if (host_.compareHosts(list_[i].name.data(), host.data()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ManagerElection::isCandidate(const string& host) {
    return find(host) >= 0;
}

// Asks the host for the configured names instead of searching list_, so the answer does not depend
// on init having built the list. Without a source the answer is false.
bool ManagerElection::canBeRegionManager(const string& host) {
    std::vector<string> names;
    string region;
    if (!host_.candidateSource(kind_, names, region)) {
        return false;
    }
    return std::any_of(names.begin(), names.end(),
                       [&](const string& n) { return host_.compareHosts(n.data(), host.data()) == 0; });
}

// ---- The list.

void ManagerElection::init(int& flags) {
    state_ = NONE;
    current_ = 0;
    self_ = 0;
    alternate_ = false;
    std::vector<string> names;
    string region;
    const bool region_kind = kind_.id == ManagerKind::REGMGR;
    const bool source = host_.candidateSource(kind_, names, region);
    if (region_kind) {
        if (!source) {
            dprintfx(D_ALWAYS, "No region definition.\n");
            return;
        }
        dprintfx(D_ALWAYS, "This machine is in region %s.\n", region.data());
    }
    if (names.empty()) {
        // No candidate named: no role here, and nobody's heartbeats are watched.
        freeList();
        std::lock_guard<std::mutex> l(name_lock_);
        name_ = string();
        return;
    }
    {
        std::lock_guard<std::mutex> l(name_lock_);
        name_ = names[0];
    }
    dprintfx(D_ALWAYS, kind_.manager_line, names[0].data());
    const string me = host_.electionHostName();
    host_.removeManagerRecord(kind_);
    const time_t now = kz_time();
    primary_ = 0;
    // Each role of each kind has its own bit, so one flags word can carry them all: a machine that
    // is primary for the first row and alternate for the second gets 0x1 | 0x1000 = 0x1001. Only
    // the first name makes a primary; a match further down makes an alternate.
    if (isMe(names[0])) {
        flags |= kind_.primary_bit;
        state_ = ACTIVE;
        state_time_ = now;
        primary_ = 1;
        dprintfx(D_SCHEDULER, kind_.primary_line, names[0].data());
    } else {
        for (const string& n : names) {
            if (isMe(n)) {
                flags |= kind_.alternate_bit;
                alternate_ = true;
                dprintfx(D_SCHEDULER, kind_.alternate_line, me.data());
                break;
            }
        }
    }
    if (alternate_) {
        // An alternate that fails validation gives its role back: the bit is cleared again and
        // state_ stays NONE, so tick neither checks nor sends for it. The failure is recorded and
        // mailed, but the list is still built.
        if (!host_.managerValidates(kind_)) {
            if (kind_.unable_line != nullptr) {
                dprintfx(D_ALWAYS, kind_.unable_line, me.data());
            }
            host_.errorLogRecord(kind_.record_id, kz_format(kind_.unable_record, me.data()).data());
            host_.mailAdministrators("Keldane Problem\n", kind_.unable_mail, 5);
            flags &= ~kind_.alternate_bit;
            alternate_ = false;
        } else {
            state_ = STAND_BY;
            state_time_ = now;
        }
    }
    freeList();
    // The list is filled even when this machine is not a candidate, because sendRequests uses it
    // to ask who the active manager is.
    list_.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        list_[i].name = names[i];
        // Every candidate starts as just heard from, so after a start or a reconfiguration a full
        // timeout_ must pass before one can be judged silent.
        list_[i].heard_time = now;
        list_[i].alive = 1;
        if (isMe(names[i])) {
            self_ = static_cast<int>(i);
        }
        dprintfx(D_SCHEDULER, "Adding machine %s to %s\n", names[i].data(), kind_.list_name);
    }
}

// Both values are in seconds, as they are compared with differences of kz_time. The running timer
// is not touched; startTimer or a role change applies them.
void ManagerElection::setTimes(int heartbeat, int timeout) {
    heartbeat_ = heartbeat;
    timeout_ = timeout;
}

// The primary wakes at the pace of sending, an alternate at the pace of checking. The factor 1000
// turns seconds into the timer's unit: a heartbeat_ of 30 gives 30000.
void ManagerElection::startTimer() {
    if (primary_ != 0) {
        interval_ = heartbeat_;
    } else if (alternate_) {
        interval_ = timeout_;
    }
    timer_.update_interval(interval_ * 1000);
}

// Also makes the entry the watched one, so it is more than a refresh of the time; heartbeat
// therefore sets the two fields itself and does not call this. An index outside the list changes
// nothing.
void ManagerElection::updateEntry(int index) {
    if (index < 0 || index >= count()) {
        return;
    }
    current_ = index;
    list_[index].alive = 1;
    list_[index].heard_time = kz_time();
}

void ManagerElection::freeList() {
    list_.clear();
}

void ManagerElection::tick(FailoverTimer& timer, time_t now) {
    timer.tick_time = now;
    dprintfx(D_SCHEDULER, "Entering %s at %d.\n", kind_.timer_name, static_cast<int>(now));
    if (state_ == STAND_BY) {
        dprintfx(D_SCHEDULER, "In stand-by state, Last heartbeat check was at %d.\n", timer.last_check);
        if (now - timer.last_check >= timeout_) {
            dprintfx(D_SCHEDULER, "%s", kind_.checking_line);
            timer.last_check = static_cast<int>(now);
            checkOn(now);
        }
    }
    // A separate test and not an else: checkOn may just have made this machine active, and the
    // sending side then applies within the same tick.
    if (state_ == ACTIVE) {
        dprintfx(D_SCHEDULER, "In active state, Last heartbeat was sent at %d.\n", timer.last_sent);
        if (now - timer.last_sent >= heartbeat_) {
            dprintfx(D_SCHEDULER, "Queuing heartbeats.\n");
            timer.last_sent = static_cast<int>(now);
            sendHeartbeats();
        }
    }
}

void ManagerElection::checkOn(time_t now) {
    ConfigWriteTrade trade(host_.electionConfigLock(), "void Master::check_on_cm(time_t)");
    // Only the candidates before this machine are judged, since later ones do not send it
    // heartbeats. With a timeout_ of 60 and an entry last heard at 1000, it is alive at 1059 and
    // silent at 1060.
    for (int i = 0; i < self_ && i < count(); ++i) {
        if (now - list_[i].heard_time >= timeout_) {
            list_[i].alive = 0;
        }
    }
    // Silence elsewhere in the list has no effect yet; only the watched candidate decides whether
    // anything happens in this check.
    if (current_ < 0 || current_ >= count() || list_[current_].alive != 0) {
        return;
    }
    dprintfx(D_ALWAYS, kind_.silent_line, list_[current_].name.data());
    // One step is made per check, which gives each earlier alternate its turn. Take hosts A, B and
    // C, with this machine as C (self_ 2) and current_ 0. A silent A moves current_ to 1. If B has
    // not been heard from by the next check, 1 + 1 equals self_ and this machine takes over.
    if (current_ + 1 == self_) {
        enterState();
    } else {
        ++current_;
    }
}

// ---- Role changes.

void ManagerElection::enterState() {
    const string me = host_.electionHostName();
    dprintfx(D_ALWAYS, kind_.take_over_line, me.data());
    host_.errorLogRecord(kind_.record_id, kz_format(kind_.take_over_record, me.data()).data());
    // The manager is started before changeLastKnown names this machine, so daemons are not pointed
    // here ahead of the start request.
    host_.startManager(kind_);
    changeLastKnown(me);
    // The watched position becomes this machine's own, which makes a notice from any earlier
    // candidate a move back up the list.
    updateEntry(self_);
    // The stand-by interval may be far longer than the heartbeat interval; without this change
    // later alternates could time this machine out between two ticks.
    interval_ = heartbeat_;
    timer_.update_interval(heartbeat_ * 1000);
    // The first heartbeats go out at once, so that later alternates hear from this machine early
    // and follow it instead of passing it over.
    sendHeartbeats();
    state_ = ACTIVE;
    state_time_ = kz_time();
    string subject = admin_mail::catalog_format(20, 32, "Keldane Problem\n");
    string body = admin_mail::catalog_format(20, kind_.take_over_mail_number, "%s", kind_.take_over_mail);
    host_.mailAdministrators(subject.data(), body.data(), 20);
    // The job manager host list is kept where the active central or resource manager runs.
    if (kind_.id == ManagerKind::CM || kind_.id == ManagerKind::RESD) {
        host_.scheddHostTimerInterval(5000);
    }
}

// Hands the role to the candidate at index. With an index outside the list no retiring message is
// sent and the watched position stays, but the role is still given up and the manager stopped.
void ManagerElection::exitState(int index) {
    const string me = host_.electionHostName();
    dprintfx(D_ALWAYS, kind_.stand_by_line, me.data());
    if (kind_.stand_by_record != nullptr) {
        host_.errorLogRecord(kind_.record_id, kz_format(kind_.stand_by_record, me.data()).data());
    }
    if (index >= 0 && index < count()) {
        const string& to = list_[index].name;
        dprintfx(D_SCHEDULER, kind_.retiring_trace, to.data());
        host_.queueToMaster(to, makeElectionOut(kind_, ElectionBareOut::RETIRING, to, SOCKET_STREAM, host_),
                            false);
    }
    state_ = STAND_BY;
    state_time_ = kz_time();
    // The successor becomes the watched candidate with a fresh time, so it has a full timeout_ to
    // send a heartbeat before this machine judges it silent.
    updateEntry(index);
    host_.stopManager(kind_);
    interval_ = timeout_;
    timer_.update_interval(timeout_ * 1000);
    string subject = admin_mail::catalog_format(20, 41, "Keldane Information\n");
    string body = admin_mail::catalog_format(20, kind_.stand_by_mail_number, "%s", kind_.stand_by_mail);
    host_.mailAdministrators(subject.data(), body.data(), 20);
    if (kind_.id == ManagerKind::CM || kind_.id == ManagerKind::RESD) {
        host_.scheddHostTimerInterval(0);
    }
}

void ManagerElection::beforeReconfiguration() {
    // Only an alternate that took over steps down, in favour of entry 0, the primary. It must
    // happen while the old list still stands, because exitState takes the successor's name from
    // it.
    if (state_ == ACTIVE && primary_ == 0) {
        exitState(0);
    }
}

// ---- Notices and timeouts.

void ManagerElection::notify(const string& name) {
    dprintfx(D_SCHEDULER, kind_.notify_line, name.data());
    // The primary has the highest claim and does not yield to a notice.
    if (primary_ != 0) {
        return;
    }
    if (alternate_) {
        const int i = find(name);
        if (i >= 0) {
            // A notice from this machine's own position or a later one is ignored: a candidate
            // with a lower claim cannot displace it or change the name it reports.
            if (i >= self_) {
                return;
            }
            // If C (self_ 2) is active and B (position 1) reports, C retires towards B. In
            // stand-by, the watch only moves up: with current_ 1, a notice from position 0 sets it
            // to 0, while one from position 1 leaves it.
            if (state_ == ACTIVE) {
                exitState(i);
            } else if (i < current_) {
                updateEntry(i);
            }
        }
    }
    // Machines without a role arrive here directly, and so does an alternate told of a name
    // outside its list; both accept the name as given.
    changeLastKnown(name);
    sendLocalNotifications();
}

void ManagerElection::changeLastKnown(const string& name) {
    host_.switchManager(kind_, name);
    {
        // The mutex covers only the assignment. The host is called outside it, since std::mutex is
        // not recursive and a call back to managerName would block.
        std::lock_guard<std::mutex> l(name_lock_);
        name_ = name;
    }
    dprintfx(D_ALWAYS, kind_.switching_line, name.data());
    host_.writeManagerRecord(kind_, name);
}

void ManagerElection::timeout(const string& name) {
    dprintfx(D_SCHEDULER, kind_.timeout_line, name.data());
    const string current = managerName();
    // This compares the exact text, not the host, so another spelling of the same machine also
    // counts as a mismatch. The local daemons are then told the current name and no other master
    // is asked.
    if (name != current) {
        dprintfx(D_SCHEDULER, kind_.mismatch_line, name.data(), current.data());
        sendLocalNotifications();
        return;
    }
    if (state_ == ACTIVE) {
        dprintfx(D_SCHEDULER, "%s", kind_.active_line);
        // The manager is supposed to run here and is in the table, so asking other masters would
        // not help; the administrators are told instead. If it is not in the table, the requests
        // below still go out.
        if (host_.managerInTable(kind_)) {
            const string me = host_.electionHostName();
            string subject = admin_mail::catalog_format(20, 32, "Keldane Problem\n");
            string body = kz_format(kind_.unable_connect, me.data());
            host_.mailAdministrators(subject.data(), body.data(), 0);
            dprintfx(D_ALWAYS, "%s", body.data());
            return;
        }
    }
    sendRequests();
}

void ManagerElection::sendLocalNotifications() {
    host_.queueLocalNotices(kind_, managerName());
}

// Announces the current name in three rounds: candidates after this machine, local daemons, then
// cluster machines that are not candidates. Candidates before this one get no notice, as their own
// notify would ignore it. For candidates A, B, C and a cluster that adds D, machine B tells C,
// itself and D.
void ManagerElection::sendNotifications() {
    const string name = managerName();
    std::vector<string> names;
    string region;
    host_.candidateSource(kind_, names, region);
    // The machine is named once for every name that the configuration gives it; the notices go to the
    // others only.
    for (size_t i = static_cast<size_t>(self_) + 1; i < names.size(); ++i) {
        if (host_.isThisHost(names[i])) {
            continue;
        }
        dprintfx(D_SCHEDULER, kind_.notifying_after, names[i].data(), name.data());
        host_.queueToMaster(names[i], makeNoticeOut(kind_, name, host_), false);
    }
    sendLocalNotifications();
    std::vector<string> others;
    for (const string& m : host_.clusterMachines(kind_)) {
        // Candidates are skipped here whatever their position, so later ones are not told twice
        // and earlier ones are not told at all.
        const bool candidate = std::any_of(names.begin(), names.end(), [&](const string& n) {
            return host_.compareHosts(n.data(), m.data()) == 0;
        });
        if (candidate || host_.isThisHost(m)) {
            continue;
        }
        dprintfx(D_SCHEDULER, kind_.notifying_other, m.data(), name.data());
        host_.queueToMaster(m, makeNoticeOut(kind_, name, host_), false);
        others.push_back(m);
    }
    if (kind_.notifications_end != nullptr) {
        dprintfx(D_SCHEDULER, "%s", kind_.notifications_end);
    }
    if (kind_.id == ManagerKind::REGMGR) {
        // The trace line lists the candidates first and then the other machines notified, so the
        // machine list leaves out this host unless it is a candidate.
        string machines = joined(names);
        for (const string& m : others) {
            machines += "," + m;
        }
        dprintfx(D_SCHEDULER,
                 "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 region.data(), name.data(), joined(names).data(), machines.data());
    }
}

// ---- The transactions between masters.

void ManagerElection::sendRequests() {
    dprintfx(D_SCHEDULER, kind_.requests_line, count());
    // Every entry is asked, this machine's own included; request on the receiving side drops a
    // message from its own host.
    for (const CandidateEntry& e : list_) {
        dprintfx(D_SCHEDULER, kind_.request_line, e.name.data());
        host_.queueToMaster(
            e.name, makeElectionOut(kind_, ElectionBareOut::REQUEST, e.name, SOCKET_STREAM, host_), false);
    }
}

void ManagerElection::sendHeartbeats() {
    // Heartbeats go only down the list, matching checkOn, which watches only upwards. They travel
    // as datagrams and may be lost, so the receiver judges by the time since the last one and does
    // not count them.
    for (int i = self_ + 1; i < count(); ++i) {
        const string& to = list_[i].name;
        host_.queueToMaster(
            to, makeElectionOut(kind_, ElectionBareOut::HEARTBEAT, to, SOCKET_DATAGRAM, host_), true);
    }
}

void ManagerElection::request(const string& requester) {
    // Only the active machine replies, so asking all candidates draws no answer from those in
    // stand-by. The reply is a notice, which the requester handles as any other.
    if (state_ != ACTIVE || host_.isThisHost(requester)) {
        return;
    }
    host_.queueToMaster(requester, makeNoticeOut(kind_, managerName(), host_), false);
}

void ManagerElection::heartbeat(const string& sender) {
    ConfigWriteTrade trade(host_.electionConfigLock(), "void Master::cm_heartbeat(string&)");
    dprintfx(D_SCHEDULER, "Received heartbeat from machine = %s\n", sender.data());
    // The position is looked up after the trade, because the list may have been rebuilt while the
    // lock was free. A sender outside the list is ignored.
    const int i = find(sender);
    if (i < 0) {
        return;
    }
    const int was = list_[i].alive;
    list_[i].alive = 1;
    list_[i].heard_time = kz_time();
    // Only the change from silent to alive counts as news. This is how a returning primary gets
    // its role back: its entry was marked silent before the takeover, so its first heartbeat
    // reaches notify and the active alternate retires. Later heartbeats only refresh the time.
    if (was != 1) {
        notify(sender);
    }
}

void ManagerElection::retiring(const string& sender, time_t now) {
    dprintfx(D_SCHEDULER, kind_.retiring_line, sender.data());
    // A manager that became active within the last heartbeat_ seconds is left running, as it has
    // only just been started. With a heartbeat_ of 30 and the role held since 100, a message at
    // 130 is ignored and one at 131 restarts the manager.
    if (state_ != ACTIVE || now - state_time_.load() <= heartbeat_) {
        return;
    }
    if (kind_.recycle_line != nullptr) {
        dprintfx(D_ALWAYS, kind_.recycle_line, host_.managerProgram(kind_).data(), sender.data());
    }
    // The role, the list and the last known name stay as they are; only the manager process is
    // stopped and started again, in that order.
    host_.stopManager(kind_);
    host_.startManager(kind_);
}

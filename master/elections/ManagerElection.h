// ManagerElection: this master's share of the election of one manager kind (the central manager, the
// resource manager, or the region manager of this machine's region).
//
// The configuration names an ordered list of candidate hosts for each kind: the first is the primary, the
// others alternates in order of precedence. The active candidate queues a heartbeat every heartbeat
// interval to each candidate listed after it; an alternate standing by checks once per timeout the
// candidates before it, marks those silent for a whole timeout as down, presumes the next one active when
// the current one is down, and takes over when the next one is itself. A candidate heard again after it
// was found silent counts as announcing itself: the masters behind it make it current again, and an active
// alternate behind it steps back. Every master, candidate or not, keeps the name of the current manager,
// switches its own queues to it and passes it to the daemons of its node.
//
// The three kinds run the same code; ManagerKind holds what differs (the daemon slot, the flag bits, the
// transaction codes and every text). The election reaches its master only through ElectionHost, so that
// the rules can be followed on their own (master/tests/manager_election_test.cpp).
//
// Locks: the candidate list, the current index and the manager's name change under the configuration lock
// held for writing (the stand-by check and the heartbeat and notice handlers trade their shared hold for
// it); the role fields are atomic and read without a lock by the ticks and the handlers. Taking over and
// stepping back start and stop the manager daemon through the host, which takes "shutting_down_lock" and
// "daemon_list_lock" below the configuration lock (MasterLocks.h).
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/IntervalTimer.h"

class OutboundTransAction;
class SemaphoreConfig;

// One candidate of a kind's list.
struct CandidateEntry {
    string name;
    // The last time the candidate was heard from (or the list was built, or it was made current).
    time_t heard_time = 0;
    // 1 while it counts as up, 0 once a stand-by check found it silent for a timeout.
    int alive = 1;
};

// What differs between the three kinds.
struct ManagerKind {
    enum Id : int { CM = 0, RESD = 1, REGMGR = 2 };
    Id id;
    // The kind's daemon table slot (DaemonProcess::Index).
    int slot;
    // Its bits of master_flags.
    int primary_bit;
    int alternate_bit;
    // The system error-log record identifier.
    unsigned int record_id;
    // Transaction codes.
    int request_code;
    int heartbeat_code;
    int retiring_code;
    int notify_code;
    // The last-known-manager record's kind name ("cm", "resd", "regmgr").
    const char* record_kind;
    const char* timer_name;
    // The list builder's texts.
    const char* list_name;
    const char* manager_line;
    const char* primary_line;
    const char* alternate_line;
    const char* unable_line;  // null: not logged
    const char* unable_record;
    const char* unable_mail;
    // The tick and the stand-by check.
    const char* checking_line;
    const char* silent_line;
    // Taking over and stepping back.
    const char* take_over_line;
    const char* take_over_record;
    const char* stand_by_line;
    const char* stand_by_record;  // null: none
    const char* retiring_trace;
    int take_over_mail_number;
    const char* take_over_mail;
    int stand_by_mail_number;
    const char* stand_by_mail;
    // Notices, timeouts and requests.
    const char* notify_line;
    const char* switching_line;
    const char* timeout_line;
    const char* active_line;
    const char* unable_connect;
    const char* mismatch_line;
    const char* requests_line;
    const char* request_line;
    const char* notifying_after;
    const char* notifying_other;
    const char* notifications_end;  // null: none
    const char* retiring_line;
    const char* recycle_line;  // null: recycled without a line
    // The notice class's texts.
    const char* send_failure;
    const char* reinit_name;

    static const ManagerKind& of(Id id);
};

// What the election needs of its master.
class ElectionHost {
public:
    virtual ~ElectionHost() = default;
    virtual string electionHostName() = 0;
    // 0 when the two names are the same host.
    virtual int compareHosts(const char* a, const char* b) = 0;
    // Whether name, whatever its text, is this machine (it resolves to one of its addresses): no notice is
    // ever sent there.
    virtual bool isThisHost(const string& name) = 0;
    // The candidate names of the kind from the configuration in force; for the region manager the list of
    // this machine's region. False when the kind has no source (the region manager of a machine without a
    // region); region is then empty, else the region's name.
    virtual bool candidateSource(const ManagerKind& kind, std::vector<string>& names, string& region) = 0;
    // Whether this host could run the kind's manager (its daemon process validates).
    virtual bool managerValidates(const ManagerKind& kind) = 0;
    // The manager daemon of the kind on this host.
    virtual void startManager(const ManagerKind& kind) = 0;
    virtual void stopManager(const ManagerKind& kind) = 0;
    virtual bool managerInTable(const ManagerKind& kind) = 0;
    virtual string managerProgram(const ManagerKind& kind) = 0;
    virtual void mailAdministrators(const char* subject, const char* body, int lines) = 0;
    virtual void errorLogRecord(unsigned int id, const char* text) = 0;
    // The net process's switch to the new manager, and the last-known record of it.
    virtual void switchManager(const ManagerKind& kind, const string& name) = 0;
    virtual void writeManagerRecord(const ManagerKind& kind, const string& name) = 0;
    virtual void removeManagerRecord(const ManagerKind& kind) = 0;
    // Hands t to the master of host (datagram or stream queue); the queue owns it from then on.
    virtual void queueToMaster(const string& host, OutboundTransAction* t, bool datagram) = 0;
    // One notice naming name to each local daemon that takes this kind's notices.
    virtual void queueLocalNotices(const ManagerKind& kind, const string& name) = 0;
    // The machines of the cluster (for the region manager: of this machine's region) that get a notice.
    virtual std::vector<string> clusterMachines(const ManagerKind& kind) = 0;
    // The job manager host-list timer, on a role change of the central or the resource manager: restarted
    // at ms, or (0) stopped unless this master still holds the other of the two active.
    virtual void scheddHostTimerInterval(int ms) = 0;
    virtual SemaphoreConfig* electionConfigLock() = 0;
    virtual bool electionShuttingDown() = 0;
};

class ManagerElection;

// The failover timer of a kind (CMRTimer, RESDRTimer, RegMgrRTimer).
class FailoverTimer : public IntervalTimer {
public:
    FailoverTimer(ManagerElection& election, const char* name)
        : IntervalTimer(0, name), election_(election) {}
    ~FailoverTimer() override { stop(); }
    void IntervalAction() override;

    int last_sent = 0;
    int last_check = 0;
    time_t tick_time = 0;

private:
    ManagerElection& election_;
};

class ManagerElection {
public:
    // Roles.
    enum Role : int { NONE = 0, STAND_BY = 1, ACTIVE = 2 };

    ManagerElection(const ManagerKind& kind, ElectionHost& host);
    ~ManagerElection();
    ManagerElection(const ManagerElection&) = delete;
    ManagerElection& operator=(const ManagerElection&) = delete;

    const ManagerKind& kind() const { return kind_; }

    // ---- The list (cmr_init and kin): rebuilds the role and the candidate list from the configuration;
    // flags are master_flags, whose kind bits it sets. Then setTimes gives the heartbeat interval and
    // timeout, and startTimer sets the timer's interval (heartbeat on the primary, timeout on a validated
    // alternate, unchanged elsewhere).
    void init(int& flags);
    void setTimes(int heartbeat, int timeout);
    void startTimer();
    void updateEntry(int index);
    void freeList();
    // The stand-by check; the caller holds the configuration lock shared (or not at all).
    void checkOn(time_t now);
    // One tick of the timer.
    void tick(FailoverTimer& timer, time_t now);

    // ---- Role changes.
    void enterState();
    void exitState(int index);
    // A reconfiguration steps an active alternate back before the rebuild.
    void beforeReconfiguration();

    // ---- Notices and timeouts.
    void notify(const string& name);
    void changeLastKnown(const string& name);
    void timeout(const string& name);
    void sendLocalNotifications();
    void sendNotifications();

    // ---- The transactions between masters.
    void sendRequests();
    void sendHeartbeats();
    void request(const string& requester);
    void heartbeat(const string& sender);
    // now: the time of the notice.
    void retiring(const string& sender, time_t now);
    // Whether host is a candidate of this kind's list.
    bool isCandidate(const string& host);
    // The region manager checks: whether host can be a region manager of this machine's region.
    bool canBeRegionManager(const string& host);

    // ---- State (the Parts' names: cm_state, cmr_list ... for the central manager).
    int state() const { return state_.load(); }
    time_t stateTime() const { return state_time_.load(); }
    int heartbeatInterval() const { return heartbeat_; }
    int timeoutInterval() const { return timeout_; }
    int interval() const { return interval_; }
    bool primary() const { return primary_ != 0; }
    bool alternate() const { return alternate_; }
    int self() const { return self_; }
    int current() const { return current_; }
    int count() const { return static_cast<int>(list_.size()); }
    string managerName() const;
    std::vector<CandidateEntry> list() const { return list_; }
    FailoverTimer& timer() { return timer_; }
    SemaphoreConfig* configLock() { return host_.electionConfigLock(); }
    // This host's name as the master knows it.
    string hostName() { return host_.electionHostName(); }

private:
    // The first entry naming host, -1 when none.
    int find(const string& host);
    bool isMe(const string& host);

    const ManagerKind& kind_;
    ElectionHost& host_;
    std::atomic<int> state_{NONE};
    std::atomic<time_t> state_time_{0};
    int heartbeat_ = 0;
    int timeout_ = 0;
    int interval_ = 0;
    int primary_ = 0;
    bool alternate_ = false;
    int self_ = 0;
    int current_ = 0;
    std::vector<CandidateEntry> list_;
    mutable std::mutex name_lock_;
    string name_;
    FailoverTimer timer_;
};

// The master's three elections, one per manager kind (indexed by ManagerKind::Id), each with its own state
// and lock: the component the election transactions are handed.
class ManagerElections {
public:
    explicit ManagerElections(ElectionHost& host)
        : elections_{{ManagerKind::of(ManagerKind::CM), host},
                     {ManagerKind::of(ManagerKind::RESD), host},
                     {ManagerKind::of(ManagerKind::REGMGR), host}} {}
    ManagerElections(const ManagerElections&) = delete;
    ManagerElections& operator=(const ManagerElections&) = delete;

    ManagerElection& of(ManagerKind::Id kind) { return elections_[kind]; }
    ManagerElection* begin() { return elections_; }
    ManagerElection* end() { return elections_ + 3; }

private:
    ManagerElection elections_[3];
};

// The configuration lock traded from a shared hold (or none) to the write lock for a scope, and back.
class ConfigWriteTrade {
public:
    ConfigWriteTrade(SemaphoreConfig* lock, const char* fn);
    ~ConfigWriteTrade();
    ConfigWriteTrade(const ConfigWriteTrade&) = delete;
    ConfigWriteTrade& operator=(const ConfigWriteTrade&) = delete;

private:
    SemaphoreConfig* lock_;
    const char* fn_;
    bool shared_ = false;
    bool taken_ = false;
};

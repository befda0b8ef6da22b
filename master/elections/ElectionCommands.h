// The transactions masters exchange for the manager elections (ManagerElection.h), and the ones the master
// takes from the daemons of its node and from its peers about the managers:
//
//   request   69 CM, 195 RESD, 199 RegMgr     stream, empty: "who is active?"; only the active one answers,
//                                              with a notice
//   heartbeat 68, 194, 198                     datagram (one stream copy when the datagram fails), empty
//   retiring  70, 196, 200                     stream, empty: an alternate stepped back for the receiver
//   notice    67, 193, 189                     stream, one XDR string: the active manager's host (no body
//                                              from the manager daemon of the receiver's own host)
//   timeout   66, 192, 197                     stream, one XDR string: the manager a local daemon lost
//   36 ProtocolReset                           passed on to the node's daemons
//   169 SendCMDaemonsRunsHere                  to the central manager: int startd runs here, int schedd
//                                              runs here
//
// None is answered. The sender of every inbound one is the connection's authenticated machine: heartbeats,
// retiring notices and notices count only from a candidate of the kind; a timeout report only from this
// host; a protocol reset only from a daemon of the cluster about its own machine (or from root on this
// host).
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/FrameworkCommands.h"
#include "kzrapi/net/TransAction.h"
#include "master/elections/ManagerElection.h"

class ControlSenders;

// ---- Outbound.

// A request, heartbeat or retiring notice: an empty body.
class ElectionBareOut : public OutboundTransAction {
public:
    enum Role : int { REQUEST, HEARTBEAT, RETIRING };
    ElectionBareOut(const ManagerKind& kind, Role role, const string& to, SocketType type,
                    ElectionHost& host);
    void do_command() override;
    int reInit(int attempts) override;

private:
    const ManagerKind& kind_;
    Role role_;
    string to_;
    ElectionHost& host_;
};

// NOLINTBEGIN(bugprone-macro-parentheses): Name is a class name, which cannot stand in parentheses.
#define KELDA_ELECTION_OUT(Name, Kind, R)                                                                \
    class Name : public ElectionBareOut {                                                                \
    public:                                                                                              \
        Name(const string& to, SocketType type, ElectionHost& host)                                      \
            : ElectionBareOut(ManagerKind::of(ManagerKind::Kind), ElectionBareOut::R, to, type, host) {} \
    };
KELDA_ELECTION_OUT(CMrequestCommandOut, CM, REQUEST)
KELDA_ELECTION_OUT(RESDrequestCommandOut, RESD, REQUEST)
KELDA_ELECTION_OUT(RegMgrrequestCommandOut, REGMGR, REQUEST)
KELDA_ELECTION_OUT(CMheartbeatCommandOut, CM, HEARTBEAT)
KELDA_ELECTION_OUT(RESDheartbeatCommandOut, RESD, HEARTBEAT)
KELDA_ELECTION_OUT(RegMgrheartbeatCommandOut, REGMGR, HEARTBEAT)
KELDA_ELECTION_OUT(CMretiringCommandOut, CM, RETIRING)
KELDA_ELECTION_OUT(RESDretiringCommandOut, RESD, RETIRING)
KELDA_ELECTION_OUT(RegMgrretiringCommandOut, REGMGR, RETIRING)
#undef KELDA_ELECTION_OUT
// NOLINTEND(bugprone-macro-parentheses)

// The kind's class of that role.
ElectionBareOut* makeElectionOut(const ManagerKind& kind, ElectionBareOut::Role role, const string& to,
                                 SocketType type, ElectionHost& host);

// A notice naming the active manager (CMnotifyStreamCommandOut and its kin). It runs without the global
// control lock and is tried at most twice, never during a shutdown.
class ManagerNoticeOut : public OutboundTransAction {
public:
    ManagerNoticeOut(const ManagerKind& kind, const string& name, ElectionHost& host);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    const string& hostName() const { return host_name_; }

private:
    const ManagerKind& kind_;
    int retries_left_ = 1;
    string host_name_;
    ElectionHost& host_;
};

class CMnotifyStreamCommandOut : public ManagerNoticeOut {
public:
    CMnotifyStreamCommandOut(const string& name, ElectionHost& host)
        : ManagerNoticeOut(ManagerKind::of(ManagerKind::CM), name, host) {}
};
class RESDnotifyStreamCommandOut : public ManagerNoticeOut {
public:
    RESDnotifyStreamCommandOut(const string& name, ElectionHost& host)
        : ManagerNoticeOut(ManagerKind::of(ManagerKind::RESD), name, host) {}
};
class RegMgrnotifyStreamCommandOut : public ManagerNoticeOut {
public:
    RegMgrnotifyStreamCommandOut(const string& name, ElectionHost& host)
        : ManagerNoticeOut(ManagerKind::of(ManagerKind::REGMGR), name, host) {}
};

ManagerNoticeOut* makeNoticeOut(const ManagerKind& kind, const string& name, ElectionHost& host);

// 169: what of the daemons that report to the central manager runs on this machine.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd_runs_here, int schedd_runs_here)
        : OutboundTransAction(169, SOCKET_STREAM),
          startd_runs_here_(startd_runs_here),
          schedd_runs_here_(schedd_runs_here) {}
    void do_command() override;

private:
    int startd_runs_here_;
    int schedd_runs_here_;
};

// ---- Inbound. Each is handed the master's elections and takes its kind's.

class ElectionCommandIn : public InboundTransAction {
public:
    using Component = ManagerElections;
    ElectionCommandIn(int code, NetRecordStream* stream, Machine* peer, ManagerKind::Id kind)
        : InboundTransAction(code, stream, peer), kind_(ManagerKind::of(kind)) {}

protected:
    // The authenticated sender's host ("" when the connection proved none).
    string sender() const;
    // The kind's election of the elections the entry handed over (null without them).
    ManagerElection* election() const;
    const ManagerKind& kind_;
};

template <ManagerKind::Id K>
class ElectionRequestIn : public ElectionCommandIn {
public:
    ElectionRequestIn(NetRecordStream* s, Machine* m)
        : ElectionCommandIn(ManagerKind::of(K).request_code, s, m, K) {}
    void do_command() override;
};

template <ManagerKind::Id K>
class ElectionHeartbeatIn : public ElectionCommandIn {
public:
    ElectionHeartbeatIn(NetRecordStream* s, Machine* m)
        : ElectionCommandIn(ManagerKind::of(K).heartbeat_code, s, m, K) {}
    void do_command() override;
};

template <ManagerKind::Id K>
class ElectionRetiringIn : public ElectionCommandIn {
public:
    ElectionRetiringIn(NetRecordStream* s, Machine* m)
        : ElectionCommandIn(ManagerKind::of(K).retiring_code, s, m, K) {}
    void do_command() override;
};

template <ManagerKind::Id K>
class ElectionNotifyIn : public ElectionCommandIn {
public:
    ElectionNotifyIn(NetRecordStream* s, Machine* m)
        : ElectionCommandIn(ManagerKind::of(K).notify_code, s, m, K) {}
    void do_command() override;
    string name;
};

template <ManagerKind::Id K>
class ElectionTimeoutIn : public ElectionCommandIn {
public:
    ElectionTimeoutIn(NetRecordStream* s, Machine* m) : ElectionCommandIn(timeoutCode(), s, m, K) {}
    void do_command() override;
    string name;

private:
    static int timeoutCode() { return K == ManagerKind::CM ? 66 : K == ManagerKind::RESD ? 192 : 197; }
};

using CMrequestCommandIn = ElectionRequestIn<ManagerKind::CM>;
using RESDrequestCommandIn = ElectionRequestIn<ManagerKind::RESD>;
using RegMgrrequestCommandIn = ElectionRequestIn<ManagerKind::REGMGR>;
using CMheartbeatCommandIn = ElectionHeartbeatIn<ManagerKind::CM>;
using RESDheartbeatCommandIn = ElectionHeartbeatIn<ManagerKind::RESD>;
using RegMgrheartbeatCommandIn = ElectionHeartbeatIn<ManagerKind::REGMGR>;
using CMretiringCommandIn = ElectionRetiringIn<ManagerKind::CM>;
using RESDretiringCommandIn = ElectionRetiringIn<ManagerKind::RESD>;
using RegMgrretiringCommandIn = ElectionRetiringIn<ManagerKind::REGMGR>;
using CMnotifyCommandIn = ElectionNotifyIn<ManagerKind::CM>;
using RESDnotifyCommandIn = ElectionNotifyIn<ManagerKind::RESD>;
using RegMgrnotifyCommandIn = ElectionNotifyIn<ManagerKind::REGMGR>;
using CMtimeoutCommand = ElectionTimeoutIn<ManagerKind::CM>;
using RESDtimeoutCommand = ElectionTimeoutIn<ManagerKind::RESD>;
using RegMgrtimeoutCommand = ElectionTimeoutIn<ManagerKind::REGMGR>;

// 36 from a peer: applied here (the framework base), then passed to each daemon of the node, as root. Only
// a daemon of the cluster sends it (MasterCommands.cpp); anyone else is refused.
class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    using Component = ControlSenders;
    MasterProtocolResetCommand(NetRecordStream* s, Machine* m) : InProtocolResetCommand(s, m) {}
    void do_command() override;
};

/*
 * Carries the election traffic between masters, with one body of code serving three kinds of
 * manager. Outbound transactions write a short record, and their reInit decides whether a failed
 * send is tried again. Inbound ones work out the authenticated sender, log the message, drop what
 * does not qualify and pass the rest to the ManagerElection of their kind. The kind supplies the
 * transaction codes through ManagerKind and the log texts through kIn. The election state itself
 * is kept in ManagerElection, not in these classes.
 */
#include "master/elections/ElectionCommands.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/SemaphoreConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetStream.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"
#include "master/control/ControlSenders.h"

namespace {

// The inbound texts of one kind.
struct InTexts {
    // The fields are filled by position from the rows of kIn, so a field added or moved here needs
    // the same change in each row. The texts ending in _line, _trace and _received are formats
    // that take one host name; the _local and _cannot texts are printed through "%s" and take
    // none.
    const char* request_line;  // null: none
    const char* request_trace;
    const char* heartbeat_line;
    const char* heartbeat_trace;
    const char* retiring_line;
    const char* retiring_trace;
    const char* notify_line;
    const char* notify_trace;
    const char* notify_local;
    const char* notify_cannot;
    const char* notify_received;
    const char* timeout_line;
    const char* timeout_trace;
    const char* timeout_cannot;
    const char* timeout_received;
};

// Indexed by ManagerKind::Id, so the rows must stand in the order of that enum: central manager,
// resource manager, region manager. A new kind needs a row of its own.
const InTexts kIn[] = {
    {"CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", "@@@ CMrequest machine %s\n",
     "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
     "@@@ CMheartbeat machine %s\n", "CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
     "@@@ CMretiring machine %s\n", "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
     "@@@ CMnotify machine %s\n",
     "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
     "cluster.\n",
     "CM_NOTIFY: Cannot receive central manager name.\n", "CM_NOTIFY: Received new central manager: %s\n",
     "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", "@@@ CMtimeout machine %s\n",
     "CM_TIMEOUT: Cannot receive central manager name.\n",
     "CM_TIMEOUT: Received timeout on central manager \"%s\"\n"},
    {"RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n",
     "@@@ RESDrequest machine %s\n",
     "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n",
     "@@@ RESDheartbeat machine %s\n",
     "RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n",
     "@@@ RESDretiring machine %s\n",
     "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n",
     "@@@ RESDnotify machine %s\n",
     "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding notifications to "
     "the "
     "cluster.\n",
     "RESD_NOTIFY: Cannot receive resource manager name.\n",
     "RESD_NOTIFY: Received new resource manager: %s\n",
     "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n",
     "@@@ RESDtimeout machine %s\n", "RESD_TIMEOUT: Cannot receive resource manager name.\n",
     "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n"},
    {nullptr, "@@@ RegMgrrequest machine %s\n",
     "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n",
     "@@@ RegMgrheartbeat machine %s\n",
     "RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n",
     "@@@ RegMgrretiring machine %s\n",
     "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n",
     "@@@ RegMgrnotify machine %s\n",
     "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n",
     "REGMGR_NOTIFY: Cannot receive region manager name.\n",
     "REGMGR_NOTIFY: Received new region manager: %s\n",
     "RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n",
     "@@@ RegMgrtimeout machine %s\n", "RegMgr_TIMEOUT: Cannot receive region manager name.\n",
     "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n"},
};

// The record's end, traced as the streams trace it (the fd when the stream is a network one).
void trace_end(KzStream* stream) {
    // The cast gives null for a stream that is not a NetStream, and the trace then shows fd = -1.
    auto* net = dynamic_cast<NetStream*>(stream);
    dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
             net != nullptr ? net->get_fd() : -1);
}

// A debug flag of its own for the "@@@" transaction traces.
constexpr DebugFlags kTransactionTrace = D_TRANSACTION;

}  // namespace

// ---- Outbound.

ElectionBareOut::ElectionBareOut(const ManagerKind& kind, Role role, const string& to, SocketType type,
                                 ElectionHost& host)
    : OutboundTransAction(role == REQUEST     ? kind.request_code
                          : role == HEARTBEAT ? kind.heartbeat_code
                                              : kind.retiring_code,
                          type),
      kind_(kind),
      role_(role),
      to_(to),
      host_(host) {}

void ElectionBareOut::do_command() {
    if (role_ == HEARTBEAT) {
        dprintfx(D_SCHEDULER, "Sending heartbeat to %s.\n", to_.data());
    }
    stream_->encode();
    // No body is routed, so ending the record is all there is to send; the transaction code alone
    // tells the receiver what is meant.
    const int rc = stream_->endofrecord(1);
    trace_end(stream_);
    // A request or heartbeat takes the send result as its status. A retiring notice only records a
    // failure and leaves status as it was on success.
    if (role_ != RETIRING) {
        status = rc;
    } else if (!rc) {
        status = 0;
    }
}

// Returns 1 to have the transaction tried again and 0 to give it up. A request is given up at
// once, while a retiring notice asks for another try on each call, as the attempt count is not
// looked at.
int ElectionBareOut::reInit(int) {
    switch (role_) {
        case REQUEST:
            return 0;
        case HEARTBEAT:
            // One more try over a stream connection; the receiver cannot tell the two apart.
            if (socketType() == SOCKET_DATAGRAM) {
                // The copy is a stream transaction, so when it fails too, its own reInit skips
                // this branch. One heartbeat thus leads to two transactions at most: the datagram
                // and the stream copy.
                host_.queueToMaster(to_, makeElectionOut(kind_, HEARTBEAT, to_, SOCKET_STREAM, host_), false);
            }
            return 0;
        case RETIRING:
            break;
    }
    return 1;
}

ElectionBareOut* makeElectionOut(const ManagerKind& kind, ElectionBareOut::Role role, const string& to,
                                 SocketType type, ElectionHost& host) {
    // The region manager has no return inside the switch: its case breaks out to the tests at the
    // end, which give every path a return value. Within a kind, a role that is neither REQUEST nor
    // HEARTBEAT yields the retiring class.
    switch (kind.id) {
        case ManagerKind::CM:
            if (role == ElectionBareOut::REQUEST) {
                return new CMrequestCommandOut(to, type, host);
            }
            if (role == ElectionBareOut::HEARTBEAT) {
                return new CMheartbeatCommandOut(to, type, host);
            }
            return new CMretiringCommandOut(to, type, host);
        case ManagerKind::RESD:
            if (role == ElectionBareOut::REQUEST) {
                return new RESDrequestCommandOut(to, type, host);
            }
            if (role == ElectionBareOut::HEARTBEAT) {
                return new RESDheartbeatCommandOut(to, type, host);
            }
            return new RESDretiringCommandOut(to, type, host);
        case ManagerKind::REGMGR:
            break;
    }
    if (role == ElectionBareOut::REQUEST) {
        return new RegMgrrequestCommandOut(to, type, host);
    }
    if (role == ElectionBareOut::HEARTBEAT) {
        return new RegMgrheartbeatCommandOut(to, type, host);
    }
    return new RegMgrretiringCommandOut(to, type, host);
}

ManagerNoticeOut::ManagerNoticeOut(const ManagerKind& kind, const string& name, ElectionHost& host)
    : OutboundTransAction(kind.notify_code, SOCKET_STREAM), kind_(kind), host_name_(name), host_(host) {}

void ManagerNoticeOut::do_command() {
    stream_->encode();
    // route() follows the direction set on the stream: after encode() it writes the name, while
    // the same call in ElectionNotifyIn reads it.
    if (!stream_->route(host_name_)) {
        dprintfx(D_ALWAYS, "%s", kind_.send_failure);
        return;
    }
    const int rc = stream_->endofrecord(1);
    trace_end(stream_);
    status = rc;
}

int ManagerNoticeOut::reInit(int) {
    // Shutdown is tested before the counter, so it ends the retries even when one is left.
    if (host_.electionShuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", kind_.reinit_name);
        return 0;
    }
    // The counter starts at 1. The first failure compares 1 > 0 and returns 1, leaving 0; the
    // second compares 0 > 0 and returns 0. That makes two sends in total.
    return retries_left_-- > 0 ? 1 : 0;
}

void ManagerNoticeOut::set_thread_control() {
    Thread::loseControl();
}

ManagerNoticeOut* makeNoticeOut(const ManagerKind& kind, const string& name, ElectionHost& host) {
    switch (kind.id) {
        case ManagerKind::CM:
            return new CMnotifyStreamCommandOut(name, host);
        case ManagerKind::RESD:
            return new RESDnotifyStreamCommandOut(name, host);
        case ManagerKind::REGMGR:
            break;
    }
    return new RegMgrnotifyStreamCommandOut(name, host);
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    stream_->encode();
    int startd = startd_runs_here_;
    // Each step stores its result in status, so a failed write ends the command with a false
    // status and the record is not completed. The two integers have no labels on the wire; their
    // order is all that tells them apart.
    status = stream_->route(startd);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    int schedd = schedd_runs_here_;
    status = stream_->route(schedd);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    status = stream_->endofrecord(1);
    trace_end(stream_);
}

// ---- Inbound.

string ElectionCommandIn::sender() const {
    // An empty string is the one sign for "no usable sender", whether the stream is absent or the
    // peer is not a daemon. The handlers that act on the sender's name test for it before they
    // touch the election.
    if (stream_ == nullptr) {
        return string();
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    // Only a daemon (root with a daemon kind) takes part in the elections; anything else counts as no sender.
    return who.isDaemon() ? who.host() : string();
}

ManagerElection* ElectionCommandIn::election() const {
    // The cast is not checked at run time, so the entry that creates these commands must hand over
    // a ManagerElections, the type named by Component. A null is passed on, and the handlers then
    // do nothing to the election.
    auto* elections = static_cast<ManagerElections*>(data());
    return elections != nullptr ? &elections->of(kind_.id) : nullptr;
}

template <ManagerKind::Id K>
void ElectionRequestIn<K>::do_command() {
    const InTexts& t = kIn[K];
    const string from = sender();
    // The region manager's row has no such text, so its requests show up only in the transaction
    // trace.
    if (t.request_line != nullptr) {
        dprintfx(D_SCHEDULER, t.request_line, from.data());
    }
    dprintfx(kTransactionTrace, t.request_trace, from.data());
    ManagerElection* e = election();
    // The test stands after the traces, so a request without a usable sender still leaves a line,
    // with an empty host name.
    if (e == nullptr || from.empty()) {
        return;
    }
    e->request(from);
}

template <ManagerKind::Id K>
void ElectionHeartbeatIn<K>::do_command() {
    const InTexts& t = kIn[K];
    const string from = sender();
    dprintfx(D_SCHEDULER, t.heartbeat_line, from.data());
    dprintfx(kTransactionTrace, t.heartbeat_trace, from.data());
    ManagerElection* e = election();
    if (e == nullptr || from.empty()) {
        return;
    }
    // Only the region manager kind has this extra test, because a region manager serves certain
    // machines: a heartbeat from a host that cannot manage this one must not reach the election.
    if (K == ManagerKind::REGMGR && !e->canBeRegionManager(from)) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the "
                 "region "
                 "manager for local machine. So I will ignore this message\n",
                 from.data());
        return;
    }
    e->heartbeat(from);
}

template <ManagerKind::Id K>
void ElectionRetiringIn<K>::do_command() {
    const InTexts& t = kIn[K];
    const string from = sender();
    dprintfx(D_SCHEDULER, t.retiring_line, from.data());
    dprintfx(kTransactionTrace, t.retiring_trace, from.data());
    ManagerElection* e = election();
    // The order of the tests matters: isCandidate may be called only once e is known not to be
    // null. A notice from a host that is not a candidate is dropped with no more than the traces
    // above.
    if (e == nullptr || from.empty() || !e->isCandidate(from)) {
        return;
    }
    // The election gets the time at which this host handled the notice, since the message itself
    // carries none.
    e->retiring(from, kz_time());
}

template <ManagerKind::Id K>
void ElectionNotifyIn<K>::do_command() {
    static const char* fn = "virtual void CMnotifyCommandIn::do_command()";
    const InTexts& t = kIn[K];
    const string from = sender();
    dprintfx(D_SCHEDULER, t.notify_line, from.data());
    dprintfx(kTransactionTrace, t.notify_trace, from.data());
    ManagerElection* e = election();
    if (e == nullptr || from.empty()) {
        return;
    }
    // Dereferencing the stream is fine at this point, because sender() returns an empty string for
    // a null stream and the method has then already returned.
    const PeerIdentity who = PeerIdentity::of(*stream_);
    // A notice of this host's own master (this process, reached under another name of the host) is not
    // the local manager's: taking it as that would send the notices out again, to itself among others.
    if (who.isLocalRoot() && who.kind() == KIND_MASTER) {
        dprintfx(D_ALWAYS, "%s: a notice from this host's master (%s) is ignored.\n", dprintf_command(),
                 who.describe().data());
        return;
    }
    // With the master ruled out above, a local root peer is taken for the manager daemon of this
    // host. Its notice has no body, so this branch must return before the name is read below.
    const bool local = who.isLocalRoot();
    if (local) {
        if (K == ManagerKind::REGMGR) {
            // The local manager is judged by this host's own name, as there is no name in the
            // message to judge.
            if (!e->canBeRegionManager(e->hostName())) {
                dprintfx(
                    D_ALWAYS,
                    "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local "
                    "machine cannot be the region manager for local machine. So I will ginore this "
                    "notification.\n");
                return;
            }
            dprintfx(D_ALWAYS, "%s", t.notify_local);
        } else {
            dprintfx(D_SCHEDULER, "%s", t.notify_local);
        }
        e->sendNotifications();
        return;
    }
    // Two hosts matter from here on: from is the machine that sent the notice, name the manager it
    // announces. They may differ, so the region test looks at name and the candidate test at from.
    if (!stream_->route(name)) {
        dprintfx(D_ALWAYS, "%s", t.notify_cannot);
        // Only an unreadable name sets status to 0. A notice that was read but is refused leaves
        // status alone, as the transfer itself worked.
        status = 0;
        return;
    }
    if (K == ManagerKind::REGMGR && !e->canBeRegionManager(name)) {
        dprintfx(
            D_ALWAYS,
            "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the "
            "region manager for local machine. So I will ignore this notification.\n",
            name.data());
        return;
    }
    if (!e->isCandidate(from)) {
        return;
    }
    dprintfx(D_ALWAYS, t.notify_received, name.data());
    // The trade lasts until the method returns and so covers notify(). Refused notices have
    // returned earlier and do not touch the configuration lock.
    ConfigWriteTrade trade(e->configLock(), fn);
    e->notify(name);
}

template <ManagerKind::Id K>
void ElectionTimeoutIn<K>::do_command() {
    const InTexts& t = kIn[K];
    const string from = sender();
    dprintfx(D_SCHEDULER, t.timeout_line, from.data());
    dprintfx(kTransactionTrace, t.timeout_trace, from.data());
    // The name is read before the origin is tested, so the log tells which manager was reported
    // even when the report is then ignored.
    if (!stream_->route(name)) {
        dprintfx(D_ALWAYS, "%s", t.timeout_cannot);
        status = 0;
        return;
    }
    dprintfx(D_SCHEDULER, t.timeout_received, name.data());
    // The report is a local daemon's: from anywhere else it would only make this master ask around.
    if (!PeerIdentity::of(*stream_).isLocalRoot()) {
        dprintfx(D_ALWAYS, "%s: a timeout report from %s is not from a daemon of this node; ignored.\n",
                 dprintf_command(), PeerIdentity::of(*stream_).describe().data());
        return;
    }
    // There is no test for an empty sender here; the local root test above decides alone whether
    // the report counts.
    if (ManagerElection* e = election()) {
        e->timeout(string(name));
    }
}

// The member bodies are defined in this file while the header only declares them, so other files
// can link only against the instantiations listed here. A further kind needs one line for each of
// the five templates.
template class ElectionRequestIn<ManagerKind::CM>;
template class ElectionRequestIn<ManagerKind::RESD>;
template class ElectionRequestIn<ManagerKind::REGMGR>;
template class ElectionHeartbeatIn<ManagerKind::CM>;
template class ElectionHeartbeatIn<ManagerKind::RESD>;
template class ElectionHeartbeatIn<ManagerKind::REGMGR>;
template class ElectionRetiringIn<ManagerKind::CM>;
template class ElectionRetiringIn<ManagerKind::RESD>;
template class ElectionRetiringIn<ManagerKind::REGMGR>;
template class ElectionNotifyIn<ManagerKind::CM>;
template class ElectionNotifyIn<ManagerKind::RESD>;
template class ElectionNotifyIn<ManagerKind::REGMGR>;
template class ElectionTimeoutIn<ManagerKind::CM>;
template class ElectionTimeoutIn<ManagerKind::RESD>;
template class ElectionTimeoutIn<ManagerKind::REGMGR>;

void MasterProtocolResetCommand::do_command() {
    dprintfx(kTransactionTrace, "@@@ ProtocolReset\n");
    // A missing stream gives a default identity instead of a null dereference.
    const PeerIdentity who = stream_ != nullptr ? PeerIdentity::of(*stream_) : PeerIdentity();
    // readReset has to come before the test below, which compares the machine name from the
    // message with the peer's host. A peer on host a may announce a, but its message about b is
    // refused before apply(), so neither this process nor the daemons take it over.
    if (!readReset()) {
        return;
    }
    // A peer announces its own protocol version; only root on this host speaks for another machine.
    if (!who.isLocalRoot() && Machine::nameCompare(who.host().data(), machine_name.data()) != 0) {
        dprintfx(D_ALWAYS, "ProtocolReset: %s may not reset the protocol version of %s; not passed on.\n",
                 who.describe().data(), machine_name.data());
        return;
    }
    apply();
    // The handed-over component is a ControlSenders here, not the elections. Without it the reset
    // still takes effect in this process but is not passed on to the daemons.
    if (auto* senders = static_cast<ControlSenders*>(data())) {
        senders->reset_protocol(machine_name, version);
    }
}

/*
 * Carries a job step's status reports (transaction 158) and accounting reports (160) up a tree of
 * execution daemons to the job manager. An outbound transaction writes one record and reads back
 * an integer acknowledgement. If the parent cannot be reached or answers with a negative number,
 * the report is copied into a "Fail" transaction that goes straight to the job manager. The
 * inbound transactions read a child's record, find the step, check the sender, drop machines
 * outside the subtree and merge the rest under the step's tree lock. Statuses are merged before
 * the acknowledgement is sent, because the merge supplies its value; accounting is acknowledged
 * first and merged afterwards.
 */
#include "startd/tree/HierarchicalRelay.h"

#include <functional>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/StepReportBody.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "startd/InboundStartd.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"

namespace {

// The job manager machine of that host with a reference, or null.
Ref<Machine> schedd_machine(const string& host, const char* label) {
    return Ref<Machine>::adopt(Machine::get_machine(host.data()), label);
}

// Takes over the transaction in both outcomes, so a caller must not touch t afterwards. Returns 0
// when the host has no usable machine object, otherwise the result of queueSchedd, which callers
// compare with 1.
int queue_to_schedd(const string& host, OutboundTransAction* t, const string& step_id, const char* label) {
    Ref<Machine> m = schedd_machine(host, label);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        // The transaction is fresh from new and nobody else holds it; the short-lived Ref takes a
        // reference and gives it back at the end of the block, which disposes of the transaction
        // instead of leaking it.
        Ref<OutboundTransAction> dropped(t, label);
        return 0;
    }
    // Both kinds are set before queueing, since the transaction belongs to the queue afterwards.
    t->source_kind = KIND_STARTD;
    t->destination_kind = KIND_SCHEDD;
    // On the step's lane: its direct statuses and usage keep their order with the tree's.
    std::hash<std::string> h;
    // The same step id hashes to the same lane for the life of the process, which is what keeps
    // its reports in order. The modulo is taken on the unsigned hash, so the lane lies between 0
    // and kScheddLanes - 1: with 4 lanes, a hash of 10 would give lane 2.
    int lane = static_cast<int>(h(std::string(step_id.data())) % StartdStep::kScheddLanes);
    return km->queues().queueSchedd(t, lane);
}

// Gives an empty string while the transaction has no queue, so the log lines can use the result
// without a check of their own.
string peer_host(OutboundTransAction& t) {
    return t.queue() != nullptr ? t.queue()->host() : string();
}

// A missing host object counts as shutting down, so the reInit methods that ask here stop retrying
// in that case too.
bool shutting_down() {
    return StepHost::host() == nullptr || StepHost::host()->isShuttingDown();
}

// The common body of both variants of 158: 1 written, 0 failed (logged).
int write_status_body(KzStream& s, const string& step_id, long long dispatch_time, StatusSet& set) {
    // The order on the wire is step id, dispatch time, status set, end of record. The receiver
    // reports the first part it misses by the same order, so a change here must be made on the
    // reading side as well.
    s.encode();
    // route works on a modifiable variable, hence the local copies of the constant arguments.
    string id = step_id;
    // The dispatch time travels as an int. The receiver narrows its own step's time in the same
    // way before it compares the two.
    int t = static_cast<int>(dispatch_time);
    Element* e = &set;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%1$s: 8394-426 Cannot send step id %2$s.\n", dprintf_command(), step_id.data());
        return 0;
    }
    if (!s.route(t)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", dprintf_command(), step_id.data());
        return 0;
    }
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s status List.\n", dprintf_command(), step_id.data());
        return 0;
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", dprintf_command(),
                 step_id.data());
        return 0;
    }
    return 1;
}

// Unlike the status body, this one carries no dispatch time, so the receiver can match the report
// by step id alone. Both texts are format strings that must take exactly two strings: the command
// name, then the step id.
int write_acct_body(KzStream& s, const string& step_id, StatusSet& set, const char* list_text,
                    const char* eor_text) {
    s.encode();
    string id = step_id;
    Element* e = &set;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%1$s: 8394-426 Cannot send step id %2$s.\n", dprintf_command(), step_id.data());
        return 0;
    }
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, list_text, dprintf_command(), step_id.data());
        return 0;
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, eor_text, dprintf_command(), step_id.data());
        return 0;
    }
    return 1;
}

// Returns 1 for whatever number arrives, a negative one included: 0 means that no answer could be
// read, not that the peer refused. Callers leave on 0 before they look at ack, so a broken
// connection is not mistaken for an unknown step.
int read_ack(KzStream& s, int& ack, const string& step_id) {
    s.decode();
    // Preset so that ack holds a defined, negative value if the read fails.
    ack = -1;
    if (!(s.skiprecord() && s.route(ack))) {
        dprintfx(D_ALWAYS, "%1$s: 8394-427 Error receiving acknowledgement for step %2$s.\n",
                 dprintf_command(), step_id.data());
        return 0;
    }
    return 1;
}

// The text must take two strings, the machine name and the state name, in that order. Entries
// lacking a machine or a status are passed over.
void log_set(StatusSet& set, const char* text) {
    StatusSet::cursor_t c = nullptr;
    for (StatusSet::AttributedAssociation* a = set.next(c); a != nullptr; a = set.next(c)) {
        if (a->object != nullptr && a->attribute != nullptr) {
            dprintfx(D_HIERARCHICAL, text, a->object->name().data(), a->attribute->stateName());
        }
    }
}

int answer(NetRecordStream& s, int ack) {
    s.encode();
    return s.route(ack) && s.endofrecord(1);
}

}  // namespace

// Merges by machine: a machine already in the target set has its status updated, a new one is
// appended at the end. With m1 in the target and m1, m2 in the source, the target ends up with m1
// updated and m2 added. The source keeps its entries, so a transaction can pass its report on and
// still be destroyed normally.
void append_statuses(StatusSet& to, StatusSet& from, bool usage) {
    StatusSet::cursor_t c = nullptr;
    for (StatusSet::AttributedAssociation* a = from.next(c); a != nullptr; a = from.next(c)) {
        if (a->object == nullptr || a->attribute == nullptr) {
            continue;
        }
        Status* target = to.getAttribute(*a->object);
        if (target == nullptr) {
            // The new association brings its own status object, which is then filled by the same
            // update call as an existing one.
            auto* added = new StatusSet::AttributedAssociation(*a->object);
            StatusSet::cursor_t at = nullptr;
            to.insert_last(added, at);
            target = added->attribute;
        }
        target->update(*a->attribute);
        // Usage is copied only on request: the 158 path passes false, the 160 path true. The
        // duplicate keeps the two sets from sharing one usage record, as they belong to
        // transactions with separate lifetimes.
        if (usage && a->attribute->dispatchUsage() != nullptr) {
            // A new record without reference: the status takes the first.
            target->dispatchUsage(a->attribute->dispatchUsage()->dup());
        }
    }
}

// Three things must hold together: the peer is a daemon, it is an execution daemon, and its host
// is a direct child of this node in this step's tree. A grandchild is therefore refused, since its
// reports are expected to come through its own parent.
bool tree_sender_ok(const NetRecordStream& stream, const StartdStep& step, const char* what) {
    PeerIdentity who = PeerIdentity::of(stream);
    if (who.isDaemon() && who.kind() == KIND_STARTD && step.isDirectChild(who.host())) {
        return true;
    }
    dprintfx(
        D_ALWAYS,
        "%s: The %s for step %s from %s is refused: it is taken only from the execution daemon of a child of "
        "this node in the step's tree.\n",
        dprintf_command(), what, step.id().data(), who.describe().data());
    return false;
}

// Prunes the set in place. If the subtree below this node holds m2 and m3 and the report names m2,
// m3 and m9, the entry for m9 is logged and deleted. An entry without a machine is dropped as well
// and logged as "(none)".
void keep_subtree(StatusSet& set, const StartdStep& step, const char* what) {
    // Entries are collected first and removed in a second pass, so the cursor of the first loop
    // does not step through a list that is changing under it.
    std::vector<StatusSet::AttributedAssociation*> outside;
    StatusSet::cursor_t c = nullptr;
    for (StatusSet::AttributedAssociation* a = set.next(c); a != nullptr; a = set.next(c)) {
        if (a->object == nullptr || !step.inSubtree(a->object->name())) {
            outside.push_back(a);
        }
    }
    UiList<StatusSet::AttributedAssociation>& list = set.getList();
    for (StatusSet::AttributedAssociation* a : outside) {
        // Logged before the removal, because the name is read through the entry that is about to
        // be deleted.
        dprintfx(D_ALWAYS,
                 "%s: The %s for step %s names machine %s outside the step's tree below this node; it is "
                 "dropped.\n",
                 dprintf_command(), what, step.id().data(),
                 a->object != nullptr ? a->object->name().data() : "(none)");
        StatusSet::cursor_t at = nullptr;
        // delete_elem unlinks the entry and hands it back, and the delete frees it; unlinking
        // alone would leak it.
        delete list.delete_elem(a, at);
    }
}

// ---------------------------------------------------------------------------------------------------------
// 158 to the parent (or the job manager at level 0)

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(const string& step_id,
                                                                             const string& schedd_host,
                                                                             long long dispatch_time)
    : OutboundTransAction(158, SOCKET_STREAM),
      step_id_(step_id),
      schedd_host_(schedd_host),
      dispatch_time_(dispatch_time) {}

HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction() {
    // Placed in the destructor so that the count drops once however the transaction ended:
    // delivered, refused or given up. The host may already be gone by then, hence the second test.
    if (step_removed_ == 1 && StepHost::host() != nullptr) {
        StepHost::host()->starterTableRef().decrShutdownActiveCount();
    }
}

void HierarchicalStatusOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Hands the statuses to a direct transaction. The text must take three strings: the peer's host,
// the step id and the job manager's host. It is used only if queueing succeeded; otherwise a fixed
// failure message is logged.
void HierarchicalStatusOutboundTransaction::sendToSchedd(const char* why) {
    auto* t = new HierarchicalStatusFailOutboundTransaction(step_id_, dispatch_time_);
    // Copied rather than moved, as set_ still belongs to this transaction and goes away with it.
    append_statuses(t->statuses(), set_, false);
    if (queue_to_schedd(schedd_host_, t, step_id_, "HierarchicalStatusOutboundTransaction") == 1) {
        dprintfx(D_ALWAYS, why, peer_host(*this).data(), step_id_.data(), schedd_host_.data());
    } else {
        dprintfx(
            D_ALWAYS,
            "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status updation to Schedd "
            "failed.\n",
            peer_host(*this).data(), step_id_.data());
    }
}

void HierarchicalStatusOutboundTransaction::do_command() {
    string when = dispatch_time_text(dispatch_time_);
    dprintfx(D_HIERARCHICAL,
             "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n",
             peer_host(*this).data(), step_id_.data(), when.data());
    // A status of 0 marks the transaction as failed. Leaving here also avoids waiting for an
    // acknowledgement to a record that was not completely written.
    if (!(status = write_status_body(*stream_, step_id_, dispatch_time_, set_))) {
        return;
    }
    if (!(status = read_ack(*stream_, ack_, step_id_))) {
        return;
    }
    dprintfx(D_HIERARCHICAL, "H_STATUS_SEND: Status List routed to %s for step %s, dispatched at (%s).\n",
             peer_host(*this).data(), step_id_.data(), when.data());
    log_set(set_, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n");
    dprintfx(D_HIERARCHICAL, "ZOL: H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n",
             ack_, peer_host(*this).data(), step_id_.data());
    // 99 is not a plain acknowledgement: the peer now expects one more record holding the number
    // of networks. It goes out on the same stream, so it must be written before this method
    // returns. Without a host object the number sent is 0.
    if (ack_ == 99) {
        int networks = StepHost::host() != nullptr ? StepHost::host()->numberOfNetworks() : 0;
        dprintfx(D_NETWORKS, "ZOL: %s: Send number_of_network=%d to Schedd on %s\n", dprintf_command(),
                 networks, peer_host(*this).data());
        stream_->encode();
        if (!(stream_->route(networks) && stream_->endofrecord(1))) {
            // A failure here is logged but leaves status as it was, because the status report
            // itself has already been acknowledged.
            dprintfx(D_ALWAYS, "ZOL: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n",
                     dprintf_command(), networks, peer_host(*this).data(), 0);
        }
        return;
    }
    // The destination is not tested here, unlike in the accounting variant. At tree level 0 a
    // refusal by the job manager therefore also leads to the direct transaction, and a second
    // refusal there removes the step from this node.
    if (ack_ < 0) {
        sendToSchedd(
            "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be sent to "
            "Schedd on %s.\n");
    }
}

// The result decides about another attempt: 1 asks for a retry, 0 ends the transaction. With a
// parent as destination there is no retry; the report changes its route instead.
int HierarchicalStatusOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
    if (destination_kind == KIND_SCHEDD) {
        // Already on its way to the job manager (tree level 0, or forced): retried as the direct statuses
        // are.
        return shutting_down() ? 0 : 1;
    }
    // Must come before the return: once this transaction ends, its status set is gone, and the
    // copy made here is what still carries the report.
    sendToSchedd(
        "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to Schedd on %s.\n");
    // No further attempt to the parent.
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// 158 straight to the job manager

HierarchicalStatusFailOutboundTransaction::HierarchicalStatusFailOutboundTransaction(const string& step_id,
                                                                                     long long dispatch_time)
    : OutboundTransAction(158, SOCKET_STREAM), step_id_(step_id), dispatch_time_(dispatch_time) {}

void HierarchicalStatusFailOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Same exchange as with a parent, but this is the last stop: there is no further route if the job
// manager refuses.
void HierarchicalStatusFailOutboundTransaction::do_command() {
    string when = dispatch_time_text(dispatch_time_);
    dprintfx(D_HIERARCHICAL,
             "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n",
             peer_host(*this).data(), step_id_.data(), when.data());
    if (!(status = write_status_body(*stream_, step_id_, dispatch_time_, set_))) {
        return;
    }
    if (!(status = read_ack(*stream_, ack_, step_id_))) {
        return;
    }
    dprintfx(D_HIERARCHICAL,
             "H_STATUS_SEND: Status List routed successfully to %s for step %s, dispatched at (%s).\n",
             peer_host(*this).data(), step_id_.data(), when.data());
    dprintfx(D_HIERARCHICAL, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack_,
             peer_host(*this).data(), step_id_.data());
    if (ack_ == 99) {
        // The job manager waits for the number of networks after 99.
        int networks = StepHost::host() != nullptr ? StepHost::host()->numberOfNetworks() : 0;
        stream_->encode();
        if (!(stream_->route(networks) && stream_->endofrecord(1))) {
            dprintfx(D_ALWAYS, "ZOL: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n",
                     dprintf_command(), networks, peer_host(*this).data(), 0);
        }
        return;
    }
    // A refusal by the job manager means that it no longer knows the step, so the step is removed
    // here too. This is the one place among these transactions where an acknowledgement changes
    // the node's own jobs.
    if (ack_ < 0) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will be "
                 "removed from "
                 "this node.\n",
                 peer_host(*this).data(), step_id_.data());
        if (StepHost::host() != nullptr) {
            StepHost::host()->removeJob(step_id_);
        }
    }
}

// Retries until shutdown, whatever the reason of the failure, since no other destination is left
// to fall back on.
int HierarchicalStatusFailOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n");
    return shutting_down() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// 158 received from a child

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
    PeerIdentity who = PeerIdentity::of(*stream_);
    const string& peer = who.host();
    int t = 0;
    // Fills the step id, time and set in wire order and tells which part was missing first. The id
    // is tested before the others because the later messages print it.
    StepReportBody::Missing missing = StepReportBody::readStatus(*stream_, step_id_, t, set_);
    if (missing == StepReportBody::STEP_ID) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n", peer.data());
        // Nothing is answered to an unreadable report, so the child's read of the acknowledgement
        // fails rather than yielding a number.
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ HierarchicalStatusCmd stepid %s\n", step_id_.data());
    if (missing == StepReportBody::DISPATCH_TIME) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 peer.data(), step_id_.data());
        status = 0;
        return;
    }
    dispatch_time_ = t;
    string when = dispatch_time_text(dispatch_time_);
    dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             step_id_.data(), when.data(), peer.data());
    if (missing == StepReportBody::REPORT) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 step_id_.data(), when.data(), peer.data());
        status = 0;
        return;
    }
    // Stays -1 for an unknown step, a refused sender and a wrong dispatch time alike. The child
    // reacts to each of them in the same way, by sending its statuses straight to the job manager.
    int ack = -1;
    bool in_hic = false;
    StepRef step = StartdEntry::componentOf<StarterTable>(data())->findTreeStep(step_id_, fn, &in_hic);
    if (step) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_RECEIVE: Found corresponding StartdStep for %s (dispatched at %s).\n",
                 step_id_.data(), when.data());
    } else {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Could not find corresponding StartdStep for %s (dispatched at %s).\n",
                 step_id_.data(), when.data());
    }
    if (step && !tree_sender_ok(*stream_, *step, "status report")) {
        // Clearing the reference is how a check refuses the report: the later blocks are skipped
        // and the preset -1 is answered.
        step.reset();
    }
    // Keeps a report from an earlier dispatch of the same step id out of the current run. If the
    // step was dispatched at 1700000007 and the report says 1700000000, it is refused. A time of 0
    // in the report skips the comparison.
    if (step && dispatch_time_ != 0 && dispatch_time_ != static_cast<int>(step->dispatchTime())) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time "
                 "(%s), for "
                 "step %s.\n",
                 when.data(), dispatch_time_text(step->dispatchTime()).data(), step_id_.data());
        step.reset();
    }
    if (step) {
        // Pruning comes before the merge, so receiveChildStatus sees only machines below this
        // node.
        keep_subtree(set_, *step, "status report");
        // The lock ends with this block, so the acknowledgement is written without it and a slow
        // peer does not hold up other work on the tree.
        StartdStep::TreeLock lock(*step);
        ack = step->receiveChildStatus(peer, set_);
    }
    // If the answer cannot be sent, the merged statuses stay in place; the child may then report
    // them again by another route.
    if (!answer(*stream_, ack)) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error sending acknowledgement for step %s.\n", step_id_.data());
    }
}

// ---------------------------------------------------------------------------------------------------------
// 160 to the parent (or the job manager at level 0)

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(const string& step_id,
                                                                         const string& schedd_host)
    : OutboundTransAction(160, SOCKET_STREAM), step_id_(step_id), schedd_host_(schedd_host) {}

void HierarchicalAcctOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Here the text takes four strings, the command name coming before the peer, the step id and the
// job manager's host. The usage records are copied along, as they are the content of an accounting
// report.
void HierarchicalAcctOutboundTransaction::sendToSchedd(const char* why) {
    auto* t = new HierarchicalAcctFailOutboundTransaction(step_id_);
    append_statuses(t->usage(), set_, true);
    if (queue_to_schedd(schedd_host_, t, step_id_, "HierarchicalAcctOutboundTransaction") == 1) {
        dprintfx(D_HIERARCHICAL, why, dprintf_command(), peer_host(*this).data(), step_id_.data(),
                 schedd_host_.data());
    } else {
        dprintfx(D_HIERARCHICAL,
                 "%s: Can not connect to Startd on %s. The accounting updation to Schedd failed.\n",
                 dprintf_command(), peer_host(*this).data());
    }
}

void HierarchicalAcctOutboundTransaction::do_command() {
    if (!(status = write_acct_body(*stream_, step_id_, set_, "%s: Cannot send step %s accounting List.\n",
                                   "%s: Cannot send end of record for step %s status.\n"))) {
        return;
    }
    if (!(status = read_ack(*stream_, ack_, step_id_))) {
        return;
    }
    dprintfx(D_HIERARCHICAL, "%s: Acknowledgement, %d, received from %s for job step %s.\n",
             dprintf_command(), ack_, peer_host(*this).data(), step_id_.data());
    // At tree level 0 the refusal came from the job manager itself, so sending the same figures
    // there again would gain nothing. Only a refusal by a parent changes the route.
    if (ack_ < 0 && destination_kind != KIND_SCHEDD) {
        sendToSchedd(
            "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent to Schedd on "
            "%s.\n");
    }
}

// Lost periodic totals can be given up because later ones replace them, while the final usage has
// no successor. That is why the two are treated differently on the direct route.
int HierarchicalAcctOutboundTransaction::reInit(int) {
    if (destination_kind == KIND_SCHEDD) {
        // At tree level 0 it goes to the job manager already: periodic totals are not repeated, the final
        // usage is.
        StatusSet::cursor_t c = nullptr;
        StatusSet::AttributedAssociation* first = set_.next(c);
        // The first entry stands for the whole set. If its status is terminated the report is
        // retried unless the node is shutting down; if it is still running, or the set is empty,
        // the result is 0.
        bool final_usage =
            first != nullptr && first->attribute != nullptr && first->attribute->isTerminated();
        return final_usage && !shutting_down() ? 1 : 0;
    }
    sendToSchedd("%s: Can't connect to Startd on %s. The accounting will be sent to Schedd on %s.\n");
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// 160 straight to the job manager

HierarchicalAcctFailOutboundTransaction::HierarchicalAcctFailOutboundTransaction(const string& step_id)
    : OutboundTransAction(160, SOCKET_STREAM), step_id_(step_id) {}

void HierarchicalAcctFailOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void HierarchicalAcctFailOutboundTransaction::do_command() {
    if (!(status = write_acct_body(*stream_, step_id_, set_, "%s: Cannot send step %s Acct List.\n",
                                   "%s: Cannot send end of record for step %s Acct.\n"))) {
        return;
    }
    if (!(status = read_ack(*stream_, ack_, step_id_))) {
        return;
    }
    dprintfx(D_HIERARCHICAL, "%s: Acknowledgement, %d, received from %s for job step %s.\n",
             dprintf_command(), ack_, peer_host(*this).data(), step_id_.data());
    // The refusal is only logged. In contrast to the status variant, the step is not removed from
    // this node.
    if (ack_ < 0) {
        dprintfx(D_HIERARCHICAL, "%s: The Schedd on %s, does not recognize job step %s.\n", dprintf_command(),
                 peer_host(*this).data(), step_id_.data());
    }
}

// No distinction between periodic and final usage is made on this path: whatever was rerouted is
// retried until shutdown.
int HierarchicalAcctFailOutboundTransaction::reInit(int) {
    return shutting_down() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// 160 received from a child

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalAcctUpdateInboundTransaction::do_command()";
    PeerIdentity who = PeerIdentity::of(*stream_);
    const string& peer = who.host();
    StepReportBody::Missing missing = StepReportBody::readUsage(*stream_, step_id_, set_);
    if (missing == StepReportBody::STEP_ID) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", peer.data());
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", step_id_.data(), peer.data());
    if (missing == StepReportBody::REPORT) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n",
                 step_id_.data(), peer.data());
        status = 0;
        return;
    }
    StarterTable& table = *StartdEntry::componentOf<StarterTable>(data());
    // The regular table is asked first, and the reconstructed one only if that finds nothing. The
    // "could not find" message in between is therefore not yet a refusal.
    StepRef step = table.getEntryRef(step_id_, fn);
    if (step) {
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Found corresponding StartdStep for %s.\n", step_id_.data());
    } else {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Could not find corresponding StartdStep for %s.\n",
                 step_id_.data());
        step = table.getHicEntry(step_id_, fn);
        if (step) {
            dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Found StartdStep for %s in reconstructed  Table.\n",
                     step_id_.data());
        } else {
            dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Could not find StartdStep for %s in reconstructed  Table.\n",
                     step_id_.data());
        }
    }
    if (step && !tree_sender_ok(*stream_, *step, "accounting report")) {
        step.reset();
    }
    // 1 says that the step is known and the sender accepted, not that the figures were merged,
    // which happens after the answer. With -1 a child that reported to its parent sends its usage
    // to the job manager instead.
    int ack = step ? 1 : -1;
    // A failed answer does not stop the merge below; the figures have been read completely and are
    // still used.
    if (!answer(*stream_, ack)) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error sending acknowledgement for step %s.\n", step_id_.data());
    }
    if (!step) {
        return;
    }
    dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n",
             peer.data(), step_id_.data());
    keep_subtree(set_, *step, "accounting report");
    // Held to the end of the method. The answer is already out, so no network traffic takes place
    // under the lock.
    StartdStep::TreeLock lock(*step);
    step->receiveChildAcct(peer, set_);
}

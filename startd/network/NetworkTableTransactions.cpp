/*
 * Sends one step's network tables between neighbouring execution daemons and handles those that
 * arrive. queue_network_table wraps a table in an outbound transaction on the target machine's
 * queue. That transaction writes the table, then reads the answer from the same stream and records
 * it on the table, while reInit limits the repeats. On the receiving side the inbound transaction
 * decodes the table, finds the step by the id inside it, checks that the sender is a tree
 * neighbour, and passes the table down or up according to which neighbour sent it.
 */
#include "startd/network/NetworkTableTransactions.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"

namespace {

constexpr unsigned int kRouteWord = 0x440000D4;

// Falls back to a placeholder when the transaction has no queue or the queue has no machine, so
// log lines and the rejection in reInit can use the result unchecked.
string queue_host(OutboundTransAction& t) {
    MachineQueue* q = t.queue();
    Machine* m = q != nullptr ? q->machine() : nullptr;
    return m != nullptr ? m->name() : string("(unknown)");
}

}  // namespace

// An empty name is answered without a lookup. The lookup hands over a counted reference, which is
// given back at once because only the machine's existence matters here.
bool known_host(const string& host) {
    Machine* m = host.length() > 0 ? Machine::get_machine(host.data()) : nullptr;
    if (m == nullptr) {
        return false;
    }
    m->rel_ref("known_host");
    return true;
}

int queue_network_table(const string& host, KzSwitchTable* table) {
    Machine* m = host.length() > 0 ? Machine::get_machine(host.data()) : nullptr;
    // A machine that is listed but is not a KzMachine is treated like an unknown host: its
    // reference is released and 0 returned. The cast of a null pointer is null too, so one test
    // covers both cases.
    auto* km = dynamic_cast<KzMachine*>(m);
    if (km == nullptr) {
        if (m != nullptr) {
            m->rel_ref("queue_network_table");
        }
        return 0;
    }
    auto* t = new NetworkTableOutboundTransaction(table);
    t->source_kind = KIND_STARTD;
    t->destination_kind = KIND_STARTD;
    km->queues().queueStartd(t);
    // km is the same object as m, so the reference may be dropped only after the queueing is done.
    m->rel_ref("queue_network_table");
    return 1;
}

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(KzSwitchTable* table)
    : OutboundTransAction(212, SOCKET_STREAM), table_(table) {
    // The table must outlive its stay in the queue, whatever the caller does with its own
    // reference; the destructor releases this one.
    table_->get_ref(nullptr);
}

NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction() {
    table_->rel_ref(nullptr);
}

void NetworkTableOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void NetworkTableOutboundTransaction::do_command() {
    static const char* fn = "virtual void NetworkTableOutboundTransaction::do_command()";
    const string step_id = table_->stepId;
    stream_->set_command(routeFlag());
    dprintfx(D_STEP, "NTBL: Routing Network Table to %s for job step %s.\n", queue_host(*this).data(),
             step_id.data());
    stream_->encode();
    Element* e = table_;
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "NTBL:%s: Cannot send Network Table %s.\n", fn, step_id.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "NTBL:%s: Cannot send end of record for step %s Network Table.\n", fn,
                 step_id.data());
        return;
    }
    stream_->decode();
    // The answer is read into a copy, so ack_ keeps its former value when the reply cannot be
    // read. skiprecord has to succeed before the int is routed.
    int ack = ack_;
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "NTBL:%s: Error receiving acknowledgement for step %s.\n", fn, step_id.data());
        return;
    }
    ack_ = ack;
    // A negative answer is still a completed exchange: status stays non-zero and only the table's
    // sent mark becomes 0. An answer of 0 or more marks it sent.
    if (ack_ < 0) {
        dprintfx(D_ALWAYS, "%s: The remote host (%s) does not know the Job Step %s .\n", fn,
                 queue_host(*this).data(), step_id.data());
        table_->isSent(0);
    } else {
        table_->isSent(1);
    }
}

// Answers 1 to try again and 0 to give up, going by the transaction's own count and not by the
// argument. The count rises before the test: with a limit of 9, failures 1 to 9 answer 1, and the
// tenth answers 0 and rejects the step. During shutdown, or without a host object, it gives up
// without counting or rejecting.
int NetworkTableOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int NetworkTableOutboundTransaction::reInit(int)";
    StepHost* d = StepHost::host();
    if (d == nullptr || d->isShuttingDown()) {
        return 0;
    }
    ++retry_count_;
    dprintfx(D_ALWAYS, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=%d.\n", retry_count_);
    if (retry_count_ <= kRetryLimit) {
        return 1;
    }
    // The step may have left the starter table since the table was queued; then there is nothing
    // to reject.
    StepRef step = d->starterTableRef().getEntryRef(table_->stepId, fn);
    if (step) {
        step->rejectJob(28, queue_host(*this));
    }
    return 0;
}

void NetworkTableInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Each path reaches the reply at the end, because the sender waits for it. ack_ starts at -1 and
// becomes 1 only when the step is found and the sender is its neighbour, so a refused sender reads
// the same -1 as one whose step is unknown.
void NetworkTableInboundTransaction::do_command() {
    static const char* fn = "virtual void NetworkTableInboundTransaction::do_command()";
    PeerIdentity who = PeerIdentity::of(*stream_);
    const string peer = who.host();
    dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table from %s.\n", peer.data());
    stream_->set_command(kRouteWord);
    Ref<KzSwitchTable> table(new KzSwitchTable(), fn);
    Element* target = table.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table form %s .\n", peer.data());
    } else {
        const string step_id = table->stepId;
        StepRef step = component<StarterTable>()->getEntryRef(step_id, fn);
        dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table Step %s.\n", step_id.data());
        dprintfx(D_TRANSACTION, "@@@ NetworkTableCmd stepid %s\n", step_id.data());
        if (!step) {
            dprintfx(D_ALWAYS,
                     "NTBL: Network Table for Step %s , which does not exist, received from  child %s.\n",
                     step_id.data(), peer.data());
        } else if (!step->isTreeNeighbour(peer)) {
            // Only the execution daemons next to this node in the step's tree exchange its tables.
            refuseSender("a network table comes only from the step's parent or children in its tree");
        } else {
            ack_ = 1;
            // At tree level 0 the parent's name is not compared at all, so a neighbour that passed
            // the check above is handled as a child there.
            if (step->treeLevel() > 0 && Machine::nameCompare(peer.data(), step->parentNode().data()) == 0) {
                dprintfx(D_STEP, "NTBL: Network Table for Step %s received from  parent %s.\n",
                         step_id.data(), peer.data());
                step->sendNetworkTableToChildren(table.get());
                step->buildNetworkTables(table.get());
            } else {
                dprintfx(D_STEP, "NTBL: Network Table for Step %s received from  child %s.\n", step_id.data(),
                         peer.data());
                step->receivedNetworkTableFromChild(peer, table.get());
            }
        }
    }
    // The reply follows the handling of the table, so the sender waits until the calls above have
    // returned.
    stream_->encode();
    if (!(status = stream_->route(ack_) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "NTBL: Cannot send ack. errno  = %d .\n", errno);
    }
}

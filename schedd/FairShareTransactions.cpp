/*
 * Carries fair-share usage between this daemon's global table and the central manager. Inbound
 * orders empty or replace the global table. Outbound transactions send a table, and their
 * destructor, not do_command, applies the manager's answer to the process-wide switches. The
 * fair_share functions feed both: they add step usage, queue tables and write the global one back.
 * Ownership follows one test throughout: a table that is not FairShare::global belongs to whoever
 * holds it last.
 */
#include "schedd/FairShareTransactions.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/FairShare.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"

namespace {

const char* order_name(int order) {
    switch (order) {
        case 0:
            return "FAIR_SHARE_RESET";
        case 1:
            return "FAIR_SHARE_RESTORE";
        default:
            return "FAIR_SHARE_UNKNOWN";
    }
}

}  // namespace

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

// ---- 155

void FairShareOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void FairShareOrderInboundTransaction::do_command()";
    FairShareHashtable& global = served<FairShareHashtable>(*this);
    // Turns the stream to sending and returns whether the answer went out, which becomes the
    // transaction's status. A refused order that is answered with -1 therefore still ends with a
    // good status.
    auto reply = [&](int code) {
        stream_->encode();
        bool ok = stream_->route(code) && stream_->endofrecord(1);
        if (!ok) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn,
                     code);
        }
        return ok;
    };
    int order = -1;
    if (!stream_->route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        status = reply(-1);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, order_name(order));
    dprintfx(D_TRANSACTION, "@@@ FairShareOrderCmd fairshare %s\n", order_name(order));
    // An order other than 0 or 1, say 7, is logged as FAIR_SHARE_UNKNOWN, skips both branches and
    // is still answered with 0.
    if (order == 0) {
        global.clear_db(fn);
    } else if (order == 1) {
        // The table is read into a separate object first, so the global one stays untouched until
        // the whole transfer has succeeded.
        auto* received = new FairShareHashtable();
        const int rc = received->routeTable(*stream_);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 received->name().data(), rc);
        // routeTable reports success as non-zero, so 0 is the failure here.
        if (!rc) {
            // A table that did not arrive whole changes nothing.
            delete received;
            status = reply(-1);
            return;
        }
        global.clear_db_and_add(received, fn);
        received->clear((received->name() + " Destructor").data());
        delete received;
    }
    status = reply(0);
}

// ---- 153

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table)
    : OutboundTransAction(153, SOCKET_STREAM), table_(table) {
    destination_kind = KIND_CENTRAL_MANAGER;
    // fetch_add returns the value before the addition; adding 1 logs the count including this
    // transaction. The destructor subtracts in the same way.
    const int n = cur_total_transactions.fetch_add(1) + 1;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             n);
}

// Acts on the outcome left in return_code_: negative for no answer, 0 for fair share off at the
// manager, positive for its interval. The table's name is used up to the last message, so the
// table is deleted at the very end.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    const int n = cur_total_transactions.fetch_sub(1) - 1;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             n);
    const char* name = table_ != nullptr ? table_->name().data() : "";
    // A transaction destroyed without ever running do_command also lands here, because
    // return_code_ starts at -1.
    if (return_code_ < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    } else if (return_code_ == 0) {
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is "
            "turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
            name);
        FairShare::isOn.store(false);
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        // The exchange stores the new interval and yields the old one in one step. With 3600 in
        // force and an answer of 7200, old is 3600 and the change is logged; an equal answer stays
        // quiet.
        const int old = FairShare::fair_share_interval.exchange(return_code_);
        if (old != return_code_) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                     "with the CM.\n",
                     old, return_code_);
        }
        FairShareHashtable::interval(return_code_);
    }
    // The global table outlives the transaction. Its waiting mark is cleared only after a positive
    // answer, so after a failure or a 0 the data still counts as unsent.
    if (table_ != nullptr && table_ == FairShare::global) {
        if (return_code_ > 0 && FairShare::wait_to_be_sent.exchange(false)) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
        }
    } else if (table_ != nullptr) {
        table_->clear((table_->name() + " Destructor").data());
        delete table_;
    }
}

void SendFairShareDataOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    // Reset before anything can fail, so that each early return below leaves the destructor with
    // "no answer".
    return_code_ = -1;
    if (table_ == nullptr) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n",
                 fn);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn,
             table_->name().data());
    stream_->encode();
    int routed = 0;
    {
        // The global table changes under its lock only; the transaction's own table is its alone.
        const bool global = table_ == FairShare::global;
        // The lock is released before the end of the record and the wait for the answer, so other
        // users of the table do not wait for the manager's reply.
        if (global) {
            table_->lock().lock();
        }
        routed = table_->routeTable(*stream_);
        if (global) {
            table_->lock().unlock();
        }
    }
    if (!routed) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 table_->name().data());
        status = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    stream_->decode();
    int code = -1;
    // The rest of the current record must be skipped before the answer can be read. On failure
    // code is discarded and return_code_ stays -1.
    if (!(status = stream_->skiprecord() && stream_->route(code))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
        return;
    }
    return_code_ = code;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, code);
}

// ---- The daemon's calls

namespace fair_share {

// Takes over any table other than the global one, even when it returns false for want of a frame:
// the caller must not use or delete it afterwards.
bool send(FairShareHashtable* table) {
    auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    FairShareHashtable* t = table != nullptr ? table : FairShare::global;
    if (frame == nullptr || t == nullptr) {
        if (t != nullptr && t != FairShare::global) {
            delete t;
        }
        return false;
    }
    return frame->queueNegotiator(new SendFairShareDataOutboundTransaction(t)) != 0;
}

void addStep(ScheddStep* step, int vacating, const char* label) {
    KwStep* kw = step != nullptr ? step->step() : nullptr;
    if (kw == nullptr || !FairShare::isOn.load() || FairShare::global == nullptr) {
        return;
    }
    // The usage object belongs to this function from here on; each path below either hands it to
    // send or deletes it.
    FairShareHashtable* usage = kw->getFairShareData(label, vacating);
    if (usage == nullptr) {
        return;
    }
    FairShareHashtable::interval(FairShare::fair_share_interval.load());
    // The global table must take the usage before send is called, since send may delete it.
    FairShare::global->add(usage, label);
    const Job* job = kw->job();
    const string scheduler = job != nullptr ? job->schedulerId() : string();
    // Only a completion under an empty or built-in scheduler name is sent at once. A vacate
    // (vacating 1), or a step of another scheduler, is counted in the global table alone.
    if (vacating == 0 && (scheduler.empty() || scheduler == "_Keldanoria_scheduler_ID_")) {
        send(usage);  // the transaction owns the step's usage now
        return;
    }
    delete usage;
}

void afterSendAllJobs() {
    if (FairShare::global == nullptr) {
        return;
    }
    if (FairShare::isOn.load()) {
        // Null stands for the global table, which the transaction sends but does not delete.
        send(nullptr);
    } else if (!FairShare::wait_to_be_sent.exchange(true)) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 FairShare::global->name().data());
    }
}

void writeBack(const char* label) {
    if (FairShare::global == nullptr) {
        return;
    }
    FairShareHashtable::interval(FairShare::fair_share_interval.load());
    // The lock is held over the whole update, so no other holder of it can change entries while
    // they are brought up to date and written.
    std::lock_guard<std::mutex> g(FairShare::global->lock());
    FairShare::global->update_all(static_cast<long long>(kz_time()), label);
}

}  // namespace fair_share

// The job manager's fair-share exchanges with the central manager.
//
// FairShareOrderInboundTransaction (155 "FairShareOrderCmd"), from the central manager only: an order
// (int): 0 empty the fair-share table and its fair_share_queue file; 1 replace the table by the one that
// follows (its wire form, kzrapi/file/FairShareHashtable.h: the name item 108001, the entry count, the
// FairShareData Elements); any other order changes nothing. Answered with one int: 0, or -1 when the order
// or the table could not be read (nothing changed).
//
// SendFairShareDataOutboundTransaction (153), to the negotiator: a fair-share table in that wire form and
// the end of the record; the answer is one int, the negotiator's fair-share interval (0: fair share is
// off there). When the transaction ends: no answer, a warning (the global table stays marked to be sent);
// 0, fair share is switched off here; a positive interval is adopted (with a warning when it differs) and
// the global table is no longer marked to be sent. A table other than the global one is the
// transaction's and is deleted with it.
#pragma once

#include <atomic>

#include "kzrapi/net/TransAction.h"

class FairShareHashtable;
class ScheddStep;

class FairShareOrderInboundTransaction : public InboundTransAction {
public:
    using Component = FairShareHashtable;
    FairShareOrderInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(155, stream, peer) {}

    void do_command() override;
};

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
public:
    // Sends table (the global one, or one the transaction then owns).
    explicit SendFairShareDataOutboundTransaction(FairShareHashtable* table);
    ~SendFairShareDataOutboundTransaction() override;

    void do_command() override;
    int returnCode() const { return return_code_; }

    static std::atomic<int> cur_total_transactions;

private:
    FairShareHashtable* table_;
    int return_code_ = -1;
};

namespace fair_share {

// Queues a 153 of table with the negotiator (the global table when null); false when there is no queue.
bool send(FairShareHashtable* table);
// The step's new usage into the global table (completion: vacating 0; a vacate: 1), and, for a completion
// of a step of the built-in scheduler, to the negotiator. Nothing while fair share is off.
void addStep(ScheddStep* step, int vacating, const char* label);
// After the job list went to the negotiator: the table follows when fair share is on, else it is marked to
// be sent with the next answer that switches fair share on.
void afterSendAllJobs();
// Brings every entry up to date and writes the table back to its file (reconfiguration and shutdown).
void writeBack(const char* label);

}  // namespace fair_share

// SendKzMachineOutboundTransaction (19): the job manager's machine report to the collector. The record of
// the process's own machine is encoded once, when the transaction is made, into a memory buffer (so a
// report carries the counts of that moment); do_command() sends the buffer as one counted byte string and
// reads the collector's answer, its fair-share interval, which switches fair share here on or off and
// adopts the interval. A report is not retried: the next timer expiry makes a fresh one.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/datum.h"

class KzMachine;

class SendKzMachineOutboundTransaction : public OutboundTransAction {
public:
    explicit SendKzMachineOutboundTransaction(KzMachine* machine);
    ~SendKzMachineOutboundTransaction() override;

    void do_command() override;
    int reInit(int) override { return 0; }

    // The encoded record (record marks included); empty when the machine could not be encoded.
    const datum& record() const { return datum_; }

protected:
    // The report for a receiver of daemon kind destination: the machine's encoder picks the fields meant
    // for it from the command word (source kind 2 in the top nibble, destination in the next).
    SendKzMachineOutboundTransaction(KzMachine* machine, int destination);
    // Writes the buffered record and ends the request; 1, or 0 after logging the failed step.
    int sendRecord(const char* context_failed, const char* endofrecord_failed);

    KzMachine* machine_;
    datum datum_{nullptr, 0};
    MemoryStream buffer_;

private:
    // Acts on the collector's fair-share interval v (fn names the operation in the log lines).
    static void takeFairShareInterval(int v, const char* fn);
};

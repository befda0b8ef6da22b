// SendAllAdaptersInboundTransaction: transaction 120 "SendAllAdapters", an execution daemon's adapter list
// (Kelda_startd at start and after each change of its adapters). The body: one counted byte string holding
// the sender's machine, adapters included, routed as an Element; no answer. It is taken only from the
// execution daemon of the machine it describes: the sender rule of the collector transactions (an
// authenticated execution daemon), and the machine the list names must be the sender's host; another is
// refused by the filter.
//
// The list is applied on the sender machine's local queue (SendAllAdaptersLocalTransaction): every adapter
// of the record is marked not current, the report's adapters are decoded into the record (each named one
// current again), the ones it no longer names are scrubbed, and the registered schedulers get a
// KZR_MACHINE_UPDATE_ADAPTER_EVENT for the machine.
#pragma once

#include "kzrapi/stream/datum.h"
#include "resmgr/InboundColTransAction.h"
#include "resmgr/ReportLocalTransaction.h"

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~SendAllAdaptersInboundTransaction() override;

    // Reads the buffer too, to hold the machine it names against the sender.
    int commandFilter() override;
    void do_command() override;
    void set_thread_control() override;

private:
    datum buffer_{nullptr, 0};
    bool received_ = false;
};

class SendAllAdaptersLocalTransaction : public ReportLocalTransaction {
public:
    SendAllAdaptersLocalTransaction(ResMgrMachine* machine, datum buffer, const ResMgrComponents& components)
        : ReportLocalTransaction(120, machine, buffer, components) {}
    void set_thread_control() override;

protected:
    int apply(KzStream& stream) override;
};

// The name of the machine a report's buffer holds (its first routed Element); empty when it cannot be read.
string reported_machine_name(const datum& buffer);

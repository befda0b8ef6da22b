// The local transactions of the collector pattern: an execution daemon's (StartdInfo 20) or job manager's
// (ScheddInfo 19) report arrives as an opaque buffer (an XDR record image: the record marks included) and
// is queued on the sender machine's in-process queue, where one of these decodes it into the machine
// table. They are never sent on the wire. Each holds a reference on the machine and owns the buffer.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/datum.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/ResMgrMachine.h"

class KzStream;

class ReportLocalTransaction : public OutboundTransAction {
public:
    ~ReportLocalTransaction() override;
    void do_command() override;

protected:
    ReportLocalTransaction(int code, ResMgrMachine* machine, datum buffer,
                           const ResMgrComponents& components);
    // Applies the report on a decoding stream over the buffer; non-zero on success.
    virtual int apply(KzStream& stream) = 0;

    Ref<ResMgrMachine> machine_;
    ResMgrComponents components_;

private:
    datum buffer_;
};

class StartdInfoLocalTransaction : public ReportLocalTransaction {
public:
    StartdInfoLocalTransaction(ResMgrMachine* machine, datum buffer, const ResMgrComponents& components)
        : ReportLocalTransaction(20, machine, buffer, components) {}
    void set_thread_control() override;

protected:
    int apply(KzStream& stream) override;
};

class ScheddInfoLocalTransaction : public ReportLocalTransaction {
public:
    ScheddInfoLocalTransaction(ResMgrMachine* machine, datum buffer, const ResMgrComponents& components)
        : ReportLocalTransaction(19, machine, buffer, components) {}

protected:
    int apply(KzStream& stream) override;
};

// The inbound side both reports share: reads the buffer and queues the local transaction that make builds
// on the sender machine's local queue. what names the sender in the log ("startd", "schedd").
using MakeReportTransaction = ReportLocalTransaction* (*)(ResMgrMachine*, datum, const ResMgrComponents&);
void receive_report(InboundTransAction& t, ResMgrMachine* machine, const char* what, const char* trace,
                    MakeReportTransaction make);

/*
 * Splits the handling of a report in two: receive_report reads the raw buffer from the connection
 * and queues a local transaction, whose do_command later decodes the buffer into the machine. The
 * buffer changes owner on the way, from receive_report to the transaction.
 */
#include "resmgr/ReportLocalTransaction.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/MachineTable.h"

ReportLocalTransaction::ReportLocalTransaction(int code, ResMgrMachine* machine, datum buffer,
                                               const ResMgrComponents& components)
    : OutboundTransAction(code, SOCKET_STREAM),
      machine_(machine, "ReportLocalTransaction"),
      components_(components),
      buffer_(buffer) {}

// The buffer is released with free, so the datum handed to the constructor must come from malloc
// and must not be freed by the caller too.
ReportLocalTransaction::~ReportLocalTransaction() {
    std::free(buffer_.dptr);
}

void ReportLocalTransaction::do_command() {
    if (!machine_ || buffer_.dptr == nullptr || buffer_.dsize <= 0) {
        status = 0;
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.dptr);
    // The stream gets its own copy of the bytes; buffer_ stays untouched until the destructor.
    MemoryStream in(std::vector<unsigned char>(p, p + buffer_.dsize));
    apply(in);
    // The report has been applied (or refused with its reason); it is never tried again.
    status = 1;
}

void StartdInfoLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

int StartdInfoLocalTransaction::apply(KzStream& stream) {
    return machine_->startdInfo(stream, *components_.registry);
}

// A job manager's report also needs the update queues, which an execution daemon's report does
// not.
int ScheddInfoLocalTransaction::apply(KzStream& stream) {
    return machine_->scheddInfo(stream, components_.machines->updateQueues(), *components_.registry);
}

void receive_report(InboundTransAction& t, ResMgrMachine* machine, const char* what, const char* trace,
                    MakeReportTransaction make) {
    NetRecordStream* s = t.stream();
    datum buffer{nullptr, 0};
    s->decode();
    // The buffer is read before the machine is tested, so an unknown sender's report is still
    // taken off the stream.
    if (!s->route(&buffer)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from %s at %s\n", what,
                 machine != nullptr ? machine->name().data() : s->sender_host().data());
        t.status = 0;
        return;
    }
    if (machine == nullptr) {
        // No transaction will take this buffer over, so it has to be freed here.
        std::free(buffer.dptr);
        t.status = 0;
        return;
    }
    // trace serves as the format string and must hold exactly one %s, for the machine name.
    dprintfx(D_TRANSACTION, trace, machine->name().data());
    machine->queues().queueLocal(make(machine, buffer, components_of(t)));
}

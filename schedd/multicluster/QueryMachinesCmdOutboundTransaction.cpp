/*
 * Gathers the machines of the central manager's answer into one return data object. The base class
 * sends the query, calls readAnswer and passes the result on, or counts a failed attempt on null.
 * The list is built afresh in each call, so machines read before a failure do not turn up twice
 * after a retry.
 */
#include "schedd/multicluster/QueryMachinesCmdOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"

namespace {
const char* kName = "QueryMachinesCmdOutboundTransaction";
}  // namespace

QueryMachinesCmdOutboundTransaction::QueryMachinesCmdOutboundTransaction(QueryParms* parms)
    : QueryStatusOutboundTransaction(32, parms, kName, "central manager") {}

ReturnData* QueryMachinesCmdOutboundTransaction::readAnswer(const string& header) {
    Ref<QmachineReturnData> data(new QmachineReturnData(), kName);
    if (!stream_->skiprecord()) {
        unreadable(header, "Machine");
        return nullptr;
    }
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(*stream_, got) || got == nullptr) {
            unreadable(header, "Machine");
            return nullptr;
        }
        // The closing integer is the only way out with an answer; a list cut short ends in the
        // failure branch above.
        if (got->type() == KZ_INTEGER) {
            kz_discard_received(got);
            return data.release();
        }
        if (auto* machine = dynamic_cast<KzMachine*>(got)) {
            data->addMachine(machine);
        } else {
            kz_discard_received(got);
        }
    }
}

ReturnData* QueryMachinesCmdOutboundTransaction::emptyAnswer() {
    return new QmachineReturnData();
}

/*
 * Reads the central manager's class lists for a relayed query and adds the class names configured
 * here. The base class drives the exchange: it sends the parameters, calls readAnswer, and then
 * sends on the result or, on null, has the attempt count as failed. The lists are read straight
 * into one return data object, which is handed over only when all four have arrived.
 */
#include "schedd/multicluster/QueryClassesCmdOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"

namespace {
const char* kName = "QueryClassesCmdOutboundTransaction";
}  // namespace

QueryClassesCmdOutboundTransaction::QueryClassesCmdOutboundTransaction(QueryParms* parms)
    : QueryStatusOutboundTransaction(119, parms, kName, "central manager") {}

ReturnData* QueryClassesCmdOutboundTransaction::readAnswer(const string& header) {
    Ref<QclassReturnData> data(new QclassReturnData(), kName);
    struct Part {
        GenericVector* list;
        const char* name;
    };
    // The order is the wire order, and each entry points into data, so reading a part fills the
    // answer in place.
    const Part parts[] = {{&data->classNames, "classNames"},
                          {&data->maximumSlots, "maximumSlots"},
                          {&data->freeSlots, "freeSlots"},
                          {&data->classConstraints, "classConstraints"}};
    if (!stream_->skiprecord()) {
        unreadable(header, parts[0].name);
        return nullptr;
    }
    for (const Part& part : parts) {
        if (!stream_->route(*part.list)) {
            unreadable(header, part.name);
            return nullptr;
        }
    }
    // The classes of this cluster's configuration, beside the central manager's.
    dprintfx(D_LOCKING, " LOCK: Requested lock for class bt_ptr in %s\n", kName);
    KzConfig::for_each_stanza(KZ_CLASS_STANZA,
                              [&](KzStanza* s) { data->localClassNames.insert(s->getMyName()); });
    dprintfx(D_LOCKING, " LOCK: Released lock for class bt_ptr in %s\n", kName);
    // The caller adopts the reference released here; on the early returns the Ref drops the
    // half-filled object instead.
    return data.release();
}

ReturnData* QueryClassesCmdOutboundTransaction::emptyAnswer() {
    return new QclassReturnData();
}

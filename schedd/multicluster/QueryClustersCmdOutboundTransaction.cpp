/*
 * Collects the cluster records of the central manager's answer and stamps each with the central
 * manager known here. The base class calls readAnswer after sending the query and counts the
 * attempt as failed when it gets null, so a broken list is thrown away rather than sent in part.
 */
#include "schedd/multicluster/QueryClustersCmdOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/stream/KzStream.h"

namespace {
const char* kName = "QueryClustersCmdOutboundTransaction";
}  // namespace

QueryClustersCmdOutboundTransaction::QueryClustersCmdOutboundTransaction(QueryParms* parms)
    : QueryStatusOutboundTransaction(18, parms, kName, "central manager") {}

ReturnData* QueryClustersCmdOutboundTransaction::readAnswer(const string& header) {
    Ref<QclusterReturnData> data(new QclusterReturnData(), kName);
    auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    const string cm = frame != nullptr ? frame->centralManagerName() : string();
    if (!stream_->skiprecord()) {
        unreadable(header, "Cluster");
        return nullptr;
    }
    for (;;) {
        Element* got = nullptr;
        // A decode that succeeds but yields no element counts as a failure too.
        if (!Element::route_decode(*stream_, got) || got == nullptr) {
            unreadable(header, "Cluster");
            return nullptr;
        }
        // The integer only marks the end and its value is not looked at; if it comes first, the
        // answer is an empty list with result 0.
        if (got->type() == KZ_INTEGER) {
            kz_discard_received(got);
            return data.release();
        }
        if (auto* cluster = dynamic_cast<KzCluster*>(got)) {
            cluster->set_centralManager(cm);
            data->addCluster(cluster);
        } else {
            kz_discard_received(got);
        }
    }
}

ReturnData* QueryClustersCmdOutboundTransaction::emptyAnswer() {
    return new QclusterReturnData();
}

/*
 * Answers one job query on a connection. The parameters are decoded, the requester is settled from
 * the connection's identity, or from the parameters when a job manager relays another cluster's
 * query, and the result goes as a LocalQuery to one of three LocalQueries calls picked by the
 * flags. Requests that cannot be read, whose sender is not proved or whose type is unknown get
 * just the ending integer.
 */
#include "schedd/QueryInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/ManagerLinks.h"
#include "schedd/LocalQueries.h"
#include "schedd/SenderChecks.h"

QueryInboundTransaction::QueryInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(31, stream, peer) {}

QueryInboundTransaction::~QueryInboundTransaction() = default;

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_SCHEDULER, "QUERY: Validation check failed, returning ack. \n");
    int one = 1;
    stream_->encode();
    // The status tells whether the ack went out, so a refused request still returns success when
    // the send works.
    status = stream_->route(one) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_SCHEDULER, "QUERY: Unable to send ack. \n");
    }
    return status;
}

void QueryInboundTransaction::do_command() {
    parms_ = std::make_unique<QueryParms>(0);
    dprintfx(D_TRANSACTION, "@@@ Query\n");
    Element* target = parms_.get();
    stream_->decode();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        stream_->encode();
        ManagerLinks::sendEndingInteger(*stream_);
        return;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    // An authenticated peer with an empty user name is turned away too, so q.user below starts out
    // non-empty.
    if (!who.authenticated() || who.userName().empty()) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for kzrq.\n", who.uid());
        stream_->encode();
        ManagerLinks::sendEndingInteger(*stream_);
        return;
    }
    // A mismatch is only logged, since q is filled from who; a relayed query can land here as
    // well, when its parameters name another user than the daemon carrying it.
    if (parms_->uid() != who.uid() || parms_->userName() != who.userName()) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", parms_->userName().data(),
                 who.userName().data(), who.uid());
    }
    LocalQuery q;
    q.parms = parms_.get();
    q.user = who.userName();
    q.uid = who.uid();
    const KzStanza* cluster = KzConfig::this_cluster;
    const bool private_queries = cluster != nullptr && cluster->get_bool(KW_PRIVATE_JOB_QUERIES);
    q.own_jobs_only = private_queries && !sender_is_administrator(stream_);
    // Another cluster's query, relayed by this cluster's inbound job manager: the requester is the account
    // that job manager mapped the remote user to, never the daemon that carries it.
    if (parms_->remote() != nullptr && who.isDaemon() && who.kind() == KIND_SCHEDD) {
        q.user = parms_->userName();
        q.uid = parms_->uid();
        // Worked out again because the value above judged the sender on the stream, here the
        // carrying daemon. A relayed root is kept to its own jobs under private queries even if
        // isAdministrator() would accept it.
        q.own_jobs_only = private_queries && (q.user == "root" || !KzConfig::isAdministrator(q.user.data()));
        dprintfx(D_STEP, "QUERY: Another cluster's query for %s (uid %d), relayed by %s.\n", q.user.data(),
                 q.uid, who.describe().data());
    }
    LocalQueries& queries = *static_cast<LocalQueries*>(data());
    int flags = parms_->flags();
    // The first match wins: flags 0x9 run queryAllCmd() and the owners bit is not looked at here.
    if (flags & QueryParms::Q_ALL) {
        dprintfx(D_STEP, "QUERY: Starting QUERY_ALL from user %d (%s).\n", q.uid, q.user.data());
        queries.queryAllCmd(*stream_, q);
    } else if (flags & (QueryParms::Q_JOB_IDS | QueryParms::Q_STEP_IDS)) {
        dprintfx(D_STEP, "QUERY: Starting QUERY_ID from user %d (%s).\n", q.uid, q.user.data());
        queries.queryIdCmd(*stream_, q);
    } else if (flags & QueryParms::Q_OWNERS) {
        dprintfx(D_STEP, "QUERY: Starting QUERY from user %d (%s).\n", q.uid, q.user.data());
        queries.queryCmd(*stream_, q);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
        stream_->encode();
        ManagerLinks::sendEndingInteger(*stream_);
    }
    dprintfx(D_STEP, "QUERY: Completed request from user %s.\n", q.user.data());
}

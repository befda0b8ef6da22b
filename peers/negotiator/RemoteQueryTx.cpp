/*
 * Answers three status queries that a job manager relays for users of other clusters, from the
 * configuration and from what the collector's store holds. do_command() reads a QueryParms
 * element, turns it down when it has no routing, and sends one record whose shape depends on the
 * transaction code. For machines it draws on knownMachines(), which merges the store with the
 * configuration. A query that cannot be read or answered is logged and sets status to 0.
 */
#include "peers/negotiator/RemoteQueryTx.h"

#include <set>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/stream/KzStream.h"
#include "peers/negotiator/CollectorStore.h"
#include "peers/negotiator/Negotiator.h"

namespace {

constexpr const char* kLabel = "RemoteQueryTx";

// The integer element that ends a list of elements.
bool end_list(KzStream& stream) {
    IntegerElement end(29);
    Element* e = &end;
    return stream.route(e) != 0;
}

}  // namespace

void register_remote_query_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    t.set(18, "QueryClusters", CommandDriver<RemoteQueryOf<18>>::run, &negotiator);
    t.set(32, "QueryMachines", CommandDriver<RemoteQueryOf<32>>::run, &negotiator);
    t.set(119, "QueryClasses", CommandDriver<RemoteQueryOf<119>>::run, &negotiator);
}

std::vector<Ref<KzMachine>> RemoteQueryInboundTransaction::knownMachines() {
    std::vector<Ref<KzMachine>> out = negotiator().store().machines();
    // Names already reported. A configured machine is added only when its name is not here, letter
    // for letter, so a report takes precedence over a stanza.
    std::set<std::string> named;
    for (const Ref<KzMachine>& m : out) {
        named.insert(m->name().data());
    }
    std::vector<string> configured;
    // The names are collected first and looked up after the walk has ended, so find_machine() does
    // not run inside for_each_stanza().
    KzConfig::for_each_stanza(KZ_MACHINE_STANZA, [&](KzStanza* s) { configured.push_back(s->getMyName()); });
    for (const string& name : configured) {
        if (named.count(name.data()) != 0) {
            continue;
        }
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.data(), 1), kLabel);
        // A Machine that is no KzMachine is left out, as the answer is a list of KzMachine
        // elements.
        if (auto* k = dynamic_cast<KzMachine*>(m.get())) {
            out.emplace_back(k, kLabel);
        }
    }
    return out;
}

void RemoteQueryInboundTransaction::do_command() {
    logReceived();
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || e == nullptr) {
        dprintfx(D_ALWAYS, "Remote query %d: the parameters cannot be read.\n", code());
        status = 0;
        return;
    }
    auto* parms = dynamic_cast<QueryParms*>(e);
    if (parms == nullptr || parms->remote() == nullptr) {
        dprintfx(D_ALWAYS, "Remote query %d: no query of another cluster.\n", code());
        kz_discard_received(e);
        status = 0;
        return;
    }
    Ref<QueryParms> held(parms, kLabel);
    const RemoteCmdParms* r = parms->remote();
    dprintfx(D_ALWAYS, "Remote query %d for %s@%s (uid %d) through %s.\n", code(), parms->userName().data(),
             r->issuingCluster.data(), parms->uid(), senderHost().data());
    stream_->encode();
    bool ok = true;
    int count = 0;
    if (code() == 18) {
        KzCluster* cluster = KzConfig::processCluster();
        if (cluster != nullptr) {
            Element* c = cluster;
            ok = stream_->route(c) != 0;
            ++count;
        }
        // Without a cluster record the list is just the end marker, and the count stays 0.
        ok = ok && end_list(*stream_);
    } else if (code() == 32) {
        for (Ref<KzMachine>& m : knownMachines()) {
            Element* me = m.get();
            // Once a route has failed, the remaining machines and the end marker are skipped.
            ok = ok && stream_->route(me) != 0;
            ++count;
        }
        ok = ok && end_list(*stream_);
    } else {
        Vector<string> names(0, 5);
        KzConfig::for_each_stanza(KZ_CLASS_STANZA, [&](KzStanza* s) { names.insert(s->getMyName()); });
        Vector<int> unknown(0, 5);
        // One -1 per class name, so the four vectors have the same length: three classes give
        // three names and three vectors of -1, -1, -1.
        for (int i = 0; i < names.size(); ++i) {
            unknown.insert(-1);
        }
        Vector<int> second(unknown);
        Vector<int> third(unknown);
        count = names.size();
        // The order is the wire format. The vectors are not followed by an end marker, unlike the
        // element lists of the other two queries.
        ok = stream_->route(static_cast<GenericVector&>(names)) &&
             stream_->route(static_cast<GenericVector&>(unknown)) &&
             stream_->route(static_cast<GenericVector&>(second)) &&
             stream_->route(static_cast<GenericVector&>(third));
    }
    if (!ok || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Remote query %d: the answer cannot be sent.\n", code());
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Remote query %d answered with %d entries.\n", code(), count);
}

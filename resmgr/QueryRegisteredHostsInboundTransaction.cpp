/*
 * Builds one host list from two sources, the registered hosts and the configured machines, and
 * sends it as a count followed by the names. Work stops at the first failed send with status 0; a
 * complete answer leaves status as it was.
 */
#include "resmgr/QueryRegisteredHostsInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/thread/Thread.h"

QueryRegisteredHostsInboundTransaction::QueryRegisteredHostsInboundTransaction(NetRecordStream* stream,
                                                                               Machine* peer)
    : InboundColTransAction(223, stream, peer) {}

void QueryRegisteredHostsInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void QueryRegisteredHostsInboundTransaction::do_command() {
    static const char* fn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
    string requester = stream_->sender_host();
    dprintfx(D_TRANSACTION, "@@@ QueryRegisteredHosts transaction received from %s\n", requester.data());
    stream_->encode();
    KzMasterConfig* master = KzConfig::masterConfig();
    // The null test has to come first, since source_flags is read through master. This return
    // sends nothing and does not touch status.
    if (master == nullptr || (master->source_flags & KZ_SOURCE_DATABASE) == 0) {
        dprintfx(
            D_ALWAYS,
            "%s: Configuration host %s queried registered machine list but config database is not in use\n",
            fn, requester.data());
        return;
    }
    SimpleVector<string> hosts(0, 5);
    KzConfig::getRegisteredHostList(hosts);
    Vector<string> configured;
    KzConfig::machineList(configured);
    for (int i = 0; i < configured.size(); ++i) {
        // Only names not yet in the list are added, so a host in both sources is sent once. With a
        // and b registered and b and c configured, the count is 3.
        if (!hosts.find(configured[i], nullptr)) {
            dprintfx(D_CONFIG, "Merging configured host %s to registered hosts\n", configured[i].data());
            hosts.insert(configured[i]);
        }
    }
    dprintfx(D_CONFIG, "Registered hostlist size =%d\n", hosts.size());
    // The count is taken after the merge, because the receiver needs it to know how many strings
    // follow.
    int count = hosts.size();
    int ok = stream_->route(count);
    for (int i = 0; ok && i < count; ++i) {
        dprintfx(D_CONFIG, "Found registered host[%d]=%s in list\n", i, hosts[i].data());
        ok = stream_->route(hosts[i]);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: unable to send the registered host list to %s\n", fn, requester.data());
        status = 0;
        return;
    }
    // Ending the record marks the end of the answer and pushes out what is still buffered.
    if (!stream_->endofrecord(1)) {
        dprintfx(D_SCHEDULER, "%s: unable to send endofrecord\n", fn);
        status = 0;
    }
}

/*
 * Carries out in this cluster a command that a user gave in another. do_command decodes the
 * parameters, checks the cluster they name against the one the link proved, acknowledges, maps the
 * user to a local account and then dispatches on the subtype to the central manager, a job manager
 * or the query program. The acknowledgement stands for acceptance alone; a later failure reaches
 * the waiting command as return data. Mapping must come before the dispatch, because the same
 * parameter object, with the name and uid written into it, is what gets queued.
 */
#include "schedd/multicluster/ScheddRemoteCmdInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/model/HostNames.h"
#include "kzrapi/net/KzNetProcess.h"
#include "schedd/KwDaemon.h"
#include "schedd/multicluster/CkptCmdOutboundTransaction.h"
#include "schedd/multicluster/ModifyCmdOutboundTransaction.h"
#include "schedd/multicluster/QueryClassesCmdOutboundTransaction.h"
#include "schedd/multicluster/QueryClustersCmdOutboundTransaction.h"
#include "schedd/multicluster/QueryMClusterCmdOutboundTransaction.h"
#include "schedd/multicluster/QueryMachinesCmdOutboundTransaction.h"
#include "schedd/multicluster/QueryRemoteJobOutboundTransaction.h"
#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"
#include "schedd/multicluster/RemoteJobInboundTransaction.h"
#include "schedd/multicluster/ReturnPath.h"
#include "schedd/multicluster/UserCmdOutboundTransaction.h"

namespace {
const char* kName = "ScheddRemoteCmdInbound";
}  // namespace

int ScheddRemoteCmdInboundTransaction::commandFilter() {
    PeerIdentity peer = PeerIdentity::of(*stream_);
    // An empty name means that the peer proved no other cluster. do_command asks the same function
    // again to compare the name with the one in the command.
    if (!RemoteJobInboundTransaction::provedCluster(peer).empty()) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "(ZIDORA)%s: A remote command from %s is refused: it comes only over the link from another "
             "cluster.\n",
             kName, peer.describe().data());
    return 1;
}

// Switches the stream to sending, so it may be called only once the request has been read.
// do_command sends 0 for a command it takes on, 2 when this machine does not serve the issuing
// cluster and -1 for parameters it could not use.
bool ScheddRemoteCmdInboundTransaction::sendAck(int value) {
    stream_->encode();
    if (stream_->route(value) && stream_->endofrecord(1)) {
        return true;
    }
    dprintfx(D_ALWAYS, "(ZIDORA) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    return false;
}

// Returns 0 with the local account's name and uid written into parms, or -1 after the failure has
// been sent to the command, so a caller just returns. parms->remote() must not be null; do_command
// checks that first.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms* parms) {
    static const char* fn = "ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper";
    const RemoteCmdParms* r = parms->remote();
    string name = parms->userName();
    string text;
    // Without a configured mapper the name stays as it came and must itself be an account here.
    if (KwDaemon::userMapperConfigured()) {
        string mapped;
        string message;
        const int rc = KwDaemon::userMapperProcess(name, r->issuingCluster, mapped, message);
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s: user name is %s, mapped user name is %s, message is %s, rc = %d\n", fn,
                 name.data(), mapped.data(), message.data(), rc);
        if (rc != 0) {
            // A non-empty text marks the failure from here on. The prefix keeps it non-empty even
            // when the mapper gave no message.
            text = string("RemoteCmd: ") + message;
        }
        name = mapped;
    }
    UserIdentity account;
    // The account is looked up only if the mapper did not fail and left a name. Uid 0 is turned
    // down like an unknown account, so a remote user cannot become root here through the mapping.
    // A name mapped to kz1 with uid 501 passes, and parms then carries kz1 and 501.
    if (text.empty() && !name.empty() && account.lookup(name.data()) == 0 && account.uid() != 0) {
        parms->userName(name);
        parms->uid(static_cast<int>(account.uid()));
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: The remote command of %s runs for %s (uid %d) here.\n", kName,
                 r->issuingUser.data(), name.data(), parms->uid());
        return 0;
    }
    // Still empty when the mapper raised no error but the name is empty, unknown or root's; a
    // mapper's own message is kept instead.
    if (text.empty()) {
        text = kz_format(
            "%s8394-847 The mapped user name %s is not a valid user in cluster %s. The user "
            "mapping failed.\n",
            "", name.data(), r->remoteCluster.data());
    }
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, text.data());
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return "
        "data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
        r->origHostName.data(), r->socketPort, r->issuingCluster.data());
    send_cmd_return_data(r, 0, 1, 135, -9, text);
    return -1;
}

// Hands a checkpoint order to the job manager on the routing's target host. A target that is not
// configured and a queue that does not take the order both end in the same answer to the command.
void ScheddRemoteCmdInboundTransaction::sendCkptCmd(CkptParms* parms) {
    RemoteCmdParms* r = parms->remote();
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for "
             "checkpoint request.\n");
    // The routing goes along with the order, so this host has to be entered before the transaction
    // is built: it names the inbound job manager that handed the order on.
    r->remoteInboundSchedd = KzConfig::local_host_name();
    const string target = r->targetHost;
    // Only a job manager this cluster's configuration names gets the order.
    Ref<Machine> m;
    // m keeps the machine referenced while the plain pointer km is in use, so it is declared
    // outside the test.
    KzMachine* km = jobManagerMachine(target, m);
    if (km != nullptr) {
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
        // The uid is the mapped account's: the order goes with this cluster's user, not the sender's.
        parms->cmdCode(94);
        auto* t = new CkptCmdOutboundTransaction(parms);
        Ref<OutboundTransAction> held(t, kName);
        // Anything but 0 means queued, and the answer is then left to the checkpoint's outcome. On
        // 0 control falls through to the failure answer below.
        if (km->queues().queueSchedd(t) != 0) {
            return;
        }
        dprintfx(D_ALWAYS, "(ZIDORA)ScheddRemoteCmdInbound: Cannot queue the checkpoint order to %s.\n",
                 target.data());
    }
    dprintfx(D_ALWAYS, "(ZIDORA)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to the "
        "local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
        r->origHostName.data(), r->socketPort, r->issuingCluster.data());
    string text =
        kz_format("%s8394-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                  "RemoteCmd: ", r->remoteCluster.data());
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "ScheddRemoteCmdInboundTransaction::do_command", text.data());
    send_cmd_return_data(r, 0, 1, 135, -9, text);
}

// Up to the acknowledgement a failure is reported by the ack value; after it, by return data. Each
// branch of the switch therefore has to queue the command or see that an answer is sent, or the
// command would wait in vain.
void ScheddRemoteCmdInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ ScheddRemoteCmd\n");
    stream_->decode();
    Element* e = nullptr;
    CmdParms* parms = nullptr;
    if (Element::route_decode(*stream_, e) && e != nullptr) {
        parms = dynamic_cast<CmdParms*>(e);
    }
    // Catches three cases at once: nothing decoded, an object that is not a CmdParms, and
    // parameters without routing. The routing is needed below for every answer, so nothing can go
    // on without it.
    if (parms == nullptr || parms->remote() == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        // e is tested rather than parms, because an object of another type leaves parms null and
        // still has to be discarded.
        if (e != nullptr) {
            kz_discard_received(e);
        }
        if (!sendAck(-1)) {
            dprintfx(D_ALWAYS, "(ZIDORA)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        }
        status = 0;
        return;
    }
    // Taken only after the rejection above, so the object is either discarded there or held here,
    // not both. The reference lasts to the end of the method, through the mapping and the
    // queueing.
    Ref<CmdParms> held(parms, kName);
    RemoteCmdParms* r = parms->remote();
    PeerIdentity peer = PeerIdentity::of(*stream_);
    // If the link proved cluster B and the command names C, the answer is 2 and nothing is carried
    // out; otherwise return data could be steered to a cluster that never issued the command.
    const string proved = RemoteJobInboundTransaction::provedCluster(peer);
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's "
             "cluster %s.\n",
             r->issuingCluster.data());
    // The answers go to the cluster the command names: it must be the one the link proved.
    if (!(r->issuingCluster == proved) || !amIInboundMachine(r->issuingCluster)) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command "
            "from cluster %s\n",
            KzConfig::local_host_name().data(), r->issuingCluster.data());
        sendAck(2);
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
    // Sent before the mapping, which may already need to send return data. The result is not
    // tested: a lost acknowledgement is logged and the command is still carried out.
    sendAck(0);
    if (RemoteCmdUserMapper(parms) != 0) {
        return;
    }
    // A relayed command is a user's, whatever type its sender wrote.
    parms->cmdType(0);
    // The subtype picks the static_casts below, so each case must match the class that reports it.
    // Cancel, hold and query parameters also carry lists, whose host names are adjusted in place
    // before the command is passed on.
    switch (parms->sub_type()) {
        case KZ_CANCEL_PARMS: {
            auto* cancel = static_cast<KzCancelParms*>(parms);
            adjustHostNames(cancel->list(KzCancelParms::L_HOSTS));
            // The sender was mapped above; this maps the users that the command selects. On
            // failure the answer has already been sent, so a plain return is enough.
            if (RemoteCmdUserListMapper(parms) != 0) {
                return;
            }
            dprintfx(
                D_SCALEACROSS,
                "(ZIDORA) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                "cancel request.\n");
            sendToCentralManager(new UserCmdOutboundTransaction(39, parms));
            return;
        }
        case KZ_HOLD_PARMS: {
            auto* hold = static_cast<KzHoldParms*>(parms);
            adjustHostNames(hold->list(KzHoldParms::L_SECOND));
            if (RemoteCmdUserListMapper(parms) != 0) {
                return;
            }
            dprintfx(
                D_SCALEACROSS,
                "(ZIDORA) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                "hold request.\n");
            sendToCentralManager(new UserCmdOutboundTransaction(40, parms));
            return;
        }
        case KZ_PRIO_PARMS:
            dprintfx(
                D_SCALEACROSS,
                "(ZIDORA) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                "prio request.\n");
            sendToCentralManager(new UserCmdOutboundTransaction(38, parms));
            return;
        case KZ_MODIFY_PARMS:
            dprintfx(
                D_SCALEACROSS,
                "(ZIDORA) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM for "
                "modify request.\n");
            sendToCentralManager(new ModifyCmdOutboundTransaction(static_cast<KzModifyParms*>(parms)));
            return;
        case KZ_QUERY_PARMS: {
            auto* query = static_cast<QueryParms*>(parms);
            adjustHostNames(query->list(QueryParms::L_HOSTS));
            sendQuery(query);
            return;
        }
        case KZ_CKPT_PARMS:
            // Parameters that report this subtype but are no CkptParms leave the switch and get
            // the same refusal as an unknown subtype.
            if (auto* ckpt = dynamic_cast<CkptParms*>(parms); ckpt != nullptr) {
                sendCkptCmd(ckpt);
                return;
            }
            break;
        default:
            break;
    }
    dprintfx(D_ALWAYS, "(ZIDORA)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n",
             parms->sub_type());
    // The sender already has its 0, so the refusal must travel as return data.
    string text = kz_format("%sThe remote command (%s) is not carried out in cluster %s.\n",
                            "RemoteCmd: ", parms->type_name(), r->remoteCluster.data());
    send_cmd_return_data(r, 0, 1, 135, -9, text);
}

// Gives null for an empty host, one without a machine stanza, or one that is no KzMachine. The
// pointer returned borrows the reference put in held, so the caller must keep held as long as it
// uses the pointer.
KzMachine* ScheddRemoteCmdInboundTransaction::jobManagerMachine(const string& host, Ref<Machine>& held) {
    // Only a machine this cluster's configuration names.
    if (!host.empty() && KzConfig::get_stanza(host, KZ_MACHINE_STANZA) != nullptr) {
        held = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kName);
    }
    return dynamic_cast<KzMachine*>(held.get());
}

// Chooses by origCmd, the command the user originally gave, since the different queries share one
// parameter subtype. This host is entered in the routing first, so that every query sent on
// carries it.
void ScheddRemoteCmdInboundTransaction::sendQuery(QueryParms* parms) {
    RemoteCmdParms* r = parms->remote();
    r->remoteInboundSchedd = KzConfig::local_host_name();
    const string header = makeQueryDebugHeader(r);
    switch (r->origCmd) {
        case 31:
            sendJobQuery(parms, header);
            return;
        case 141:
            sendMClusterQuery(parms, header);
            return;
        case 18:
            dprintfx(D_SCALEACROSS,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending "
                     "QueryClustersCmdOutboundTransaction to CM for status request.\n",
                     header.data());
            // The null machine makes sendStatusQuery use the central manager's queue; the cluster
            // query is the one that passes a machine instead.
            sendStatusQuery(new QueryClustersCmdOutboundTransaction(parms), nullptr);
            return;
        case 32:
            dprintfx(D_SCALEACROSS,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending "
                     "QueryMachinesCmdOutboundTransaction to CM for status request.\n",
                     header.data());
            sendStatusQuery(new QueryMachinesCmdOutboundTransaction(parms), nullptr);
            return;
        case 119:
            dprintfx(D_SCALEACROSS,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending "
                     "QueryClassesCmdOutboundTransaction to CM.\n",
                     header.data());
            sendStatusQuery(new QueryClassesCmdOutboundTransaction(parms), nullptr);
            return;
        default:
            break;
    }
    dprintfx(D_ALWAYS, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
             header.data());
    // The command would otherwise wait for an answer that never comes.
    string text = kz_format("%s: The remote query (%d) is not carried out in cluster %s.\n", header.data(),
                            r->origCmd, r->remoteCluster.data());
    send_cmd_return_data(r, 0, 1, 135, -9, text);
}

// Takes one of two ways: a step report is made here and returned at once, while another job query
// is queued to the central manager or to the target's job manager. In the second way a failure to
// queue ends in giveUp.
void ScheddRemoteCmdInboundTransaction::sendJobQuery(QueryParms* parms, const string& header) {
    // A report on the listed steps, made here by the query program.
    if ((parms->flags() & QueryParms::Q_STEP_REPORT) != 0) {
        RemoteCmdParms* r = parms->remote();
        string steps;
        // Joins both lists into one argument text, steps first: steps a.1 and a.2 with job b give
        // "a.1 a.2 b ", with a blank after the last name too.
        for (QueryParms::List l : {QueryParms::L_STEPS, QueryParms::L_JOBS}) {
            const Vector<string>& names = parms->list(l);
            for (int i = 0; i < names.size(); ++i) {
                steps += names[i];
                steps += " ";
            }
        }
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: kzrq -s %s\n",
                 header.data(), steps.data());
        string output;
        int rc = KwDaemon::kzqsProcess(steps, r->remoteCluster, output);
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send kzrq -s output to the local "
                 "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 r->origHostName.data(), r->socketPort, r->issuingCluster.data());
        // The program's own rc goes back with its output, so a failed report is told to the
        // command in the same way as a good one.
        send_cmd_return_data(r, 0, 1, 135, rc, output);
        return;
    }
    if (RemoteCmdUserListMapper(parms) != 0) {
        return;
    }
    RemoteCmdParms* r = parms->remote();
    // Made before the destination is chosen, because both branches queue it and the common end
    // calls giveUp on it. held releases it on the early return for an unknown host.
    auto* t = new QueryRemoteJobOutboundTransaction(parms);
    Ref<OutboundTransAction> held(t, kName);
    parms->cmdCode(31);
    if (r->targetHost.empty()) {
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                 "QueryRemoteJobOutboundTransaction to CM.\n",
                 header.data());
        auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
        // A missing process object and a refused queue both fall through to giveUp.
        if (frame != nullptr && frame->queueNegotiator(t) != 0) {
            return;
        }
    } else {
        Ref<Machine> m;
        KzMachine* km = jobManagerMachine(r->targetHost, m);
        if (km == nullptr) {
            // Nothing is queued to a host this cluster does not have.
            string text = kz_format(
                "%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found in cluster "
                "%s.\n",
                header.data(), r->targetHost.data(), r->remoteCluster.data());
            dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", kName, text.data());
            // Answered directly with -3 and the host's name in the text, so the command can tell a
            // wrong host from an attempt that failed to reach a peer.
            sendQueryJobAnswer(r, nullptr, -3, text);
            return;
        }
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                 "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                 header.data(), r->targetHost.data());
        if (km->queues().queueSchedd(t) != 0) {
            return;
        }
    }
    // Nothing could be queued: the command hears it as an attempt that reached no peer.
    t->giveUp();
}

// Takes over a freshly made transaction and queues it to the given job manager, or to the central
// manager when to is null. The caller must not use t afterwards, since held may drop the last
// reference.
void ScheddRemoteCmdInboundTransaction::sendStatusQuery(QueryStatusOutboundTransaction* t, KzMachine* to) {
    Ref<OutboundTransAction> held(t, kName);
    // The parameters still hold the code they arrived with; they get the transaction's own code
    // before it is queued.
    t->parms()->cmdCode(t->code());
    auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    // Without a machine and without a process object the value is 0, the same as a refused queue,
    // so giveUp covers that case as well.
    const int queued = to != nullptr      ? to->queues().queueSchedd(t)
                       : frame != nullptr ? frame->queueNegotiator(t)
                                          : 0;
    if (queued == 0) {
        t->giveUp();
    }
}

void ScheddRemoteCmdInboundTransaction::sendMClusterQuery(QueryParms* parms, const string& header) {
    RemoteCmdParms* r = parms->remote();
    // Without a target host this job manager answers: its own 141 to itself.
    const string target = r->targetHost.empty() ? KzConfig::local_host_name() : r->targetHost;
    // Keeps the machine referenced until sendStatusQuery below has finished queueing to km.
    Ref<Machine> m;
    KzMachine* km = jobManagerMachine(target, m);
    if (km == nullptr) {
        string text = kz_format(
            "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in cluster "
            "%s.\n",
            header.data(), r->targetHost.data(), r->remoteCluster.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", kName, text.data());
        sendQueryMClusterAnswer(r, -3, text);
        return;
    }
    dprintfx(D_SCALEACROSS,
             "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending "
             "QueryMClusterCmdOutboundTransaction to Schedd for status request.\n",
             header.data());
    sendStatusQuery(new QueryMClusterCmdOutboundTransaction(parms), km);
}

// Changes the strings in the caller's list, so the parameters that are sent on hold the adjusted
// names.
void ScheddRemoteCmdInboundTransaction::adjustHostNames(Vector<string>& hosts) {
    for (int i = 0; i < hosts.size(); ++i) {
        adjustHostName(hosts[i]);
    }
}

// Maps the user list of a cancel, hold or query command, as RemoteCmdUserMapper does for the
// sender. It returns 0 with the list replaced or left alone, and -1 once the failure has been sent
// to the command.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms* parms) {
    static const char* fn = "ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper";
    if (!KwDaemon::userMapperConfigured()) {
        return 0;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: sub_type in CmdParms is %d\n", fn, parms->sub_type());
    Vector<string>* users = nullptr;
    if (auto* cancel = dynamic_cast<KzCancelParms*>(parms)) {
        users = &cancel->list(KzCancelParms::L_USERS);
    } else if (auto* hold = dynamic_cast<KzHoldParms*>(parms)) {
        users = &hold->list(KzHoldParms::L_FIRST);
    } else if (auto* query = dynamic_cast<QueryParms*>(parms)) {
        users = &query->list(QueryParms::L_USERS);
    }
    // A type without a user list and an empty list both count as success: there is nothing to map,
    // and the command keeps its selection.
    if (users == nullptr || users->size() == 0) {
        return 0;
    }
    const RemoteCmdParms* r = parms->remote();
    // Results are gathered apart, so the command's own list stays whole until every entry has been
    // mapped.
    Vector<string> mapped_list(0, 5);
    // Every entry must map to a name: a list with one entry that fails would widen or change what the
    // command selects.
    bool failed = false;
    // Ends at the first failure: with ann, bob and cy, where bob cannot be mapped, cy is not tried
    // and the method returns -1 with the original list still in place.
    for (int i = 0; i < users->size() && !failed; ++i) {
        string mapped;
        string message;
        const int rc = KwDaemon::userMapperProcess((*users)[i], r->issuingCluster, mapped, message);
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s: user name is %s, mapped user name is %s, message is %s, rc = %d\n", fn,
                 (*users)[i].data(), mapped.data(), message.data(), rc);
        // An empty name fails even with rc 0, since it would put a blank entry into the selection.
        failed = rc != 0 || mapped.empty();
        mapped_list.insert(mapped);
    }
    if (!failed) {
        *users = mapped_list;
        return 0;
    }
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, send "
        "return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
        r->origHostName.data(), r->socketPort, r->issuingCluster.data());
    string text = kz_format("%s8394-848 The user list mapper failed in cluster %s.\n",
                            "RemoteCmd: ", r->remoteCluster.data());
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, text.data());
    send_cmd_return_data(r, 0, 1, 135, -9, text);
    return -1;
}

// Takes over a freshly made transaction and queues it to the central manager. On failure it
// answers the command itself, so do_command returns right after the call whatever happened.
void ScheddRemoteCmdInboundTransaction::sendToCentralManager(RemoteParmsOutboundTransaction* t) {
    Ref<OutboundTransAction> held(t, kName);
    // A modification keeps the code it came with.
    if (t->code() != 35) {
        t->parms()->cmdCode(t->code());
    }
    auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    if (frame != nullptr && frame->queueNegotiator(t) != 0) {
        return;
    }
    // The routing is reached through t, which held keeps alive until the answer has been built and
    // sent.
    const RemoteCmdParms* r = t->parms()->remote();
    string text = kz_format(
        "%s8394-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        "RemoteCmd: ", r->remoteCluster.data());
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "ScheddRemoteCmdInboundTransaction::do_command", text.data());
    // A modification, code 35, reports -1 where the other commands report -9.
    send_cmd_return_data(r, 0, 1, 135, t->code() == 35 ? -1 : -9, text);
}

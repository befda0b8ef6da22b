// ScheddRemoteCmdInboundTransaction (142 "ScheddRemoteCmd"): a command of another cluster, relayed by a job
// manager of that cluster to an inbound job manager of this one over the link. Wire after the route word:
//   R (in)  the command's parameters as an element (a CmdParms kind, with its routing, RemoteCmdParms)
//   A (out) int acknowledgement in a record of its own: 0 accepted, 2 this job manager is not inbound for
//           the issuing cluster, -1 the parameters cannot be read
// Everything after the acknowledgement 0 is answered as return data to the command (through the relaying
// job manager named in the routing).
//
// Who may send it: only a link whose certificate proved a configured remote cluster (or, where the links are
// not TLS, a job manager whose credential proves a host the configuration names as a job manager of a remote
// cluster); the issuing cluster the routing names must be that proved cluster. The command runs for the
// account of this cluster's user database with the name the configured user mapper (CLUSTER_USER_MAPPER)
// gives the parameters' user, or with that user's own name where none is configured; a mapper that fails
// is answered with its text (8394-832, 8394-831 ...), no such account, or root, with 8394-847; the uid the
// parameters carry is replaced by that account's. The user list of a cancel or hold is mapped entry by
// entry where a mapper is configured; any entry that fails or maps to an empty name fails the command
// (8394-848).
//
// Kinds: a checkpoint (CkptParms) goes on to the job manager of its target host as CkptCmdOutboundTransaction
// (94); a target host that is empty or no machine of this cluster is answered -9 with 8394-846. A cancel
// (KzCancelParms, 39), a hold or release (KzHoldParms, 40) and a priority (KzPrioParms, 38) go to this
// cluster's central manager as UserCmdOutboundTransaction, a modification (KzModifyParms) as
// ModifyCmdOutboundTransaction (35); the central manager decides on the mapped user. A job query (its
// routing's origCmd 31) goes to the job manager of its target host, or to the central manager without one,
// as QueryRemoteJobOutboundTransaction; a target host that is no machine of this cluster is answered -3.
#pragma once

#include "kzrapi/net/TransAction.h"

#include "kzrapi/lib/Vector.h"

class CkptParms;
class CmdParms;
class KzMachine;
class Machine;
class QueryStatusOutboundTransaction;
class QueryParms;
template <class T>
class Ref;
class RemoteParmsOutboundTransaction;
class StepLifecycle;

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    ScheddRemoteCmdInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(142, stream, peer) {}

    int commandFilter() override;
    void do_command() override;

    // The parameters' user mapped to this cluster's account of that name: 0 go on, -1 refused (answered).
    int RemoteCmdUserMapper(CmdParms* parms);
    // The user list of a cancel, hold or query mapped: 0 go on, -1 refused (answered).
    int RemoteCmdUserListMapper(CmdParms* parms);

private:
    // An acknowledgement in a record of its own.
    bool sendAck(int value);
    // The checkpoint hand-off to the job manager of the target host.
    void sendCkptCmd(CkptParms* parms);
    // A cancel, hold, priority or modification to this cluster's central manager (the command code set to
    // the transaction's); a forward that cannot be queued is answered 8394-849.
    void sendToCentralManager(RemoteParmsOutboundTransaction* t);
    // A query by its kind (the routing's origCmd).
    void sendQuery(QueryParms* parms);
    // A job query: to the job manager of the target host, or to the central manager without one; a target
    // host that is no machine of this cluster is answered -3 at once.
    void sendJobQuery(QueryParms* parms, const string& header);
    // A multicluster query: to the job manager of the target host, or to this one without one; a target
    // host that is no machine of this cluster is answered -3 at once.
    void sendMClusterQuery(QueryParms* parms, const string& header);
    // A status query to the job manager of machine to, or to this cluster's central manager when to is
    // null; one that cannot be queued is answered with the give-up at once.
    void sendStatusQuery(QueryStatusOutboundTransaction* t, KzMachine* to);
    // The machine of a host this cluster's configuration names (held), or null.
    static KzMachine* jobManagerMachine(const string& host, Ref<Machine>& held);
    static void adjustHostNames(Vector<string>& hosts);
};

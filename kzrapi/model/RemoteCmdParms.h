// RemoteCmdParms: the routing of a command that travels between clusters, carried by its parameter record
// (CmdParms::remote). The command on host origHostName of cluster issuingCluster waits on its listener
// (socketPort) for the answers; localInboundSchedd is the job manager of its own cluster that relays the
// command and the answers (the relaying, or local outbound, job manager); remoteInboundSchedd is the
// inbound job manager of remoteCluster that took the command there (the forwarding host for the job manager
// that carries it out); targetHost the host in remoteCluster a checkpoint or query is addressed to (empty
// when none); origCmd the transaction code of a query (-1 otherwise); issuingUser the user of the issuing
// cluster, as that cluster states it (the receiving cluster maps it to an account of its own).
//
// Tagged form (type 342): 342001 issuing cluster, 342002 remote cluster, 342003 issuing user, 342004 origin
// host, 342005 local inbound job manager, 342006 remote inbound job manager, 342007 target host (strings),
// 342008 socket port, 342009 origin command (ints).
#pragma once

#include "kzrapi/model/Context.h"

class RemoteCmdParms : public Context {
public:
    RemoteCmdParms() = default;
    int sub_type() const override { return KZ_REMOTE_CMD_PARMS; }
    const char* type_name() const override { return "RemoteCmdParms"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    // Copies every field of other.
    void assign(const RemoteCmdParms& other);

    string issuingCluster;
    string remoteCluster;
    string issuingUser;
    string origHostName;
    string localInboundSchedd;
    string remoteInboundSchedd;
    string targetHost;
    int socketPort = -1;
    int origCmd = -1;
};

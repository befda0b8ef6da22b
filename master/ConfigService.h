// The master's configuration service: with the configuration in the database, configurators of other nodes
// fetch it from this master instead of reading the database themselves. Three transactions on the service's
// own listener (MASTER_CONFIG_PORT, 9601 by default); none reads a body from the client:
//
// 79 "RawCfgCmd": reply int ack (0, or -1 when the configuration is not in a database), then, for ack 0,
//    int count and count datums (the eight raw configuration buffers of the configuration in force), end of
//    record. The client host is registered in the database once the count was written.
// 13 "ConfigStats": reply int ack (0; -1 not in a database; -2 no statistics), then, for ack 0, the
//    statistics of the configuration in force (KzConfigStats as an Element, command word 0xD900000D). When
//    the master configuration file changed or the stored configuration did since they were taken, the
//    master reconfigures first and answers with the new statistics.
// 224 "DeregisterHostCmd": the client host's registration goes; no reply.
//
// The buffers hold the whole configuration: the three are served only to root on a host of the
// configuration's machine list (or this host) and to an administrator (a user of KELDA_ADMIN) by the
// identity the connection proved; anyone else is refused. Only such a root sender's host is registered or
// removed, the host its connection proved, never a name the request carries.
#pragma once

#include "kzrapi/net/TransAction.h"

class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(79, stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

class KzConfigStatsInboundTx : public InboundTransAction {
public:
    KzConfigStatsInboundTx(NetRecordStream* stream, Machine* peer) : InboundTransAction(13, stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(NetRecordStream* stream, Machine* peer) : InboundTransAction(224, stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};

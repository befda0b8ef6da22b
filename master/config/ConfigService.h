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
//
// ConfigService is the component the three are handed: the service's listener, the raw buffers of the
// configuration record and the reconfiguration a changed configuration asks for (MasterControl). Its state
// is the listener record, written once before the listener starts.
#pragma once

#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/net/TransAction.h"

class KzConfigMaster;
class KzNetProcess;
class MasterControl;

class ConfigService {
public:
    ConfigService(KzNetProcess& frame, MasterControl& control) : frame_(frame), control_(control) {}
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    // Opens the service's listener: the configured MASTER_CONFIG_PORT, 9601 without one.
    void startConfigConnectionThread();
    // Makes the raw configuration buffers that the service sends from the configuration in force.
    void prepareRawBuffers();
    // The master's configuration record (null before the first reading).
    KzConfigMaster* record();
    // The master reconfigures; the caller holds the configuration lock shared.
    void reconfigure();

    InetListenInfo config_listen_info;

private:
    KzNetProcess& frame_;
    MasterControl& control_;
};

class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    using Component = ConfigService;
    InboundRawConfiguratorTransAction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(79, stream, peer) {}
    void do_command() override;
};

class KzConfigStatsInboundTx : public InboundTransAction {
public:
    using Component = ConfigService;
    KzConfigStatsInboundTx(NetRecordStream* stream, Machine* peer) : InboundTransAction(13, stream, peer) {}
    void do_command() override;
};

class DeregisterHostCommandIn : public InboundTransAction {
public:
    using Component = ConfigService;
    DeregisterHostCommandIn(NetRecordStream* stream, Machine* peer) : InboundTransAction(224, stream, peer) {}
    void do_command() override;
};

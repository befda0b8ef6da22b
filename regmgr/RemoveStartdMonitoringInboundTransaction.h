// RemoveStartdMonitoringInboundTransaction (201, "RemoveStartdMonitoring"): the sending node's execution
// daemon asks the region manager to stop watching it (it has a new region manager). No body, no answer.
// Every record of the sending machine leaves the adapter status path (and its subnet), and its name leaves
// the region machine list; its heartbeat state and record stay. Only the node's execution daemon may send
// it (RegMgrCommands.cpp). Runs without the global control lock.
#pragma once

#include "regmgr/NodeInboundTransaction.h"

class RemoveStartdMonitoringInboundTransaction : public NodeInboundTransaction {
public:
    RemoveStartdMonitoringInboundTransaction(NetRecordStream* stream, Machine* peer);

    void do_command() override;
};

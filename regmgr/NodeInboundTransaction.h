// NodeInboundTransaction: the base of the transactions an execution daemon sends about its own machine
// (120, 191, 201). Only the node's execution daemon may send them (RegMgrCommands.cpp); they run without the
// global control lock, on the components the command table hands them and on the sending machine.
#pragma once

#include "kzrapi/net/TransAction.h"

class RegMgrMachine;
struct RegMgrComponents;

class NodeInboundTransaction : public InboundTransAction {
public:
    using Component = RegMgrComponents;
    using InboundTransAction::InboundTransAction;

    void set_thread_control() override;

protected:
    // The command table entry's components and the sending machine: true, or false with the status word
    // cleared when either is missing.
    bool parts(RegMgrComponents*& components, RegMgrMachine*& node);
};

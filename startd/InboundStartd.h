// The bases of the execution daemon's inbound transactions, and the sender rules they apply.
//
// InboundStartd: refuses every transaction once the daemon is shutting down, unless its command-table entry
// is taken while the daemon shuts down (StartdEntry::while_shutting_down). Who may send it is the entry's
// sender rule (StartdCommands.cpp); the rules that depend on the request (the step's job manager, its tree,
// its starter) are checked in the class's work on the identity the connection's credential proved
// (PeerIdentity), never on a name the request carries:
//   fromDaemonOn(host)   a daemon on that host: orders that start, stop or change a step come only from
//                        the host of the step's job manager or from the step's parent in the tree;
//   fromUser(uid)        that user (or root): user commands from their user.
//
// InboundUserCmd: the same, for the transactions that come from the starters and the user tasks of the
// node.
//
// StartdEntry: what the daemon's command table hands each class it serves: the daemon's shutdown state
// (every filter reads it) and whether the entry is taken while the daemon shuts down, the frame (the
// managers it knows, its directories) and the component the class is handed (its Component type).
#pragma once

#include "kzrapi/net/TransAction.h"

class KzNetProcess;
class ShutdownControl;

struct StartdEntry {
    const ShutdownControl& shutdown;
    KzNetProcess& frame;
    void* served;
    // Taken also while the daemon shuts down (the final statuses and checkpoints of the steps).
    bool while_shutting_down = false;

    // The entry a transaction was handed (its data()); null outside the command table.
    static const StartdEntry* of(const void* data) { return static_cast<const StartdEntry*>(data); }
    // The component of that entry; null outside the command table.
    template <class C>
    static C* componentOf(const void* data) {
        const StartdEntry* e = of(data);
        return e != nullptr ? static_cast<C*>(e->served) : nullptr;
    }
};

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(int code, NetRecordStream* stream, Machine* peer)
        : InboundTransAction(code, stream, peer) {}

    // Non-zero (a refusal) while the daemon shuts down, unless the entry is taken then.
    int commandFilter() override;

protected:
    // The component the command table handed the class; null outside the table.
    template <class C>
    C* component() const {
        return StartdEntry::componentOf<C>(data());
    }
    // Logs why the sender was refused (the driver then logs the filter's refusal).
    void refuseSender(const char* rule);

    bool fromDaemonOn(const string& host) const;
    bool fromUser(int uid) const;
};

class InboundUserCmd : public InboundStartd {
public:
    InboundUserCmd(int code, NetRecordStream* stream, Machine* peer) : InboundStartd(code, stream, peer) {}
};

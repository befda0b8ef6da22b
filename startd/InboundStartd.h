// The bases of the execution daemon's inbound transactions, and the sender rules they apply.
//
// InboundStartd: refuses every transaction once the daemon is shutting down, and otherwise every sender
// that the class's senderAllowed() does not accept. A class states who may send it on the identity the
// connection's credential proved (PeerIdentity), never on a name the request carries:
//   fromLocalMaster()    root on this host, daemon kind master: the manager notices (67, 189, 193);
//   fromCentralManager() a daemon on the central manager's host: the update request (80);
//   fromLocalRoot()      root on this host: the keyboard-idle daemon's event (28);
//   fromDaemonOn(host)   a daemon on that host: orders that start, stop or change a step come only from
//                        the host of the step's job manager or from the step's parent in the tree;
//   fromUser(uid)        that user (or root): user commands from their user.
// The default senderAllowed() accepts any authenticated sender.
//
// InboundUserCmd: the same, for the transactions that come from the starters and the user tasks of the
// node.
#pragma once

#include "kzrapi/net/TransAction.h"

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(int code, NetRecordStream* stream, Machine* peer)
        : InboundTransAction(code, stream, peer) {}

    // Non-zero (a refusal) while the daemon shuts down or when the sender is not allowed.
    int commandFilter() override;

protected:
    // Whether the authenticated sender may send this transaction (see above).
    virtual bool senderAllowed() { return authenticated(); }
    // Logs why the sender was refused (the driver then logs the filter's refusal).
    void refuseSender(const char* rule);

    bool authenticated() const;
    bool fromLocalMaster() const;
    bool fromCentralManager() const;
    bool fromLocalRoot() const;
    bool fromDaemonOn(const string& host) const;
    bool fromUser(int uid) const;
};

class InboundUserCmd : public InboundStartd {
public:
    InboundUserCmd(int code, NetRecordStream* stream, Machine* peer) : InboundStartd(code, stream, peer) {}

    int commandFilter() override;
};

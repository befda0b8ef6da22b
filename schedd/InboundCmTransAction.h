// InboundCmTransAction: the base of the transactions that only the central manager may send. The sender
// must be an authenticated daemon (uid 0, a daemon kind) on the central manager's host as this process
// knows it; the host is the one the credential names, which only a daemon's credential vouches for.
#pragma once

#include "kzrapi/net/TransAction.h"

class InboundCmTransAction : public InboundTransAction {
public:
    InboundCmTransAction(int code, NetRecordStream* stream, Machine* peer)
        : InboundTransAction(code, stream, peer) {}

    int commandFilter() override;
    // The central-manager rule, for classes whose own filter falls back on it.
    static int centralManagerOnly(NetRecordStream* stream);
};

/*
 * Takes in command 206, acknowledges it and turns its body into a single log line; nothing of the
 * report is kept after the call.
 */
#include "peers/negotiator/HeartbeatStatusTx.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/net/CommandTable.h"
#include "peers/negotiator/Negotiator.h"
#include "peers/negotiator/NegotiatorTx.h"

namespace {

class HeartbeatStatusInboundTransaction : public CollectorInboundTransaction {
public:
    HeartbeatStatusInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(206, s, m) {}

    void do_command() override {
        logReceived();
        // Starts as null so that the free on the failure path is harmless when route allocated
        // nothing.
        datum body{nullptr, 0};
        if (!stream_->route(&body)) {
            dprintfx(D_ALWAYS, "Cannot receive the heartbeat status from %s.\n", senderHost().data());
            std::free(body.dptr);
            status = 0;
            return;
        }
        // Sent before the body is interpreted: a report that arrived whole as a datum but ends
        // early inside is still acknowledged, and only the log line shows it.
        answer(1);
        string text;
        if (!describe_heartbeat_status(body, text)) {
            text += " (the report ends early)";
        }
        std::free(body.dptr);
        dprintfx(D_ALWAYS, "Heartbeat status from %s: %s\n", senderHost().data(), text.data());
    }
};

}  // namespace

void register_heartbeat_status_command(Negotiator& negotiator) {
    negotiator.commandTable().set(206, "SendHeartbeatStatus",
                                  CommandDriver<HeartbeatStatusInboundTransaction>::run, &negotiator);
}

#include "startd/WlmStatCommand.h"

#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"

void WlmStatCommand::do_command() {
    auto parms = std::make_unique<QueryParms>(0);
    dprintfx(D_SCHEDULER, "WLM(WlmStatCommand): Processing WlmStatCommand.\n");
    dprintfx(D_TRANSACTION, "@@@ QueryWlmStatCmd\n");
    stream_->decode();
    Element* target = parms.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Failure routing QueryParms.\n");
        status = 0;
        return;
    }
    int answer;
    if (parms->flags() & QueryParms::Q_STEP_IDS) {
        Vector<string> enforced(0, 5);
        if (const KzStanza* c = KzConfig::this_cluster) {
            c->get_list(KW_ENFORCE_RESOURCE_USAGE, enforced);
        }
        // The machine enforces consumable resources when the cluster names some; this platform does not.
        dprintfx(D_SCHEDULER, enforced.size() > 0
                                  ? "WLM(WlmStatCommand): Resources are not enforced for Linux machines.\n"
                                  : "WLM(WlmStatCommand): Resources are not enforced for this machine.\n");
        answer = 3;
    } else {
        dprintfx(D_ALWAYS,
                 "WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Transaction not performed.\n");
        answer = 1;
    }
    stream_->encode();
    status = stream_->route(answer) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Cannot send ack.\n");
        return;
    }
    status = stream_->endofrecord(1);
}

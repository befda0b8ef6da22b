#include "kzrapi/net/KzUserCommand.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/security/PeerIdentity.h"

int KzUserCommand::initialize_for_usercommand(CmdParms* parms) {
    if (stream_ == nullptr) {
        return -1;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    if (!who.authenticated() || who.userName().empty()) {
        dprintfx(D_ALWAYS, "%s: the requester (%s) has no account on this host.\n", transaction_name(code_),
                 who.describe().data());
        return -1;
    }
    if (parms != nullptr && (parms->userName() != who.userName() || parms->uid() != who.uid())) {
        dprintfx(D_ALWAYS,
                 "%s: request names user %s(%d); it comes from %s(%d), who is taken as the requester.\n",
                 transaction_name(code_), parms->userName().data(), parms->uid(), who.userName().data(),
                 who.uid());
    }
    user_name_ = who.userName();
    uid_ = who.uid();
    return 0;
}

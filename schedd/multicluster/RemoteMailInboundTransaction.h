// RemoteMailInboundTransaction (139 "RemoteMailCmd"): a mail from another cluster for a user of this one,
// delivered here to the user at the submit host whatever cluster it names. Only over the link or from a job
// manager of this cluster. Wire: five strings (cluster, user, submit host, subject, message); the answer
// int 1 in a record of its own. A string that cannot be read is logged and left empty.
#pragma once

#include <functional>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class KwDaemon;
class KzStream;

class RemoteMailInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    RemoteMailInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(139, stream, peer) {}

    void do_command() override;
};

// Reads the five strings of a mail transaction in order; a string that cannot be read is left empty and
// named to failed ("cluster", "user", "submitHost", "subject", "message"). Then answers 1 in a record of its
// own: false when the answer could not be sent.
bool read_mail_fields(KzStream& stream, string (&fields)[5], const std::function<void(const char*)>& failed);

/*
 * Takes one mail off the stream, answers the sender, then hands the mail to the daemon. The answer
 * goes out before the hand-over, so it reports that the record was read and not that the mail was
 * delivered. A failed read or answer is logged and does not stop the hand-over.
 */
#include "schedd/multicluster/RemoteMailInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/ServedComponent.h"

namespace {
const char* kName = "RemoteMailInboundTransaction";
}  // namespace

// The loop goes on after a failure: if the third string fails, failed hears "submitHost" and the
// subject and message are still tried.
bool read_mail_fields(KzStream& stream, string (&fields)[5], const std::function<void(const char*)>& failed) {
    static const char* const kWhat[] = {"cluster", "user", "submitHost", "subject", "message"};
    stream.decode();
    for (int i = 0; i < 5; ++i) {
        if (!stream.route(fields[i])) {
            failed(kWhat[i]);
            fields[i] = string();
        }
    }
    stream.encode();
    int one = 1;
    return stream.route(one) && stream.endofrecord(1);
}

void RemoteMailInboundTransaction::do_command() {
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Receiving RemoteMailCmd.\n", kName);
    dprintfx(D_TRANSACTION, "@@@ RemoteMailCmd\n");
    string fields[5];
    status = read_mail_fields(*stream_, fields, [](const char* what) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error routing %s.\n", kName, what);
    });
    if (!status) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack to remote inbound Schedd.\n", kName);
    }
    static const char* const kWhat[] = {"cluster", "user", "submitHost", "subject", "message"};
    for (int i = 0; i < 5; ++i) {
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Received %s %s.\n", kName, kWhat[i], fields[i].data());
    }
    // fields[0], the cluster, goes only to the log; the call takes the other four in wire order.
    served<KwDaemon>(*this).sendRemoteMail(fields[1], fields[2], fields[3], fields[4], nullptr);
}

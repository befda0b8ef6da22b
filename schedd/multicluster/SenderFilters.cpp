/*
 * Judges a sender by the identity its stream carries and logs each refusal.
 */
#include "schedd/multicluster/SenderFilters.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/RouteWord.h"

int link_or_job_manager_only(NetRecordStream* stream, const char* transaction) {
    PeerIdentity peer = PeerIdentity::of(*stream);
    // The schedd kind is tested only together with isDaemon; a link from another cluster passes
    // without either test.
    if (peer.fromOtherCluster() || (peer.isDaemon() && peer.kind() == KIND_SCHEDD)) {
        return 0;
    }
    dprintfx(D_ALWAYS, "%s from %s is refused: only job managers send it.\n", transaction,
             peer.describe().data());
    return 1;
}

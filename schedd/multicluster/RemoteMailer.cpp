/*
 * Keeps its own copies of the recipient, submit host and subject while the base class builds the
 * message, then turns them into a transaction for the other cluster. initialize must run before
 * send, which reads those copies.
 */
#include "schedd/multicluster/RemoteMailer.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "schedd/multicluster/RemoteMailOutboundTransaction.h"

namespace {
const char* kLabel = "RemoteMailer";
}  // namespace

int RemoteMailer::initialize(const string& to, const string& second, const string& subject) {
    user_ = to;
    submitHost_ = second;
    rawSubject_ = subject;
    return Mailer::initialize(to, second, subject);
}

int RemoteMailer::send() {
    if (string why = unsendable(); !why.empty()) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: The mail for %s is not sent: %s.\n", kLabel, user_.data(),
                 why.data());
        return -1;
    }
    SimpleVector<string> hosts(0, 5);
    string error;
    // A lookup that succeeds with an empty list is refused too, since the transaction would have
    // no host to start with.
    if (getRemoteScheddList(cluster_, hosts, error) != 0 || hosts.size() == 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: The mail for %s is not sent: %s\n", kLabel, user_.data(),
                 error.data());
        return -1;
    }
    auto* t = new RemoteMailOutboundTransaction(hosts, cluster_, user_, submitHost_, rawSubject_, body());
    // Holds the transaction until this method returns, whatever queueOnCurrent does with it.
    Ref<OutboundTransAction> held(t, kLabel);
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = "
        "%s\n",
        user_.data(), submitHost_.data(), body().data(), rawSubject_.data());
    // 0 means queued only; later failures are dealt with by the transaction's reInit.
    return t->queueOnCurrent() ? 0 : -1;
}

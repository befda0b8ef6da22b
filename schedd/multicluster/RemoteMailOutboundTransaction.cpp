/*
 * Carries one mail to the first candidate host that answers. queueOnCurrent places the transaction
 * on the queue of the host at index_, do_command runs the exchange with that host, and reInit
 * decides between another attempt, the next host and giving up. The creator calls queueOnCurrent
 * once to start; from then on only reInit moves index_, which the log lines of do_command also
 * rely on to name the host.
 */
#include "schedd/multicluster/RemoteMailOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/KzStream.h"

namespace {
const char* kLabel = "RemoteMailOutboundTransaction";
}  // namespace

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(const SimpleVector<string>& hosts,
                                                             const string& cluster, const string& user,
                                                             const string& submit_host, const string& subject,
                                                             const string& message)
    : OutboundTransAction(139, SOCKET_STREAM),
      hosts_(hosts),
      cluster_(cluster),
      user_(user),
      submitHost_(submit_host),
      subject_(subject),
      message_(message) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
}

bool RemoteMailOutboundTransaction::queueOnCurrent() {
    // Covers an empty candidate list as well as an index past the last host.
    if (index_ >= hosts_.size()) {
        return false;
    }
    const string& host = hosts_[index_];
    // adopt takes over the reference that comes with the lookup, so it is released when m goes out
    // of scope, on the failure path too.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kLabel);
    // km is null both for a host with no machine and for a machine of another class; either one
    // fails just like a queue that returns 0.
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr || km->queues().queueMulticlusterSchedd(this) == 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot queue the mail for %s to job manager %s of cluster %s.\n",
                 kLabel, user_.data(), host.data(), cluster_.data());
        return false;
    }
    return true;
}

void RemoteMailOutboundTransaction::do_command() {
    stream_->set_command(routeFlag());
    stream_->encode();
    // The order must match read_mail_fields, which tells the strings apart by position alone. The
    // chain stops at the first string that fails.
    if (!(status = stream_->route(cluster_) && stream_->route(user_) && stream_->route(submitHost_) &&
                   stream_->route(subject_) && stream_->route(message_) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot send the mail for %s to %s.\n", kLabel, user_.data(),
                 hosts_[index_].data());
        return;
    }
    int ack = 0;
    stream_->decode();
    // The answer stands in a record of its own, so skiprecord has to come before the read. Its
    // value is only logged: an answer that can be read counts as success.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: No acknowledgement of the mail for %s from %s.\n", kLabel,
                 user_.data(), hosts_[index_].data());
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: The mail for %s was taken by %s (%d).\n", kLabel, user_.data(),
             hosts_[index_].data(), ack);
}

// Returns 1 for another attempt at the same host, 2 when the mail is already queued to a later
// one, 0 at the end. With a limit of 3, the first two calls return 1; the third brings attempts to
// 3 and moves index_ from 0 to 1.
int RemoteMailOutboundTransaction::reInit(int) {
    if (++attempts < attemptLimit) {
        return 1;
    }
    // A host that cannot be queued to is passed over at once, without using up attempts. The count
    // restarts at 0 so that the next host gets its full number.
    for (++index_; index_ < hosts_.size(); ++index_) {
        attempts = 0;
        if (queueOnCurrent()) {
            return 2;
        }
    }
    dprintfx(D_ALWAYS, "(ZIDORA) %s: No job manager of cluster %s took the mail for %s.\n", kLabel,
             cluster_.data(), user_.data());
    // In a process of another class the cast gives null, and the log line above is then the only
    // notice.
    if (auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess)) {
        string text =
            "The mail for " + user_ + " could not be sent to any job manager of cluster " + cluster_ + ".\n";
        string unused;
        frame->sendLocalMailAdmin(cluster_, unused, unused, text, message_);
    }
    return 0;
}

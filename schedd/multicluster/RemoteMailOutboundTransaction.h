// RemoteMailOutboundTransaction (139 "RemoteMailCmd"): one mail for a user of another cluster, carried to
// a job manager of that cluster over the link (its multicluster queue), which delivers it to the user at
// the submit host (RemoteMailInboundTransaction.h). The candidates are the cluster's job managers in order
// (getRemoteScheddList):
// each is tried up to the attempt limit (3), then the next; after the last the administrators here are
// mailed that the cluster could not be contacted, with the mail that was to go (sendLocalMailAdmin).
//
// Wire: five strings (cluster, user, submit host, subject, message), end of record; the answer int 1 in a
// record of its own.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/net/TransAction.h"

class RemoteMailOutboundTransaction : public OutboundTransAction {
public:
    RemoteMailOutboundTransaction(const SimpleVector<string>& hosts, const string& cluster,
                                  const string& user, const string& submit_host, const string& subject,
                                  const string& message);

    void do_command() override;
    int reInit(int attempts) override;

    // Queues the mail on the multicluster queue of the first candidate; false (logged) when it cannot.
    bool queueOnCurrent();

    int attempts = 0;
    int attemptLimit = 3;

private:
    SimpleVector<string> hosts_;
    int index_ = 0;
    string cluster_;
    string user_;
    string submitHost_;
    string subject_;
    string message_;
};

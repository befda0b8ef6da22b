// RemoteMailer: a Mailer for a user of another cluster. The message is built as for a local mail (the
// header checks included); send() hands it, as the recipient, the submit host, the subject and the body,
// to a job manager of the destination cluster over the link (RemoteMailOutboundTransaction.h), which mails
// it there.
#pragma once

#include "kzrapi/mail/Mailer.h"

class RemoteMailer : public Mailer {
public:
    explicit RemoteMailer(const string& cluster) : cluster_(cluster) {}

    // to: the recipient; second: the submit host the recipient is addressed at.
    int initialize(const string& to, const string& second, const string& subject) override;
    // 0 when the mail was queued to a job manager of the cluster; -1 (logged) when it cannot be.
    int send() override;

private:
    string cluster_;
    string user_;
    string submitHost_;
    string rawSubject_;
};

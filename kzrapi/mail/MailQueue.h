// MailQueue: the one sender of a process's queued mail.
//
// A daemon that mails for many jobs (the job manager's mail to a step's owner) does not wait for the mail
// program in the thread that handles the step: it posts the message here, and one long-lived sender thread
// hands the messages, in the order they were posted, to the mail program (LocalMailer::send: one run of
// the mail program per message, started by the sender only). A message that the sender cannot deliver is
// logged as LocalMailer::send logs it.
//
//     auto mail = std::make_unique<LocalMailer>();
//     mail->initialize(owner, host, subject);
//     mail->append_line(...);
//     MailQueue::post(std::move(mail));
//
// NetProcess::exit waits (MailQueue::drain) for what was posted before the daemon ends.
#pragma once

#include <memory>

#include "kzrapi/mail/LocalMailer.h"

namespace MailQueue {

// Queues the message for the sender (started at the first post). False for a null message.
bool post(std::unique_ptr<LocalMailer> mail);
// Waits until every message posted so far has been handed to the mail program and its run has ended, or
// until seconds have passed (LocalMailer::timeout() when 0 or less). True when nothing is left; nothing to
// wait for when nothing was ever posted.
bool drain(int seconds = 0);
// Messages delivered / not delivered by the sender so far.
long long delivered();
long long failed();

}  // namespace MailQueue

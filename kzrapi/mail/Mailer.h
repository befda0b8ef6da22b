// Mailer: one mail message of a daemon, built up and then sent.
//
//     LocalMailer mail;
//     mail.initialize(recipients, "", "Keldane Problem\n");
//     mail.append_line("Error unloading the switch table on \"%s\"\n\n", machine);
//     mail.send();
//
// initialize(to, second, subject) starts a new message:
// - to: the recipients, separated by blanks or commas (the daemons pass "name name ... ");
// - second: the second address. When it is a single word without an '@' it is the host at which the
//   recipients are addressed (the job's submitting host: "alice" becomes "alice@host"; a recipient that
//   names its own domain keeps it); otherwise its words are copy addresses (the Cc: header). Empty: neither;
// - subject: one line; the line end that the daemons' subject texts carry ("Keldane Problem\n") is removed.
// A recipient, copy address or subject with a line break (CR or LF) anywhere else would let a caller's
// text add headers of its own: initialize refuses it (-1, logged) and send() then refuses to send.
//
// append_line(format, ...) formats like printf and appends the text to the body as it is: the daemons'
// texts carry their own line ends ("...\n\n"), and several calls may make up one line. The body is sent
// with a line end at its close.
//
// The message the mail program reads: "To: a, b", "Cc: c" (only with copy addresses), "Subject: s", a
// blank line, then the body.
#pragma once

#include <cstdarg>
#include <vector>

#include "kzrapi/base/kzstring.h"

class Mailer {
public:
    Mailer();
    virtual ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // Starts a new message (the body is emptied). 0, or -1 when a header would be unsafe (logged).
    virtual int initialize(const string& to, const string& second, const string& subject);
    // Appends formatted text to the body. 0, or -1 for a null format.
    int append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vappend_line(const char* format, va_list ap);
    // Delivers the message. 0, or -1 (logged) when it could not be delivered or was refused.
    virtual int send() = 0;

    // The message as the mail program reads it (headers, blank line, body).
    string message() const;
    // The addresses of the To: and Cc: headers, in order.
    const std::vector<string>& to() const { return to_; }
    const std::vector<string>& cc() const { return cc_; }
    const string& subject() const { return subject_; }
    const string& body() const { return body_; }
    // initialize was called and accepted its arguments; otherwise error() says why.
    bool ready() const { return ready_; }
    const string& error() const { return error_; }

protected:
    // Why send() may not send ("" when it may): not initialized, refused, or no recipient.
    string unsendable() const;

private:
    std::vector<string> to_;
    std::vector<string> cc_;
    string subject_;
    string body_;
    bool ready_ = false;
    string error_;
};

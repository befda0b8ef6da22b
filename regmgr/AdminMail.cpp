/*
 * Builds two-line failure reports and hands them to a replaceable delivery function. Each public
 * method formats its own second line and passes it to send, which adds the line naming the
 * reporting machine, logs the event and collects the recipients. The settings are read at each
 * mail, so a changed administrator list takes effect with the next report.
 */
#include "regmgr/AdminMail.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "regmgr/RegionSettings.h"

namespace {

constexpr int kCatalogSet = 20;
constexpr int kCatalogFlags = 0x82;
constexpr const char* kSubject = "Kelda Region Notification";

}  // namespace

AdminMail::AdminMail(RegionSettings& settings)
    : settings_(settings), deliver_(&AdminMail::deliverByLocalMailer) {}

void AdminMail::mailToAdminSubnetDown(const string& subnet) {
    dprintfx(D_STEP, "Sending region manager subnet failure mail notification to administrators.\n");
    string line;
    dprintfToBuf(line, kCatalogFlags, kCatalogSet, 68, "%1$s: The subnet %2$s is down.\n", dprintf_command(),
                 subnet.data());
    send(line);
}

void AdminMail::mailToAdminAdapterDown(const string& interface, const string& address,
                                       const struct in_addr& subnet) {
    dprintfx(D_STEP, "Sending region manager adapter failure mail notification to administrators.\n");
    string net = KzAdapterHeartbeat::dotted(subnet);
    string line;
    dprintfToBuf(
        line, kCatalogFlags, kCatalogSet, 67,
        "%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n",
        dprintf_command(), interface.data(), address.data(), net.data());
    send(line);
}

void AdminMail::send(const string& second_line) {
    string who = settings_.machineName();
    string first;
    dprintfToBuf(first, kCatalogFlags, kCatalogSet, 66,
                 "%1$s: Failure report from region manager daemon on machine: %2$s\n", dprintf_command(),
                 who.data());
    // Logged before the recipients are looked at, so the event reaches the log even when nobody
    // can be mailed.
    dprintfx(D_ALWAYS, "%s", second_line.data());
    string recipients;
    Vector<string> admins = settings_.administrators();
    // Administrators "root" and "ops" give "root ops "; an empty list leaves the text empty, which
    // the next test relies on.
    for (int i = 0; i < admins.size(); ++i) {
        recipients += admins[i];
        recipients += " ";
    }
    if (recipients.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to mail: %s", dprintf_command(), second_line.data());
        return;
    }
    deliver_(recipients, {first, second_line});
}

// Answers -1 when the mailer cannot be initialized or the sending fails; in the first case no line
// is appended.
int AdminMail::deliverByLocalMailer(const string& recipients, const std::vector<string>& lines) {
    LocalMailer mail;
    if (mail.initialize(recipients, string(), string(kSubject)) != 0) {
        return -1;
    }
    for (const string& l : lines) {
        // The line goes in as an argument, not as the format, so a percent sign in a name is
        // mailed as it is.
        mail.append_line("%s", l.data());
    }
    return mail.send() == 0 ? 0 : -1;
}

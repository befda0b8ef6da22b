#include "kzrapi/mail/AdminMail.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/LocalMailer.h"

string administrator_recipients() {
    string to;
    const KzStanza* v = KzConfig::local_values();
    if (v == nullptr) {
        return to;
    }
    Vector<string> admins(0, 5);
    v->get_list(KW_KELDA_ADMIN, admins);
    // The list ends at its first empty name: nothing after it is mailed.
    for (int i = 0; i < admins.size() && !admins[i].empty(); ++i) {
        to += admins[i];
        to += " ";
    }
    return to;
}

int mail_administrators(const string& subject, const std::vector<string>& lines,
                        const string& extra_recipient) {
    string to = administrator_recipients();
    to += extra_recipient;
    if (to.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to mail: %s", dprintf_command(), subject.data());
        return -1;
    }
    LocalMailer mail;
    if (mail.initialize(to, string(), subject) != 0) {
        return -1;
    }
    for (const string& line : lines) {
        mail.append_line("%s", line.data());
    }
    return mail.send() == 0 ? 0 : -1;
}

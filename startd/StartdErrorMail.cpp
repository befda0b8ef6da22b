// The administrators' mail of an execute directory whose status files cannot be written: which node, that
// it is drained, and the last lines of the daemon's own log.
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/LogTail.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/mail/AdminMail.h"
#include "startd/Startd.h"

namespace {

constexpr int kDefaultLogLines = 20;

}  // namespace

int Startd::errorMailLogLines() {
    const KzStanza* v = KzConfig::local_values();
    int lines = v != nullptr ? v->get_int(KW_OBITUARY_LOG_LENGTH) : 0;
    return lines > 0 ? lines : kDefaultLogLines;
}

int Startd::ioErrorMail(int) {
    string log;
    form_logfilename(log);
    const char* base = std::strrchr(log.data(), '/');
    string label(base != nullptr ? base + 1 : log.data());
    const int lines = errorMailLogLines();
    dprintfx(D_STEP, "Reporting file I/O error to administrators.\n");
    string host = StartdMachine::localName();
    std::vector<string> mail;
    mail.push_back(
        kz_format("%s Error attempting to write a status file on \"%s\"\n", label.data(), host.data()));
    mail.push_back(kz_format("The %s daemon on \"%s\" is being drained.\n\n", myName(), host.data()));
    // The excerpt is read here, without a shell or a file beside the log.
    std::vector<std::string> tail;
    std::string why;
    if (read_log_tail(log.data(), lines, tail, why)) {
        mail.push_back(
            kz_format("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, label.data()));
        for (const std::string& line : tail) {
            mail.push_back(string(line.c_str()));
        }
    } else {
        dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", log.data(), log.data());
        mail.push_back(kz_format("Can't open %s, unable to append lines from %s\n", log.data(), log.data()));
    }
    mail.push_back(
        kz_format("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, label.data()));
    return mail_administrators("Keldane Problem\n", mail);
}

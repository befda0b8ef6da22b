/*
 * Composes and sends the master's mails to the administrators. Each mail function first asks for
 * the recipients and does nothing more than trace when the list is empty; otherwise it fills a
 * LocalMailer line by line and calls send last. Wording comes from catalog_format, which lets the
 * message catalog replace the built-in text. append_excerpt adds the header and the log lines for
 * two of the mails, while the footer is left to the caller.
 */
#include "master/AdminMail.h"

#include <sys/wait.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/mail/AdminMail.h"
#include "kzrapi/mail/LocalMailer.h"
#include "master/LogTail.h"

namespace admin_mail {

namespace {

// Serves both as a plain subject and as a format without arguments, so it must stay free of
// percent conversions.
const char* const kProblem = "Keldane Problem\n";

// The excerpt of a log: header, lines (or the line that says why there are none), footer.
void append_excerpt(LocalMailer& mail, const string& path, int lines, const char* label) {
    mail.append_line(
        "%s", catalog_format(20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                             label)
                  .data());
    std::vector<std::string> tail;
    std::string why;
    if (read_log_tail(path.data(), lines, tail, why)) {
        for (const std::string& line : tail) {
            // Log text goes in as an argument and not as the format, since a percent sign in a log
            // line would otherwise be read as a conversion.
            mail.append_line("%s", line.c_str());
        }
    } else {
        dprintfx(D_ALWAYS, "Can't open %s\n", path.data());
        mail.append_line("Can't open %s\n", path.data());
    }
}

}  // namespace

string recipients() {
    return administrator_recipients();
}

string catalog_format(int set, int number, const char* text, ...) {
    // Held in a local until the formatting is done, because replaced may point into the catalog's
    // own text.
    std::shared_ptr<const MsgCatalog> catalog = Printer::defaultCatalog();
    const char* replaced = kz_catgets(catalog.get(), set, number, text);
    va_list ap;
    va_start(ap, text);
    // The arguments were written to fit text, while replaced may be the catalog's wording; both
    // are handed over for the formatting.
    string out = kz_vformat_as(replaced, text, ap);
    va_end(ap);
    return out;
}

void mail_to_admin(const char* subject, const char* body, int lines, const string& master_log) {
    dprintfx(D_SCHEDULER, "Entering Master::mail_to_admin\n");
    string to = recipients();
    if (!to.empty()) {
        dprintfx(D_SCHEDULER, "Sending mail to %s\n", to.data());
        LocalMailer mail;
        mail.initialize(to, string(), string(subject != nullptr ? subject : kProblem));
        mail.append_line("%s\n\n", body != nullptr ? body : "");
        // With lines at 0 the mail is the body alone, without header or footer.
        if (lines > 0) {
            append_excerpt(mail, master_log, lines, master_log.data());
            // Shares catalog entry 20, 36 with the footer of obituary, so both must pass an int
            // and then a string.
            mail.append_line(
                "%s", catalog_format(20, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n",
                                     lines, master_log.data())
                          .data());
        }
        mail.send();
    }
    dprintfx(D_SCHEDULER, "Leaving Master::mail_to_admin\n");
}

void obituary(int status, const string& name, const string& program, const string& log_file, int lines,
              bool publish, const string& machine) {
    dprintfx(D_SCHEDULER, "Entering Master::obituary\n");
    // With publish off the list is left empty, so the one test below covers both an unwanted mail
    // and a cluster without administrators.
    string to = publish ? recipients() : string();
    if (!to.empty()) {
        dprintfx(D_SCHEDULER, "Sending obituary to %s\n", to.data());
        LocalMailer mail;
        mail.initialize(to, string(), catalog_format(20, 32, kProblem));
        // The exit code means something only when no signal ended the process. On Linux a wait
        // status of 9 is reported as signal 9, and one of 256 as exit status 1.
        if (WIFSIGNALED(status)) {
            mail.append_line("%s", catalog_format(20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n",
                                                  name.data(), machine.data(), WTERMSIG(status))
                                       .data());
        } else {
            mail.append_line(
                "%s", catalog_format(20, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n",
                                     name.data(), program.data(), machine.data(), WEXITSTATUS(status))
                          .data());
        }
        // Unlike mail_to_admin, there is no test of lines here: header and footer are written even
        // for 0.
        append_excerpt(mail, log_file, lines, name.data());
        mail.append_line(
            "%s", catalog_format(20, 36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
                                 lines, name.data())
                      .data());
        mail.send();
    }
    dprintfx(D_SCHEDULER, "Leaving Master::obituary\n");
}

void mail_exceeded_restarts_per_hour(const string& machine, int restarts_per_hour, const string& name) {
    dprintfx(D_SCHEDULER, "Entering Master::mail_exceeded_restarts_per_hour\n");
    string to = recipients();
    if (to.empty()) {
        return;
    }
    dprintfx(D_SCHEDULER, "Sending mail to %s\n", to.data());
    LocalMailer mail;
    // This function only announces the termination, by mail and in the log; it stops no daemon
    // itself.
    mail.initialize(to, string(), catalog_format(20, 32, kProblem));
    mail.append_line("%s", catalog_format(20, 37, "HELP!\n\n").data());
    mail.append_line(
        "%s",
        catalog_format(20, 38, "The Kelda_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                       machine.data(), restarts_per_hour, name.data())
            .data());
    mail.append_line("%s", catalog_format(20, 39, "Keldane will be terminated.\n").data());
    mail.send();
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name.data());
    dprintfx(D_ALWAYS, "Keldane will be terminated.\n");
    dprintfx(D_SCHEDULER, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

}  // namespace admin_mail

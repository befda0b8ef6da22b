// Mail from the master to the administrators of the cluster (KELDA_ADMIN): the general mail with an
// optional excerpt of the master's log, the obituary of a dead daemon with the last lines of its log, and
// the mail of a daemon that died more often than RESTARTS_PER_HOUR allows.
//
// With no administrators (an empty list, or an empty first name) nothing is mailed. The log excerpts are
// read by the master itself (LogTail.h).
#pragma once

#include "kzrapi/base/kzstring.h"

namespace admin_mail {

// "name name ... ": the administrators each followed by a blank; empty when there are none.
string recipients();
// A catalog text (set, number, the built-in default) formatted with the arguments.
string catalog_format(int set, int number, const char* text, ...) __attribute__((format(printf, 3, 4)));

// The body, a blank line and, when lines is above 0, the last lines of the master's log between a header
// and a footer.
void mail_to_admin(const char* subject, const char* body, int lines, const string& master_log);
// The obituary: how the daemon ended (wait status) and the last `lines` lines of its log file. Nothing is
// mailed when publish is off.
void obituary(int status, const string& name, const string& program, const string& log_file, int lines,
              bool publish, const string& machine);
// "HELP!" and the daemon that exceeded restarts_per_hour.
void mail_exceeded_restarts_per_hour(const string& machine, int restarts_per_hour, const string& name);

}  // namespace admin_mail

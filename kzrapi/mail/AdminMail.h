// Mail to the administrators of the cluster (KELDA_ADMIN of the configuration in force) through the
// mail program the daemon set (LocalMailer::setMailProgram, from MAIL), with an empty copy list.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"

// The administrators as the recipient text: "name name ... ", up to the first empty name; empty when
// there are none.
string administrator_recipients();
// Sends the lines (each appended as it stands) under subject to the administrators and, when given, one
// more recipient. 0 sent; -1 when there is nobody to send to (logged) or the mail failed.
int mail_administrators(const string& subject, const std::vector<string>& lines,
                        const string& extra_recipient = string());

// LocalMailer: a Mailer that hands the message to this host's mail program.
//
// The mail program is a command line (by default "/usr/sbin/sendmail -t"): its words, separated by blanks,
// are the program and its arguments, and it is started directly, without a shell, so that no text of a
// message can run a command. It reads the whole message (Mailer::message) on its standard input; its
// output and error output are collected and logged when it fails. send() succeeds when the program read the
// whole message and exited with status 0. A program that cannot be started, fails, or has not finished
// within the time-out (it is then killed, with its process group) is an error that send() logs and
// answers with -1.
#pragma once

#include "kzrapi/mail/Mailer.h"

class LocalMailer : public Mailer {
public:
    static constexpr const char* kDefaultProgram = "/usr/sbin/sendmail -t";
    static constexpr int kDefaultTimeout = 120;

    LocalMailer();
    ~LocalMailer() override;

    int send() override;

    // The mail program of this process; null or empty goes back to the default.
    static void setMailProgram(const char* command_line);
    static string mailProgram();
    // Seconds that a mail program may take (at least 1).
    static void setTimeout(int seconds);
    static int timeout();
};

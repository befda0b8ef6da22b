// OwnerNotices: what the owner of a step learns of it from the job manager alone: the step's tracker
// program, run as the owner when the step starts running and when it ends; the mail to the owner (or to the
// step's notify user) chosen by the kind of event and the step's notification setting; and, for a step
// submitted through a Globus gateway, one line per state change appended to the gateway's log file.
//
// Every file and program that the job's owner names (the tracker program, the Globus log) is opened or run
// as the owner, never as root: a step whose owner has no account on this machine gets neither.
//
// The callers hold the step's write lock; the tracker runs on a thread of its own, which holds a step
// reference until the program has ended and its output is logged.
#pragma once

#include <atomic>

#include "kzrapi/base/kzstring.h"

class Mailer;
class ScheddStep;

class OwnerNotices {
public:
    // The kinds of mail.
    enum MailId {
        MAIL_NONRESTARTABLE_ENDED = 0,
        MAIL_COMPLETION = 1,
        MAIL_NOT_RUNNABLE = 2,
        MAIL_REJECT_LIMIT = 3,
        MAIL_TRACKER_ONLY = 4,
    };
    // The notification settings of a step.
    enum Notification {
        NOTIFY_ALWAYS = 0,
        NOTIFY_ERROR = 1,
        NOTIFY_START = 2,
        NOTIFY_NEVER = 3,
        NOTIFY_COMPLETE = 4
    };

    OwnerNotices() = default;
    OwnerNotices(const OwnerNotices&) = delete;
    OwnerNotices& operator=(const OwnerNotices&) = delete;

    // The single entry of the callers: the tracker and the mail for a step entering state (nothing for a
    // step of an API job, whose API process is told instead).
    void notifyUser(ScheddStep* step, int mail, int state);
    // Mails the owner when the step's notification setting asks for it.
    void sendMail(ScheddStep* step, int mail, int state);
    // Whether a step with that notification setting is mailed: mail kind, state entered, completion code,
    // and whether a machine reported a message above level 1.
    static bool mailWanted(int notification, int mail, int state, int completion_code, bool machine_messages);

    // The bodies of the mail kinds, appended to the mailer. The completion mail tells a completed step from
    // one that exited otherwise by the state the step enters (state; -1: its current state), since the
    // step is mailed before it moves into its end state.
    void mailJobCompletion(ScheddStep* step, Mailer& mailer, const string* extra, int state = -1);
    void mailCompleteNonrestartable(ScheddStep* step, Mailer& mailer, int state = -1);
    void mailJobNotRunnable(ScheddStep* step, Mailer& mailer);
    void mailJobMaxRejects(ScheddStep* step, Mailer& mailer, int state);
    // One time line: the label right-aligned in 25 columns, days, hh:mm:ss.
    static void mailFormatTime(Mailer& mailer, const char* label, int seconds);

    // The tracker program of the step, on a thread of its own.
    void invokeTracker(ScheddStep* step, int state);
    static void trackerThread(void* block);
    void trackerProcess(ScheddStep* step, int state);

    // The Globus log line of a state change, for a step whose environment asks for one.
    void writeGlobusLogFile(ScheddStep* step, int state);
    // The Globus GRAM job state of a step state.
    static int gramState(int state);

    // For the tests and benchmarks (mails: handed to the process's mail sender).
    long long mailsSent() const { return mails_.load(); }
    long long trackersRun() const { return trackers_.load(); }

private:
    std::atomic<long long> mails_{0};
    std::atomic<long long> trackers_{0};
};

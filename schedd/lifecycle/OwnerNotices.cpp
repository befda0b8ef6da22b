/*
 * Tells a step's owner about its state changes in three ways: a tracker program, mail and a Globus
 * log line. notifyUser picks tracker and mail by the state being entered; sendMail then asks
 * mailWanted, resolves the recipient, lets one of the body builders fill a mailer, and hands the
 * result to the local mail queue or to the submitting cluster. The tracker runs on its own thread,
 * which keeps a step reference until the program has ended. writeGlobusLogFile is separate from
 * notifyUser and is called on its own. The two atomic counters are shared between the handling
 * threads and the tracker threads.
 */
#include "schedd/lifecycle/OwnerNotices.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/mail/MailQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/DrainControl.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/GlobusLogProcess.h"
#include "schedd/lifecycle/StepStates.h"
#include "schedd/lifecycle/TrackerProcess.h"
#include "schedd/ProgramOutput.h"

namespace {

// The cluster a job came from when that is another one than this cluster (empty for a job of this one).
string remote_submitting_cluster(const Job* job) {
    const ClusterInfo* info = job->clusterInfo();
    if (info == nullptr || info->submittingCluster.empty()) {
        return string();
    }
    Ref<KzMCluster> local = localMCluster();
    // Without a local cluster record there is nothing to compare with, so a recorded submitting
    // cluster then counts as remote.
    return local && local->name() == info->submittingCluster ? string() : info->submittingCluster;
}

// The catalog set of the owner's mail texts.
constexpr int kMailSet = 20;

// One catalog line formatted into the body.
template <typename... Args>
void mail_line(Mailer& mailer, int number, const char* text, Args... args) {
    string line = step_states::catalog_text(kMailSet, number, text, args...);
    // The finished line goes through "%s" because it may hold user text such as program arguments;
    // a percent sign in it must not be read as a format again.
    mailer.append_line("%s", line.data());
}

// A time as ctime_r writes it (with its own line end).
string ctime_text(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    // ctime_r needs room for at least 26 bytes. When it cannot express the time, a bare line end
    // is returned, because callers such as "Submitted at: %s" rely on this text to end their line.
    char text[64];
    if (ctime_r(&t, text) == nullptr) {
        return string("\n");
    }
    return string(text);
}

bool api_job(ScheddStep* step) {
    // A step with no job data counts as not being an API step, so callers have to test for a
    // missing job themselves.
    const Job* job = step->step() != nullptr ? step->step()->job() : nullptr;
    return job != nullptr && job->apiFlag() == 1;
}

// The number of entries of the step's machine table that the mail walks.
int machine_entries(ScheddStep* step) {
    int n = step->step() != nullptr ? step->step()->machineCount() : 0;
    // The smaller of the two counts is used because the same index goes into both the message
    // slots and the machine table.
    return n < step->machineTableSize() ? n : step->machineTableSize();
}

// True when a machine of the step reported a message above level 1.
bool machine_messages(ScheddStep* step) {
    int n = machine_entries(step);
    for (int i = 0; i < n; ++i) {
        Status* st = step->messageSlot(i);
        if (st != nullptr && st->msgLevel() > 1) {
            return true;
        }
    }
    return false;
}

// The heading shared by the completion and rejection-limit mails.
void completion_heading(ScheddStep* step, Mailer& mailer) {
    KwStep* kw = step->step();
    // A step without a master task is presented as interactive, and the executable lines are left
    // out since there is no task to take them from.
    if (Task* master = kw->masterTask()) {
        mail_line(mailer, 1, "\nKeldane Job Step: %s\n", kw->id().data());
        mail_line(mailer, 10, "\tExecutable: %s\n", master->taskVars()->executable().data());
        mail_line(mailer, 11, "\tExecutable arguments: %s\n", master->taskVars()->arguments().data());
    } else {
        mail_line(mailer, 44, "\nInteractive Keldane Job Step: %s\n", kw->id().data());
    }
}

// The hold kind of a step held after too many rejections: system when the configuration says SYSHOLD.
bool reject_hold_is_system() {
    const KzStanza* cluster = KzConfig::this_cluster;
    // This selects only the wording of the mail. With no cluster stanza, or with another value,
    // the mail speaks of a user hold.
    return cluster != nullptr && strcmpx(cluster->get_string(KW_ACTION_ON_MAX_REJECT).data(), "SYSHOLD") == 0;
}

// What the tracker thread is given.
struct TrackerBlock {
    OwnerNotices* notices;
    ScheddStep* step;
    int state;
};

constexpr const char* kTrackerLabel = "void KwDaemon::invokeTracker(ScheddStep*, Step::state_code)";

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Notifications and mail

void OwnerNotices::notifyUser(ScheddStep* step, int mail, int state) {
    KwStep* kw = step->step();
    if (kw == nullptr || api_job(step)) {
        return;
    }
    const StepVars* vars = kw->stepVars();
    bool tracker = vars != nullptr && !vars->trackerProgram().empty();
    // The decision rests on the state passed in, not on the step's current one, because the step
    // is told of before it moves. A step that starts running can get a tracker but no mail; the
    // end states can get both.
    switch (state) {
        case Step::STATE_RUNNING:
            if (tracker) {
                invokeTracker(step, state);
            }
            return;
        case Step::STATE_COMPLETED:
        case Step::STATE_REJECTED:
        case Step::STATE_REMOVED:
        case Step::STATE_VACATED:
        case Step::STATE_NOT_RUN:
            if (tracker) {
                invokeTracker(step, state);
            }
            // The flag and job type 3 suppress the mail only; the tracker has already been started
            // above.
            if ((step->flags & ScheddStep::NO_MAIL) == 0 && kw->jobType() != 3) {
                sendMail(step, mail, state);
            }
            return;
        default:
            return;
    }
}

bool OwnerNotices::mailWanted(int notification, int mail, int state, int completion_code, bool messages) {
    // These two kinds of mail get through under both the error and the complete setting, whatever
    // the state or the completion code.
    bool limit_or_unrestartable = mail == MAIL_NONRESTARTABLE_ENDED || mail == MAIL_REJECT_LIMIT;
    switch (notification) {
        case NOTIFY_ALWAYS:
            return true;
        case NOTIFY_ERROR:
            // The low seven bits of a wait status hold the signal that ended the process. A
            // completed step with code 9 gives 9 and is mailed; one that exited with value 1 has
            // code 256, gives 0, and is mailed only if another condition holds.
            return limit_or_unrestartable ||
                   (state == Step::STATE_COMPLETED && (completion_code & 0x7f) != 0) ||
                   state == Step::STATE_NOT_RUN || messages;
        case NOTIFY_COMPLETE:
            return limit_or_unrestartable || state == Step::STATE_COMPLETED || state == Step::STATE_NOT_RUN ||
                   messages;
        // NOTIFY_START and NOTIFY_NEVER end here together with unknown values, so none of them
        // leads to mail.
        default:
            return false;
    }
}

void OwnerNotices::sendMail(ScheddStep* step, int mail, int state) {
    KwStep* kw = step->step();
    Job* job = kw->job();
    if (job == nullptr) {
        return;
    }
    dprintfx(D_STEP, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             kw->id().data(), mail, state, kw->completionCode());
    const StepVars* vars = kw->stepVars();
    // A step without step variables is treated as never to be mailed, so it leaves at the test
    // below.
    int notification = vars != nullptr ? vars->notification() : NOTIFY_NEVER;
    if (!mailWanted(notification, mail, state, kw->completionCode(), machine_messages(step))) {
        return;
    }
    // A job that came from another cluster is mailed to its submitting user there.
    const ClusterInfo* info = job->clusterInfo();
    string from_cluster = remote_submitting_cluster(job);
    // The submitting user is used only for a remote job that recorded one; otherwise the job's
    // owner receives the mail. info cannot be null when from_cluster is set, because the cluster
    // name was read from it.
    string user =
        !from_cluster.empty() && !info->submittingUser.empty() ? info->submittingUser : job->owner();
    auto mail_text = std::make_unique<LocalMailer>();
    LocalMailer& mailer = *mail_text;
    const string& notify = vars != nullptr ? vars->notifyUser() : string();
    // The submit host belongs to the default recipient only. A notify user is passed with an empty
    // host, and the remote branch below follows the same rule.
    int ok = notify.empty() ? mailer.initialize(user, job->submitHost(), job->name())
                            : mailer.initialize(notify, string(), job->name());
    if (ok != 0) {
        return;
    }
    switch (mail) {
        case MAIL_NONRESTARTABLE_ENDED:
            mailCompleteNonrestartable(step, mailer, state);
            break;
        case MAIL_COMPLETION:
            mailJobCompletion(step, mailer, nullptr, state);
            break;
        case MAIL_NOT_RUNNABLE:
            mailJobNotRunnable(step, mailer);
            break;
        case MAIL_REJECT_LIMIT:
            mailJobMaxRejects(step, mailer, state);
            break;
        default:
            break;
    }
    // For a remote job the mailer serves only to build the body: its text is taken out and sent by
    // the net process, and the mailer itself is dropped on return without being posted.
    if (!from_cluster.empty()) {
        string host = notify.empty() ? job->submitHost() : string();
        string to = notify.empty() ? user : notify;
        string subject = job->name();
        string body = mailer.body();
        if (auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess)) {
            frame->sendRemoteMail(to, host, subject, body, &from_cluster);
            mails_.fetch_add(1);
        }
        return;
    }
    // The mail program runs in the process's mail sender, not in the thread that handles the step.
    if (MailQueue::post(std::move(mail_text))) {
        mails_.fetch_add(1);
    }
}

// Builds the body in reading order: heading, messages by machine, dispatch and reject counts,
// dates, then the time usage. It can also change the step, because the cancel line uses up the
// step's messages.
void OwnerNotices::mailJobCompletion(ScheddStep* step, Mailer& mailer, const string* extra, int state) {
    KwStep* kw = step->step();
    const Job* job = kw->job();
    completion_heading(step, mailer);
    int n = machine_entries(step);
    for (int i = 0; i < n; ++i) {
        Status* st = step->messageSlot(i);
        ScheddMachine* m = step->machine(i);
        // A machine with no status or no messages gets no heading, so the mail lists only machines
        // that have something to say.
        if (st == nullptr || st->messages().size() == 0 || m == nullptr) {
            continue;
        }
        mail_line(mailer, 29, "\tState for machine: %s\n", m->name().data());
        for (int j = 0; j < st->messages().size(); ++j) {
            mailer.append_line("\t%s\n", st->messages()[j].data());
        }
    }
    // The extra text is for a step without machines, which has no machine status to carry it; with
    // machines it is ignored here.
    if (extra != nullptr && kw->machineCount() <= 0) {
        mailer.append_line("\t%s\n", extra->data());
    }
    mail_line(mailer, 30, "This job step was dispatched to run %d time(s).\n", kw->dispatchCount());
    mail_line(mailer, 31, "This job step was rejected by Starter %d time(s).\n", step->rejectCount);
    long long submitted = job != nullptr ? job->submitTime() : 0;
    mail_line(mailer, 13, "Submitted at: %s", ctime_text(submitted).data());
    // Zero means that no dispatch start was recorded, and the line is left out instead of showing
    // the epoch.
    if (kw->dispatchStart() != 0) {
        mail_line(mailer, 14, "Started at: %s", ctime_text(kw->dispatchStart()).data());
    }
    if (kw->state() == Step::STATE_REMOVE_PENDING) {
        // A removal by a command: the step's message text holds who removed it.
        string who;
        kw->getMessages(who);
        mail_line(mailer, 47, "The job step was canceled by %s at: %s\n", who.data(),
                  ctime_text(kw->completionDate()).data());
        // Cleared once the text is in the mail, so the name of the remover is not left among the
        // step's messages.
        kw->clearMessages();
    }
    if (kw->completionDate() != 0) {
        // A state of -1 falls back to the step's current state. Callers that mail before the
        // transition pass the new state, or a completing step would be reported as exited.
        if ((state >= 0 ? state : kw->state()) == Step::STATE_COMPLETED) {
            mail_line(mailer, 15, "Completed at: %s", ctime_text(kw->completionDate()).data());
        } else {
            mail_line(mailer, 16, "Exited at: %s", ctime_text(kw->completionDate()).data());
        }
        string label = step_states::catalog_text(kMailSet, 17, "Real Time:");
        // Real time runs from submission, not from the start, so it includes waiting in the queue.
        // Submitted at 1000 and ended at 4661 gives 3661 seconds, shown as 0 days 01:01:01.
        mailFormatTime(mailer, label.data(), static_cast<int>(kw->completionDate() - submitted));
    }
    const rusage64& job_usage = kw->stepUsageTotal().usage;
    const rusage64& starter_usage = kw->starterUsageTotal().usage;
    int user = static_cast<int>(job_usage.ru_utime_sec);
    int sys = static_cast<int>(job_usage.ru_stime_sec);
    int suser = static_cast<int>(starter_usage.ru_utime_sec);
    int ssys = static_cast<int>(starter_usage.ru_stime_sec);
    // A null text marks a blank line between the groups, and its number is never looked up. The
    // totals add the same integers that are printed above them, so the columns agree.
    struct Line {
        int number;
        const char* text;
        int seconds;
    } const lines[] = {
        {18, "Job Step User Time:", user},         {19, "Job Step System Time:", sys},
        {20, "Total Job Step Time:", user + sys},  {0, nullptr, 0},
        {21, "Starter User Time:", suser},         {22, "Starter System Time:", ssys},
        {23, "Total Starter Time:", suser + ssys}, {0, nullptr, 0},
    };
    for (const Line& l : lines) {
        if (l.text == nullptr) {
            mailer.append_line("\n");
            continue;
        }
        string label = step_states::catalog_text(kMailSet, l.number, l.text);
        mailFormatTime(mailer, label.data(), l.seconds);
    }
}

// Puts the fixed reason where mailJobCompletion will print it: passed as the extra text when the
// step has no machines, otherwise set as a message in the status of the first machine.
void OwnerNotices::mailCompleteNonrestartable(ScheddStep* step, Mailer& mailer, int state) {
    static const string kText("Non restartable completion state.");
    KwStep* kw = step->step();
    if (kw->machineCount() <= 0) {
        mailJobCompletion(step, mailer, &kText, state);
        return;
    }
    Status* first = step->messageSlot(0);
    // An empty first slot gets a new status that carries the step's completion code. The pointer
    // is then read back from the slot, because the local reference ends with this block; if the
    // slot is still empty, the mail goes out without the reason.
    if (first == nullptr) {
        Ref<Status> made(new Status(), "void KwDaemon::mailCompleteNonrestartable(ScheddStep*, Mailer&)");
        made->exitStatus(kw->completionCode());
        step->messageSlot(0, made.get());
        first = step->messageSlot(0);
    }
    if (first != nullptr) {
        first->setMessage(kText, 2);
    }
    mailJobCompletion(step, mailer, nullptr, state);
}

void OwnerNotices::mailJobNotRunnable(ScheddStep* step, Mailer& mailer) {
    KwStep* kw = step->step();
    // Without a master task the heading is left out altogether, but the step's messages below are
    // still mailed, since they hold the reason.
    if (Task* master = kw->masterTask()) {
        mail_line(mailer, 1, "\nKeldane Job step: %s\n", kw->id().data());
        mail_line(mailer, 10, "\tExecutable: %s\n", master->taskVars()->executable().data());
        mail_line(mailer, 11, "\tExecutable arguments: %s\n", master->taskVars()->arguments().data());
    }
    mailer.append_line("\n");
    string messages;
    kw->getMessages(messages);
    mailer.append_line("%s", messages.data());
}

void OwnerNotices::mailJobMaxRejects(ScheddStep* step, Mailer& mailer, int state) {
    KwStep* kw = step->step();
    // Cancellation is decided by the state being entered and takes precedence over the configured
    // hold kind, both here and in the closing lines.
    bool canceled = state == Step::STATE_REMOVED;
    bool system = reject_hold_is_system();
    completion_heading(step, mailer);
    const char* program = dprintf_command();
    if (canceled) {
        mail_line(mailer, 56, "%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                  program, kw->id().data(), step->rejectCount);
    } else if (system) {
        mail_line(mailer, 62,
                  "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                  program, kw->id().data(), step->rejectCount);
    } else {
        mail_line(mailer, 57,
                  "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n", program,
                  kw->id().data(), step->rejectCount);
    }
    // A negative index means that no rejecting machine is known, and the mail then gives no
    // reason. Otherwise the first message shares the line format of the reason heading and the
    // others follow one by one.
    Status* st = step->rejectMachineIndex >= 0 ? step->messageSlot(step->rejectMachineIndex) : nullptr;
    if (st != nullptr && st->messages().size() > 0) {
        mail_line(mailer, 12, "\nThe reason for the rejection is:\n\t%s", st->messages()[0].data());
        for (int i = 1; i < st->messages().size(); ++i) {
            mailer.append_line("\t%s", st->messages()[i].data());
        }
        mailer.append_line("\n");
    }
    if (canceled) {
        mail_line(mailer, 24, "The job step was canceled at: %s\n", ctime_text(kw->completionDate()).data());
        mail_line(mailer, 26, "Please resubmit the job.\n");
    } else {
        // A held step has not ended, so the time shown is the moment the mail is written; only the
        // canceled case uses the completion date.
        string now = ctime_text(kz_time());
        if (system) {
            mail_line(mailer, 43, "\nThe job step was put on system hold at: %s\n", now.data());
        } else {
            mail_line(mailer, 25, "\nThe job step was put on user hold at: %s\n", now.data());
        }
        mail_line(mailer, 27, "Use kzhold to release the job.\n");
    }
    mail_line(mailer, 28, "Or contact your System Administrator.\n");
}

void OwnerNotices::mailFormatTime(Mailer& mailer, const char* label, int seconds) {
    // For 93784 seconds this gives 1 day and a rest of 7384, which prints as 1 02:03:04.
    int days = seconds / 86400;
    int rest = seconds % 86400;
    mailer.append_line("%25s %3d %02d:%02d:%02d\n", label, days, rest / 3600, (rest % 3600) / 60, rest % 60);
}

// ---------------------------------------------------------------------------------------------------------
// The tracker

void OwnerNotices::invokeTracker(ScheddStep* step, int state) {
    auto* block = new TrackerBlock{this, step, state};
    // Taken before the thread starts, because the thread may finish and release its reference
    // before Thread::start even returns. The reference keeps the step alive after the caller lets
    // go of it.
    step->get_stepRef(kTrackerLabel);
    int rc = Thread::start(Thread::default_attrs, &OwnerNotices::trackerThread, block, 1,
                           "KwDaemon::trackerThread");
    if (rc < 0) {
        // Also a quiet refusal of the framework (-99): no thread runs, so nothing is left holding the step.
        dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", step->id().data(),
                 rc);
        // With no thread to do it, both the reference and the block have to be released here.
        step->rel_stepRef(kTrackerLabel);
        delete block;
    }
}

void OwnerNotices::trackerThread(void* arg) {
    auto* block = static_cast<TrackerBlock*>(arg);
    block->notices->trackerProcess(block->step, block->state);
    // Released only after trackerProcess has returned, and before the block that holds the pointer
    // is deleted. This gives back the reference taken in invokeTracker.
    block->step->rel_stepRef("static void KwDaemon::trackerThread(void*)");
    delete block;
}

void OwnerNotices::trackerProcess(ScheddStep* step, int state) {
    static const char* fn = "void KwDaemon::trackerProcess(ScheddStep*, Step::state_code)";
    KwStep* kw = step->step();
    Job* job = kw != nullptr ? kw->job() : nullptr;
    const StepVars* vars = kw != nullptr ? kw->stepVars() : nullptr;
    // The checks are repeated here because this runs later, on another thread, and uses the job
    // and the step variables directly.
    if (job == nullptr || vars == nullptr || vars->trackerProgram().empty()) {
        return;
    }
    string program = vars->trackerProgram();
    string owner = job->owner();
    TrackerProcess tracker(owner);
    // The program is the user's: it runs as the owner or not at all.
    if (owner.empty() || tracker.set_user(owner.data()) != 0) {
        dprintfx(D_ALWAYS,
                 "%s: The owner %s of step %s has no account on this machine; tracker %s is not run.\n", fn,
                 owner.data(), kw->id().data(), program.data());
        return;
    }
    string code = to_string(kw->completionCode());
    const char* state_name = Step::stateName(static_cast<Step::state_code>(state));
    ArgList args;
    // The order is what the tracker program sees: its own path, step id, tracker argument, state
    // name, completion code. The code is passed undecoded, so an exit value of 1 arrives as 256.
    if (args.add(program) < 0 || args.add(kw->id()) < 0 || args.add(vars->trackerArgument()) < 0 ||
        args.add(state_name) < 0 || args.add(code) < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n", fn, program.data());
        return;
    }
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    if (tracker.open(nullptr, fds, program.data(), args.argv()) != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, program.data());
        return;
    }
    // Counted once the program has been started, whatever its result turns out to be.
    trackers_.fetch_add(1);
    dprintfx(D_STEP, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             program.data(), kw->id().data(), state_name, code.data());
    delete fds[0];
    delete fds[1];
    // The output is read before the wait: a program that fills a pipe nobody reads would block and
    // never end. Only the third descriptor is logged; the other two are given up first.
    log_program_output(*fds[2], "Output from monitor program:\n", D_ALWAYS, D_ALWAYS | D_ERROR);
    delete fds[2];
    tracker.wait();
}

// ---------------------------------------------------------------------------------------------------------
// The Globus log

int OwnerNotices::gramState(int state) {
    // Many step states fold into one result: 2, 3, 4 and 21 all give 2, for example, while 20 and
    // 22 give 16. A number without a case, negative ones included, gives 4, so a new step state
    // needs its own case if 4 is not right for it.
    switch (state) {
        case 0:
        case 1:
        case 5:
        case 7:
        case 9:
        case 11:
        case 17:
        case 18:
        case 19:
            return 1;
        case 2:
        case 3:
        case 4:
        case 21:
            return 2;
        case 8:
            return 8;
        case 20:
        case 22:
            return 16;
        default:
            return 4;
    }
}

void OwnerNotices::writeGlobusLogFile(ScheddStep* step, int state) {
    KwStep* kw = step->step();
    const StepVars* vars = kw != nullptr ? kw->stepVars() : nullptr;
    Job* job = kw != nullptr ? kw->job() : nullptr;
    if (vars == nullptr || job == nullptr) {
        return;
    }
    const Vector<string>& env = vars->environment();
    // The position matters: the switch must be the very first environment entry and the log path
    // must be in the second. The same entries further down are not looked for.
    if (env.size() < 2 || strcmpx(env[0].data(), "GLOBUS_NOTIFY_USER=YES") != 0) {
        return;
    }
    const char* entry = env[1].data();
    const char* equals = std::strchr(entry, '=');
    if (equals == nullptr) {
        return;
    }
    // The name before the sign is not checked, and only the first equals sign splits the entry, so
    // "X=/tmp/a=b" gives the path /tmp/a=b.
    string path(equals + 1);
    // The exit value is the second byte of the wait status: 0x0300 gives 3. A step ended by signal
    // 9 has code 9 and is logged with 0.
    int exit_value = (kw->completionCode() >> 8) & 0xff;
    string line = kz_format("001;%d;%s;%d;%d\n", static_cast<int>(kz_time()), kw->id().data(),
                            gramState(state), exit_value);
    // The path is the user's: the file is opened as the owner, in a child of the owner's identity.
    GlobusLogProcess writer(path, line);
    string owner = job->owner();
    static const char* const argv[] = {"globus-log", nullptr};
    // The order of the tests matters: the identity is set before the child is spawned, and only a
    // child that did start is waited for. A failure at any point, an empty owner or path included,
    // ends in the one log message below and does not affect the step.
    bool written = !owner.empty() && !path.empty() && writer.set_user(owner.data()) == 0 &&
                   writer.spawnv(nullptr, 0, nullptr, argv[0], const_cast<char* const*>(argv)) > 0 &&
                   writer.wait() == 0;
    if (!written) {
        dprintfx(D_ALWAYS, "Cannot open globus Keldane log file for %s.\n", kw->id().data());
    }
}

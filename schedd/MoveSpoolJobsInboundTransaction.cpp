/*
 * Takes over one job of another job manager's spool on behalf of an administrator's command. The
 * command sends its settings, the job and, for a job that is not interactive, its files, and gets
 * an acknowledgement after each stage; detailed results go to its report port on a separate
 * connection. The job enters the tree and the job queue before its files arrive and is completed
 * in the queue afterwards; until the last acknowledgement a failure undoes this. After that point
 * the job stays here, and the central manager, the execution machines, the registered schedulers
 * and the API process are told of its new manager.
 */
#include "schedd/MoveSpoolJobsInboundTransaction.h"

#include <pwd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/DrainControl.h"
#include "schedd/JobArrival.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/JobStore.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/Spool.h"
#include "schedd/lifecycle/StepLifecycle.h"

namespace {

// Besides naming the function in log messages, this is the label under which references and job
// queue writes are made.
constexpr const char* kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
constexpr const char* kCmd = "kzrmovespool";
// The transaction code put into the route words of the requests to managers, execution daemons and
// API processes, and of the report to the command.
constexpr int kCode = 156;
// Tries to tell an interactive job's API process (the first and three more).
constexpr int kApiAttempts = 4;

// A reset owed to a manager that did not know a moved job, sent after the move's last job.
std::atomic<bool> reset_cm_owed{false};
// Both flags are shared by the whole process because each job arrives in a transaction of its own,
// and a debt noted for one job is paid by the transaction that carries the last. They are atomic
// so that two transactions can touch them at once.
std::atomic<bool> reset_resmgr_owed{false};

int stream_port(const string& host, KzKw key, int fallback) {
    // A host with a machine stanza is judged by that stanza alone: if it gives no port, the
    // fallback is used and the cluster stanza is not asked. The cluster stanza counts for hosts
    // without one.
    const KzStanza* s = KzConfig::get_stanza(host, KZ_MACHINE_STANZA);
    if (s == nullptr) {
        s = KzConfig::this_cluster;
    }
    int port = s != nullptr ? s->get_int(key) : 0;
    return port > 0 ? port : fallback;
}

// One request on a connection of its own: write puts the body; the answer is one int. -1 when the host
// could not be reached or gave no answer.
int ask(const string& host, int port, int kind, const std::function<bool(NetRecordStream&)>& write) {
    string why;
    // The connection belongs to the unique_ptr, so each return below closes it.
    std::unique_ptr<ClientStream> s(Connection::openStream(host.data(), port, nullptr, &why));
    if (!s) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s:%d cannot be reached: %s\n", kFn, host.data(), port,
                 why.data());
        return -1;
    }
    unsigned int word = kz_route_word(KIND_SCHEDD, kind, kCode);
    s->encode();
    s->set_command(word);
    // Stays -1 until the peer's integer is read. A peer that itself answers with a negative number
    // looks the same to the caller as one that was not reached.
    int answer = -1;
    if (!s->route(word) || !write(*s) || !s->endofrecord(1)) {
        return -1;
    }
    s->decode();
    // skiprecord() moves to the start of the reply record, and the integer is read from there.
    if (!s->skiprecord() || !s->route(answer)) {
        return -1;
    }
    s->encode();
    // A route word with code 0 ends the conversation. Whether it can be sent makes no difference,
    // since the answer is already in hand.
    unsigned int end = kz_route_word(KIND_SCHEDD, kind, 0);
    if (s->route(end)) {
        s->endofrecord(1);
    }
    return answer;
}

// A manager of the list (its alternates in turn) on the move: the job id, the old and the new job manager
// host. The resource manager answers 1 found, 2 not mirrored, 4 the old job manager is not fenced, 5 this
// one is fenced; the central manager 1 it knew the job (its steps are ours now), 2 it did not. -1 when none
// answered.
int ask_manager(KzKw list_key, KzKw port_key, int fallback_port, int kind, const string& job_id,
                const string& old_host, const string& me) {
    Vector<string> list;
    if (const KzStanza* c = KzConfig::this_cluster) {
        c->get_list(list_key, list);
    }
    for (int i = 0; i < list.size(); ++i) {
        int answer =
            ask(list[i], stream_port(list[i], port_key, fallback_port), kind, [&](NetRecordStream& s) {
                // route() takes its argument by reference and also fills it when a stream is
                // decoded, so the const values are copied into locals first.
                string a = job_id, b = old_host, c = me;
                return s.route(a) && s.route(b) && s.route(c);
            });
        // The first manager that answers decides, even if its answer is a refusal such as 4; the
        // next in the list is tried just when this one gave none.
        if (answer >= 0) {
            return answer;
        }
    }
    return -1;
}

// The move-spool return data to the command's report port: the job's id, data kind 1, the result code,
// the text and the final flag; not answered.
void send_return_data(const string& host, int port, const string& job_id, int result, const string& text,
                      int final_flag) {
    // Failures to reach the command or to write the report are logged and not returned, so they do
    // not change what becomes of the job.
    string why;
    std::unique_ptr<ClientStream> s(Connection::openStream(host.data(), port, nullptr, &why));
    if (!s) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The report on job %s cannot reach %s:%d: %s\n", kFn,
                 job_id.data(), host.data(), port, why.data());
        return;
    }
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_COMMAND, kCode);
    s->encode();
    s->set_command(word);
    string id = job_id, t = text;
    int kind = 1;
    // The order of these fields is the record's layout: id, kind, result, text, final flag.
    if (!s->route(word) || !s->route(id) || !s->route(kind) || !s->route(result) || !s->route(t) ||
        !s->route(final_flag) || !s->endofrecord(1)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The report on job %s cannot be sent to %s:%d.\n", kFn,
                 job_id.data(), host.data(), port);
    }
}

bool ack(NetRecordStream& s, int value) {
    // Turns the stream to writing. Before the next read the caller has to turn it back with
    // decode().
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

// A step active on machines: its execution daemons hold it.
bool active(int state) {
    // States 1 to 7 and 20 to 22 count; 0, 8, 19 and 23, for example, do not.
    return (state >= 1 && state <= 7) || (state >= 20 && state <= 22);
}

}  // namespace

void MoveSpoolJobsInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// The order of the stages is a protocol with the command. An acknowledgement of 1 means go on, 2
// that this job manager is drained or draining, 3 that the job is already here, and -1 another
// refusal. What was stored is undone on the failures up to the last acknowledgement; after it the
// job is kept and problems are handled one party at a time.
void MoveSpoolJobsInboundTransaction::do_command() {
    KwDaemon& d = served<KwDaemon>(*this);
    NetRecordStream& s = *stream_;
    const string me = KzConfig::local_host_name();
    PeerIdentity who = PeerIdentity::of(s);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", kFn);
    // Checked before anything is read from the request, so a requester who is not an administrator
    // gets no further than this answer.
    if (!who.isConfiguredAdministrator()) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: %s(%d) on %s is not a Keldane administrator; no job is taken.\n", kFn,
                 who.userName().data(), who.uid(), who.host().data());
        ack(s, -1);
        return;
    }
    int last_job = 0;
    int api_port = 0;
    string old_host;
    if (!s.route(last_job)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        ack(s, -1);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd lastjob %d\n", last_job);
    // Accepts 1 to 65535. The port is needed for the reports, so without it the move cannot go on.
    if (!s.route(api_port) || api_port <= 0 || api_port > 65535) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        ack(s, -1);
        return;
    }
    if (!s.route(old_host) || old_host.empty()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        ack(s, -1);
        return;
    }
    // No job has been received yet, so there is nothing to undo when the command has gone away.
    if (!ack(s, 1)) {
        status = 0;
        return;
    }
    // The reports go to the command's host, as its credential named it.
    const string api_host = who.host();
    s.decode();
    Element* e = nullptr;
    KwJob* decoded = nullptr;
    if (s.skiprecord() && Element::route_decode(s, e) && e != nullptr) {
        decoded = dynamic_cast<KwJob*>(e);
    }
    if (decoded == nullptr) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from kzr_move_spool API %s.\n", kFn,
                 api_host.data());
        // Something may have been decoded that is not a KwJob; no Ref holds it yet, so it is
        // discarded here.
        if (e != nullptr) {
            kz_discard_received(e);
        }
        ack(s, -1);
        return;
    }
    decoded->adoptSteps();
    // From here the Ref holds the job, and the returns below need no discard of their own.
    Ref<KwJob> job(decoded, kFn);
    const string job_id = job->id();
    // A refusal goes out twice: as a bare number on the open stream, where the command waits for
    // it, and as a result code with text to its report port.
    auto refuse = [&](int acknowledgement, int result, const string& text, int final_flag) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", me.data(), text.data());
        ack(s, acknowledgement);
        send_return_data(api_host, api_port, job_id, result, text, final_flag);
    };
    // Shared by the lookup before the managers are asked and the insertion after it, so that a
    // duplicate gets the same answer at either point. It is the one refusal that sets the final
    // flag.
    auto refuse_duplicate = [&] {
        refuse(3, -1,
               kz_format(
                   "%s: 8393-731 The Kelda_schedd on host %s is already managing a job that has the same job "
                   "identifier as job %s.\n",
                   kCmd, me.data(), job_id.data()),
               1);
    };
    if (job_id.empty()) {
        refuse(-1, -1, kz_format("%s: The job has no job identifier.\n", kCmd), 0);
        return;
    }
    // Comes before the managers are asked and before anything is stored, so a drained job manager
    // takes on no new work and has nothing to undo.
    if (d.drain().drainedOrDraining()) {
        refuse(
            2, -38,
            kz_format("%s: 8393-726 The Kelda_schedd on host %s is in the drained state.\n", kCmd, me.data()),
            0);
        return;
    }
    // The job runs as its owner here: a user of this host, never root.
    string owner = job->credential() != nullptr ? job->credential()->userName() : string();
    struct passwd* pw = owner.empty() ? nullptr : ::getpwnam(owner.data());
    // getpwnam() gives null for an unknown name. The test is on the uid, so another account name
    // with uid 0 is refused as well.
    if (pw == nullptr || pw->pw_uid == 0) {
        refuse(-1, -1,
               kz_format(
                   "%s: The owner \"%s\" of job %s is not a user of host %s other than root; the job is not "
                   "taken.\n",
                   kCmd, owner.data(), job_id.data(), me.data()),
               0);
        return;
    }
    // This early look saves asking the managers about a job that is already here. It is not final,
    // as the same job could arrive in another transaction meanwhile; insertJob() below decides.
    if (Ref<ScheddJob> known = Ref<ScheddJob>::adopt(d.store().findJob(job_id), kFn)) {
        refuse_duplicate();
        return;
    }
    // The resource manager holds the fences: only a fenced job manager's job is taken.
    int rm = ask_manager(KW_RESOURCE_MGR_LIST, KW_RESOURCE_MGR_STREAM_PORT, 9618, KIND_RESOURCE_MANAGER,
                         job_id, old_host, me);
    // Taking a job from a manager that is not fenced could leave two managers running the same
    // job.
    if (rm == 4) {
        refuse(-1, -44,
               kz_format("%s: 8393-730 The Kelda_schedd on host %s is not fenced.\n", kCmd, old_host.data()),
               0);
        return;
    }
    if (rm == 5) {
        refuse(-1, -1, kz_format("%s: 8393-732 The Kelda_schedd on host %s is fenced.\n", kCmd, me.data()),
               0);
        return;
    }
    // Covers an unknown answer as well as -1, when no resource manager replied: without word on
    // the fences the job is not taken.
    if (rm != 1 && rm != 2) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The resource manager answered %d on job %s.\n", kFn, rm,
                 job_id.data());
        refuse(-1, -1, kz_format("%s: 8393-200 Errors encountered, processing halted.\n", kCmd), 0);
        return;
    }
    if (rm == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: Resmgr did not recognize the job, setting sendResetResmgr.\n",
                 job_id.data());
        // The move goes on although the resource manager does not know the job; the reset is sent
        // with the last job of the move.
        reset_resmgr_owed = true;
    }
    // The ids the job had with its old job manager, for the id change.
    string old_rm_id = job_id + "@" + old_host;
    Vector<string> old_steps(0, 5);
    Vector<string> new_steps(0, 5);
    {
        JobStep::cursor_t c = nullptr;
        for (Step* st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
            // Both lists are filled in the same walk, so equal positions name the same step:
            // "a.12.0" becomes "a.12.0@old" in one and "a.12.0@new" in the other, with the two
            // manager hosts for old and new.
            old_steps.insert(st->id() + "@" + old_host);
            new_steps.insert(st->id() + "@" + me);
        }
    }
    // A job-queue key of this spool; the job keeps its id.
    int key = d.store().createCluster();
    if (key <= 0) {
        refuse(-1, -34, kz_format("%s: 8393-373 Failure storing job %s in JobQueue.\n", kCmd, job_id.data()),
               0);
        return;
    }
    // Key, manager host and full id are set before the job is inserted and stored, so that the
    // tree and the queue record it under this job manager.
    job->number(key);
    job->scheddHost(me);
    job->fullId(job_id + "@" + me);
    // A nonzero result is treated as a duplicate; nothing is in the queue at this point, so
    // nothing has to be undone.
    if (d.store().insertJob(job.get(), 0) != 0) {
        refuse_duplicate();
        return;
    }
    // Stores the job as still arriving; completeArrival() finishes the record once the files are
    // here. On failure, taking the job out of the tree is enough, because no file has been
    // spooled.
    if (d.store().writeJobQueue(kFn, job_id, [&](JobQueue& q) { return q.storeArriving(*job); }) < 0) {
        d.store().deleteJob(job.get());
        refuse(-1, -34, kz_format("%s: 8393-373 Failure storing job %s in JobQueue.\n", kCmd, job_id.data()),
               0);
        return;
    }
    // Undoes a stored job: first its files in the spool, then the job itself. It is called on each
    // failure between here and the last acknowledgement, and where a refusal follows it runs
    // first, so the command hears of it when the job is gone.
    auto clean_up = [&] {
        d.spool().clearSpoolDirectory(job.get(), 1);
        d.store().terminateJob(job.get(), 0, 0);
    };
    // If the command cannot be told to go on, it will send no files, so the stored job is taken
    // out again.
    if (!ack(s, 1)) {
        clean_up();
        status = 0;
        return;
    }
    std::vector<std::string> files;
    // An interactive job, with flag 1, brings no executables and no job command file; its files
    // list stays empty.
    if (job->apiFlag() != 1) {
        s.decode();
        // A job without executables sends none (and reads the acknowledgement at once).
        if (job->executableCount() > 0 &&
            (!s.skiprecord() || !d.arrival().receiveSubmitExecutables(s, job.get()))) {
            clean_up();
            refuse(
                -1, -6,
                kz_format(
                    "%s: 8393-727 The Kelda_schedd on host %s cannot receive the executables for job %s into "
                    "the spool directory %s.\n",
                    kCmd, me.data(), job_id.data(), d.spool().directory().data()),
                0);
            return;
        }
        for (int i = 0; i < job->executableCount(); ++i) {
            // Records the spool path of each executable under the new key, numbered from 0, for
            // the job queue entry below.
            files.push_back(d.spool().spoolFile(key, "ickpt", i).data());
        }
        // The command waits for this before it sends the flag for the job command file.
        if (!ack(s, 1)) {
            clean_up();
            status = 0;
            return;
        }
        s.decode();
        // Nonzero announces that a job command file follows in the next record; with 0 there is
        // none and the stage is over.
        int jcf_flag = 0;
        if (!s.skiprecord() || !s.route(jcf_flag)) {
            clean_up();
            refuse(
                -1, -6,
                kz_format(
                    "%s: 8393-728 The Kelda_schedd on host %s cannot receive the user's job command file for "
                    "job %s.\n",
                    kCmd, me.data(), job_id.data()),
                0);
            return;
        }
        if (jcf_flag != 0) {
            // Moves past the record with the flag to the one that starts the file.
            s.skiprecord();
            if (!d.arrival().receiveSubmitUsersJCF(s, job.get())) {
                clean_up();
                refuse(
                    -1, -6,
                    kz_format(
                        "%s: 8393-728 The Schedd %s cannot receive the user's job command file for job %s.\n",
                        kCmd, me.data(), job_id.data()),
                    0);
                return;
            }
            files.push_back(d.spool().spoolFile(key, "jcf", -1).data());
        }
    }
    const string& spool = d.spool().directory();
    // The directory is given just when there are files in it to record; otherwise it is empty.
    const std::string directory = files.empty() ? std::string() : std::string(spool.data());
    // The second write turns the arriving job into a complete one, together with its file list. On
    // failure both the files and the job are removed, because by now either may exist.
    if (d.store().writeJobQueue(kFn, job_id,
                                [&](JobQueue& q) { return q.completeArrival(*job, files, directory); }) < 0) {
        clean_up();
        refuse(-1, -34, kz_format("%s: 8393-373 Failure storing job %s in JobQueue.\n", kCmd, job_id.data()),
               0);
        return;
    }
    if (!ack(s, 1)) {
        // The command did not hear that the job is stored: it keeps the job in the old spool, so the job
        // does not stay here too.
        clean_up();
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", kFn,
             job_id.data(), old_host.data(), me.data());

    // The central manager: the job's steps are this job manager's from now on, then the job itself.
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(d.store().findJob(job_id), kFn);
    // The job was stored, but it can have left the tree in the meantime. The command already has
    // its last acknowledgement, so this is told through the report port alone.
    if (!sj) {
        send_return_data(
            api_host, api_port, job_id, -33,
            kz_format("%s: 8394-843 The Schedd cannot find the recently arrived job %s in the job tree. No "
                      "further processing of the job will occur.\n",
                      kCmd, job_id.data()),
            0);
        return;
    }
    // The central manager is asked and sent the job just for the built-in scheduler; a job of
    // another scheduler skips this whole part.
    if (JobStore::builtinScheduler(job.get())) {
        int cm = ask_manager(KW_CENTRAL_MANAGER_LIST, KW_NEGOTIATOR_STREAM_PORT, 9614, KIND_CENTRAL_MANAGER,
                             job_id, old_host, me);
        if (cm == 1) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n",
                     job_id.data());
        } else if (cm == 2) {
            // The job's report that follows makes it known there, with this job manager.
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job; it is sent the job.\n",
                     job_id.data());
        } else {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM cannot be reached, setting sendResetCM.\n",
                     job_id.data());
            // Reached for -1 and for answers other than 1 and 2. Both managers are then owed a
            // reset, which is sent with the last job of the move.
            reset_cm_owed = true;
            reset_resmgr_owed = true;
        }
        auto* t = new JobArrivedOutboundTransaction(7, sj.get(), &d.links());
        t->retryLimit = 5;
        // Holds a reference to t across the call, since queueJobUpdateToNegotiator() returns 0
        // without queueing it when no central manager is found.
        Ref<OutboundTransAction> queued(t, kFn);
        d.links().queueJobUpdateToNegotiator(t);
    }

    // The execution daemons of the active steps report here from now on.
    JobStep::cursor_t c = nullptr;
    for (Step* st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        // A step outside the active states has no execution daemon to tell, so its machines are
        // left alone.
        if (!active(st->state())) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n",
                     job_id.data(), st->id().data());
            continue;
        }
        Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(d.store().findStep(st->id(), kFn), kFn);
        if (!ss) {
            continue;
        }
        // Sent with the step id and the new manager host as the third field of the request.
        const int dispatch = static_cast<int>(st->dispatchTime());
        // The index is kept beside the machine because forceRemove() and forceIdle() take the
        // index, while forceReject() takes the machine.
        for (int i = 0; i < ss->machineTableSize(); ++i) {
            ScheddMachine* m = ss->machine(i);
            if (m == nullptr) {
                continue;
            }
            string host = m->name();
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n",
                     job_id.data(), host.data());
            int answer = ask(host, stream_port(host, KW_STARTD_STREAM_PORT, 9611), KIND_STARTD,
                             [&](NetRecordStream& o) {
                                 string id = st->id(), to = me;
                                 int when = dispatch;
                                 return o.route(id) && o.route(to) && o.route(when);
                             });
            // An answer of 2 and a failed request lead to the same recovery. A machine that
            // answers otherwise keeps its part of the step.
            if (answer == 2 || answer < 0) {
                // Not there, or not reached: the step is taken back from that machine by its state.
                dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s (%s answered %d).\n",
                         job_id.data(), st->id().data(), host.data(), answer);
                // Read again for each machine, since recovery on an earlier one may have changed
                // it. State 1 or 2 is rejected, 6 is removed, and another state such as 4 or 21
                // goes back to idle.
                int state = st->state();
                if (state == 1 || state == 2) {
                    d.lifecycle().forceReject(ss.get(), m,
                                              kz_format("The update of schedd_host for step %s on %s failed.",
                                                        st->id().data(), host.data()));
                } else if (state == 6) {
                    d.lifecycle().forceRemove(ss.get(), i);
                } else {
                    d.lifecycle().forceIdle(ss.get(), i);
                }
            } else if (answer == 3) {
                // Just noted in the log; no recovery is started for a step that has already ended
                // on that machine.
                dprintfx(D_ALWAYS,
                         "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already "
                         "terminated.\n",
                         job_id.data(), host.data(), st->id().data());
            }
        }
    }

    // The registered schedulers (the resource manager's mirror among them) learn the job's new manager.
    dprintfx(D_ALWAYS, "Send KZR_JOB_ID_CHANGE_EVENT for job %s, the new job manager is %s.\n",
             old_rm_id.data(), me.data());
    // Needs the old ids gathered before the job was given its new manager; the two step lists are
    // matched by position.
    d.registrations().jobIdChanged(job.get(), old_rm_id, job_id + "@" + me, me, old_steps, new_steps);
    // The resets wait for the last job, so a move of many jobs causes at most one to each manager
    // here and not one per job.
    if (last_job == 1) {
        // exchange() reads and clears the flag in one step, so if two transactions get here
        // together just one of them sends the reset.
        if (reset_cm_owed.exchange(false)) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n",
                     job_id.data());
            d.links().resetCM();
        }
        if (reset_resmgr_owed.exchange(false)) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetResmgr.\n",
                     job_id.data());
            d.links().resetResMgr();
        }
    }
    // An interactive job's API process, on its submitting host, learns the job's new job manager; one that
    // cannot be told has its job completed.
    if (job->apiFlag() == 1) {
        const string submit_host = job->submitHost();
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS)%s: Sending transaction to ZOL on port %d on machine %s \n",
                 job_id.data(), job->apiPort(), submit_host.data());
        int answer = -1;
        int attempts = 0;
        // Tries again at once, without a pause, until there is an answer of 0 or more or four
        // attempts have failed.
        while (answer < 0 && attempts < kApiAttempts) {
            ++attempts;
            answer = ask(submit_host, job->apiPort(), KIND_API, [&](NetRecordStream& o) {
                string id = job_id, to = me;
                return o.route(id) && o.route(to);
            });
        }
        if (answer < 0) {
            dprintfx(
                D_ALWAYS,
                "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to ZOL process %d times. Forcing "
                "interactive job to complete.\n",
                job_id.data(), attempts);
            // The submit time goes along with the job id to the completion command.
            d.lifecycle().completeJobCommand(job_id, job->submitTime());
        } else if (answer != 1) {
            // The process was reached but did not answer 1; this is logged and the job goes on.
            dprintfx(
                D_ALWAYS,
                "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. "
                "status = %d\n",
                job_id.data(), answer);
        }
    }
    string done = kz_format("The records for job %s were successfully transferred.\n", job_id.data());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", me.data(), done.data());
    // Result 0 with the final flag 1 tells the command that this job's move is finished.
    // Recoveries and failed notices above do not change it, because the job itself is stored here.
    send_return_data(api_host, api_port, job_id, 0, done, 1);
}

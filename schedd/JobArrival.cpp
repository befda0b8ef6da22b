#include "schedd/JobArrival.h"

#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/lifecycle/ApiNotices.h"
#include "schedd/KwStep.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddRegistrations.h"
#include "kzrapi/mail/AdminMail.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/Spool.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {

// An acknowledgement: the int in a record of its own.
int send_ack(KzStream& stream, int value) {
    stream.encode();
    return stream.route(value) && stream.endofrecord(1);
}

// The owner of a job must be the authenticated submitter; root (a daemon forwarding a job) may submit for
// any owner. The owner is never taken from the job body alone.
bool job_owner_valid(const NetRecordStream& stream, Job* job) {
    PeerIdentity who = PeerIdentity::of(stream);
    if (!who.authenticated()) {
        return false;
    }
    if (who.uid() == 0) {
        return true;
    }
    Credential* c = job->credential();
    return c != nullptr && c->uid() == who.uid() && !who.userName().empty() &&
           c->userName() == who.userName();
}

std::string group_list_text(const std::vector<int>& groups) {
    std::string text;
    for (int g : groups) {
        text += (text.empty() ? "" : ",") + std::to_string(g);
    }
    return text.empty() ? "none" : text;
}

// The groups of a job are its submitter's own: the group id its connection's credential proved, that
// group's name and the user's groups from this host's group database, whatever the body names (a body could
// name root's group, and the job's tasks would run with it). Root (a daemon forwarding a job) keeps the
// groups it sent. False when the user's groups cannot be read (why says so); otherwise true, with what the
// body named differently in changed (empty when it named the same, or fewer supplementary groups).
bool take_submitter_groups(const PeerIdentity& who, Credential& c, std::string& changed, std::string& why) {
    changed.clear();
    if (who.uid() == 0) {
        return true;
    }
    UserIdentity account;
    if (account.lookup(static_cast<uid_t>(who.uid())) != 0) {
        why = std::string("the groups of uid ") + std::to_string(who.uid()) +
              " cannot be read: " + std::strerror(errno);
        return false;
    }
    const gid_t gid = static_cast<gid_t>(who.gid());
    std::vector<int> own;
    for (gid_t g : account.groups()) {
        own.push_back(static_cast<int>(g));
    }
    std::vector<int> named;
    bool extra = false;
    for (int i = 0; i < c.groups().size(); ++i) {
        int g = c.groups()[i];
        named.push_back(g);
        extra = extra || std::find(own.begin(), own.end(), g) == own.end();
    }
    const string name = lookup_cache::group_name(gid);
    if (c.gid() != who.gid() || !(c.groupName() == name) || extra) {
        changed = "gid " + std::to_string(c.gid()) + ", group \"" + c.groupName().data() + "\", groups " +
                  group_list_text(named) + "; it gets the user's own: gid " + std::to_string(who.gid()) +
                  ", group \"" + name.data() + "\", groups " + group_list_text(own);
    }
    c.gid(who.gid());
    c.groupName(name);
    Vector<int> groups;
    for (int g : own) {
        groups.insert(g);
    }
    c.groups(groups);
    return true;
}

// A spool file received for a job: made (or emptied) with mode 0700 whatever the umask, never through a
// symbolic link.
FileDesc* open_spool_file(const string& path) {
    FileDesc* f = FileDesc::open(path.data(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
    if (f != nullptr) {
        ::fchmod(f->fd(), 0700);
    }
    return f;
}

}  // namespace

JobArrival::JobArrival(KzNetProcess& frame, JobStore& store, Spool& spool, ManagerLinks& links,
                       DrainControl& drain, ScheddRegistrations& registrations)
    : frame_(frame),
      store_(store),
      spool_(spool),
      links_(links),
      drain_(drain),
      registrations_(registrations),
      remote_(std::make_unique<RemoteJobs>(*this)) {}

JobArrival::~JobArrival() = default;

FileDesc* JobArrival::initReceiveSubmitExecutable(int number, int index, string& temporary,
                                                  string& final_name) {
    final_name = spool_.spoolFile(number, "ickpt", index);
    temporary = final_name;
    temporary += ".tmp";
    dprintfx(D_SCHEDULER, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final_name.data(),
             number);
    return open_spool_file(temporary);
}

FileDesc* JobArrival::initReceiveSubmitUsersJCF(int number, string& name) {
    name = spool_.spoolFile(number, "jcf", -1);
    dprintfx(D_SCALEACROSS, "(ZIDORA) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", name.data(),
             number);
    return open_spool_file(name);
}

int JobArrival::receiveSubmitExecutables(NetRecordStream& stream, Job* job) {
    int count = job->executableCount();
    if (count < 1) {
        return 0;
    }
    std::vector<string> received;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        string temporary;
        string final_name;
        FileDesc* f = initReceiveSubmitExecutable(job->number(), i, temporary, final_name);
        if (f == nullptr) {
            int e = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     temporary.data(), e, std::strerror(e));
            ok = false;
            break;
        }
        if (i > 0) {
            stream.skiprecord();
        }
        // The file is made durable with the job's other files and its record when the arrival finishes.
        NetFile file(temporary.data(), stream, f);
        long long n = file.receive();
        delete f;
        if (n < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", temporary.data(),
                     errno);
            ::unlink(temporary.data());
            ok = false;
            break;
        }
        int renamed;
        {
            Thread::ControlGap gap;
            renamed = ::rename(temporary.data(), final_name.data());
        }
        if (renamed != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", temporary.data(),
                     final_name.data(), errno);
            ::unlink(temporary.data());
            ok = false;
            break;
        }
        dprintfx(D_STEP, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", final_name.data(),
                 std::to_string(n).c_str());
        received.push_back(final_name);
    }
    if (!ok) {
        for (const string& name : received) {
            ::unlink(name.data());
        }
        return 0;
    }
    return 1;
}

int JobArrival::receiveSubmitUsersJCF(NetRecordStream& stream, Job* job) {
    string name;
    FileDesc* f = initReceiveSubmitUsersJCF(job->number(), name);
    if (f == nullptr) {
        return 0;
    }
    NetFile file(name.data(), stream, f);
    long long n = file.receive();
    delete f;
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int KwDaemon::receiveSubmitUsersJCF(NetRecordStream&, Job*)", name.data(), errno);
        ::unlink(name.data());
        return 0;
    }
    return 1;
}

void JobArrival::jobArrivedFromSubmit(NetRecordStream& stream) {
    static const char* fn = "void KwDaemon::jobArrivedFromSubmit(NetRecordStream&)";
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    stream.decode();
    Element* e = nullptr;
    KwJob* job = nullptr;
    if (Element::route_decode(stream, e) && e != nullptr) {
        job = dynamic_cast<KwJob*>(e);
    }
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        if (e != nullptr) {
            kz_discard_received(e);
        }
        return;
    }
    job->adoptSteps();
    // The arrival's own reference, held to the end whatever the trees do with theirs.
    Ref<KwJob> held(job, fn);
    dprintfx(D_TRANSACTION, "@@@ JOB_ARRIVED from kzsubmit jobid %d sched %s\n", job->number(),
             job->scheddHost().data());
    string owner = job->credential() != nullptr ? job->credential()->userName() : string();

    if (!job_owner_valid(stream, job)) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job->scheddHost().data(), job->number(), owner.data());
        send_ack(stream, 0);
        return;
    }
    {
        std::string changed;
        std::string why;
        // (A job of another user than root always has a credential: the owner check needs it.)
        if (job->credential() != nullptr &&
            !take_submitter_groups(PeerIdentity::of(stream), *job->credential(), changed, why)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation: %s.\n",
                     job->scheddHost().data(), job->number(), why.c_str());
            send_ack(stream, 0);
            return;
        }
        if (!changed.empty()) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d of %s names %s.\n", job->scheddHost().data(),
                     job->number(), owner.data(), changed.c_str());
        }
    }
    // A job handed on by another job manager of this cluster (138) is one for another cluster, and gets a
    // number of this job manager's own; its id stays the one it was given.
    const bool forwarded = (stream.command() & 0xffffffu) == 138;
    if (forwarded) {
        int key = job->clusterInfo() != nullptr ? store_.createCluster() : -1;
        if (key < 0) {
            dprintfx(
                D_ALWAYS,
                "(ZIDORA) JOB_ARRIVED: The forwarded job %s is not for another cluster, or no job number "
                "is left. No further processing will occur.\n",
                job->id().data());
            send_ack(stream, 0);
            return;
        }
        job->number(key);
        job->scheddHost(KzConfig::local_host_name());
    }
    // The number must be one this job manager handed out (GetJobid) and that no stored job holds: a job
    // body naming another job's number would otherwise replace that job and its spool files.
    JobQueue* queue = store_.jobQueue();
    if (!forwarded && (queue == nullptr || queue->handedOut(job->number()) != 1)) {
        dprintfx(
            D_ALWAYS,
            "JOB_ARRIVED: Job %s.%d does not carry a job number handed out by this job manager. No further "
            "processing will occur.\n",
            job->scheddHost().data(), job->number());
        send_ack(stream, 0);
        return;
    }
    // The steps of an arriving job start idle, without dispatch data, whatever the body says. Nor is a
    // checkpoint under way: a port of a checkpoint requester would defer the step's completion for good,
    // and the message text is where a cancel names its canceller. Nor does a step hold virtual addresses:
    // its end would give back addresses of other steps.
    {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            s->restoreState(Step::STATE_IDLE, Step::STATE_IDLE, kz_now());
            s->removeDispatchData();
            s->historyRecorded(0);
            s->clearCkptOrder();
            s->ckptNotifyNegotiator(0);
            s->clearVirtualAddresses();
            s->clearMessages();
        }
    }
    // A job without an id of its own is named by its job manager host and number.
    if (job->id().empty()) {
        string id = job->scheddHost();
        id += ".";
        id += std::to_string(job->number()).c_str();
        job->id(id);
    }
    // A job for another cluster is stored with what this cluster vouches for of it (a forwarded one with
    // what the job manager that took it from the submit command vouched for).
    if (job->clusterInfo() != nullptr && !forwarded) {
        RemoteJobs::vouchFor(job, PeerIdentity::of(stream).host());
    }
    if (store_.insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->scheddHost().data(), job->number());
        send_ack(stream, 0);
        return;
    }
    // Jobs forwarded from another cluster come with the multicluster services; every job here is local.
    // The submitting credential is the owner's: it is stored with the job in its first write, so that no
    // rewrite (whose failure the submitter could no longer hear of) follows the acknowledgements.
    if (job->credential() != nullptr) {
        job->submittingCredential(*job->credential());
    }
    // Written as arriving (not yet synced): only the end of the arrival makes the job a stored one, so a job
    // whose submitter or job manager goes before the second acknowledgement does not come back.
    int stored = store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.storeArriving(*job); });
    if (stored < 0) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().data());
        send_ack(stream, 0);
        // A record written before a later step of the store failed must not bring the refused job back at
        // the next start. (A store refused because the number is taken leaves that job alone.)
        if (errno != EEXIST) {
            store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.terminate(*job); });
        }
        store_.deleteJob(job);
        return;
    }
    if (!send_ack(stream, 1)) {
        store_.terminateJob(job, 1, 0);
        return;
    }
    auto abort_after_files = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s", why);
        spool_.clearSpoolDirectory(job, 1);
        store_.terminateJob(job, 1, 0);
        send_ack(stream, 0);
    };
    bool api_job = job->apiFlag() == 1;
    // The spool files the arrival made: they become durable with the job's record.
    std::vector<std::string> files;
    if (!api_job) {
        stream.decode();
        stream.skiprecord();
        if (!receiveSubmitExecutables(stream, job)) {
            abort_after_files("JOB_ARRIVED: Cannot receive executables from request.\n");
            return;
        }
        for (int i = 0; i < job->executableCount(); ++i) {
            files.push_back(spool_.spoolFile(job->number(), "ickpt", i).data());
        }
        if (stream.peer_version() >= 100) {
            stream.skiprecord();
            int jcf_flag = 0;
            if (!stream.route(jcf_flag)) {
                abort_after_files("JOB_ARRIVED: Cannot receive JCF flag from request.\n");
                return;
            }
            if (jcf_flag != 0) {
                dprintfx(D_SCALEACROSS, "(ZIDORA)JOB_ARRIVED: Receiving users JCF.\n");
                stream.skiprecord();
                if (!receiveSubmitUsersJCF(stream, job)) {
                    abort_after_files("JOB_ARRIVED: Cannot receive users JCF from request.\n");
                    return;
                }
                files.push_back(spool_.spoolFile(job->number(), "jcf", -1).data());
            }
        }
    } else {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            s->dispatchStart(kz_now());
        }
    }

    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    Ref<ScheddStep> first_step =
        Ref<ScheddStep>::adopt(first != nullptr ? store_.findStep(first->id(), fn) : nullptr, fn);
    if (!first_step) {
        dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", fn,
                 first != nullptr ? first->id().data() : "", job->id().data());
        spool_.clearSpoolDirectory(job, 1);
        store_.terminateJob(job, 1, 0);
        send_ack(stream, 0);
        return;
    }
    first_step->Lock(fn, __LINE__);
    dprintfx(D_ARRIVAL, "AR: %s: step %s is locked.\n", fn, first_step->id().data());
    auto release_step = [&] {
        dprintfx(D_ARRIVAL, "AR: %s: step %s is unlocked.\n", fn, first_step->id().data());
        first_step->UnLock(fn, __LINE__);
        first_step.reset();
    };
    // The job's finished record, its files and their names in the spool are on the disk before the
    // submitter hears that the job is in: one round of syncs that concurrent arrivals share; a record whose
    // files did not all reach the disk comes back as an unfinished arrival (kzrapi/file/README.md).
    const string& spool = spool_.directory();
    const std::string directory = files.empty() ? std::string() : std::string(spool.data());
    if (store_.writeJobQueue(fn, job->id(),
                             [&](JobQueue& q) { return q.completeArrival(*job, files, directory); }) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot make job %s and its files durable in %s: %s.\n",
                 job->id().data(), spool.data(), std::strerror(errno));
        release_step();
        abort_after_files("");
        return;
    }
    // The job's cluster input files, copied as the owner before the job is taken. A job manager that dies
    // during the copy keeps the job (its record is whole); its submitter then cannot know whether it was.
    // A job for another cluster takes them along instead (its transfer reads the local names).
    if (!job->clusterInputFiles().empty() && job->clusterInfo() == nullptr) {
        job->clusterFileFlags(job->clusterFileFlags() | KwJob::CLUSTER_FILES_STORED);
        string error;
        int copied = job->copyLocalClusterInputFiles(nullptr, error, [&] {
            return store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.update(*job); });
        });
        if (copied != 0) {
            dprintfx(D_ALWAYS, "(ZIDORA)%s: %s", fn, error.data());
            release_step();
            // The copy did not finish: the child has taken back what it wrote up to the pair that failed,
            // and a destination that stood there before is the owner's own file, which the clean-up must
            // not delete.
            job->clusterFileFlags(job->clusterFileFlags() & ~KwJob::CLUSTER_INPUT_COPIED);
            send_ack(stream, 2);
            dprintfx(D_SCALEACROSS, "(ZIDORA)%s: Routing error message to request.\n", fn);
            stream.encode();
            if (!stream.route(error)) {
                dprintfx(D_ALWAYS, "(ZIDORA)JOB_ARRIVED: Cannot route copyfile error message to request.\n");
            }
            stream.endofrecord(1);
            spool_.clearSpoolDirectory(job, 1);
            store_.terminateJob(job, 1, 0);
            return;
        }
    }
    if (!send_ack(stream, 1)) {
        release_step();
        spool_.clearSpoolDirectory(job, 1);
        store_.terminateJob(job, 1, 0);
        return;
    }
    // What the connection's security context proved, and the credentials the submitter exported after the
    // second acknowledgement (kzrapi/security/ExportedCredentials.h). A submitter that exports none may
    // send nothing more.
    if (Credential* credential = job->credential();
        credential != nullptr && (stream.command() & 0xffffffu) == 34) {
        bool changed = false;
        const KzStanza* cluster = KzConfig::this_cluster;
        if (cluster != nullptr &&
            strcasecmp(cluster->get_string(KW_SECURITY_MECHANISM).data(), "ZKAUTH") == 0) {
            if (const SecContextToken* token = stream.get_sec_context_token()) {
                changed = credential->getZkAuthIdentity(token) == 1;
            }
        }
        std::string why;
        int received = credential->receiveExportedCreds(stream, why);
        if (received > 0 && spool_.writeCredentialFile(job, why) != 0) {
            credential->discardExportedBytes();
            received = -1;
        }
        if (received > 0) {
            if (store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.update(*job); }) < 0) {
                dprintfx(D_ALWAYS,
                         "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                         job->id().data());
                release_step();
                spool_.clearSpoolDirectory(job, 1);
                store_.terminateJob(job, 1, 0);
                return;
            }
            changed = false;
            dprintfx(D_JOBQUEUE, "(%s)Spooled exported credentials\n", job->id().data());
        } else if (received < 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: The credentials exported with job %s cannot be taken: %s.\n",
                     job->id().data(), why.c_str());
            if (api_job) {
                char buf[512];
                std::snprintf(
                    buf, sizeof buf,
                    "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                    job->id().data(), job->name().data());
                release_step();
                dontRun(job, string(buf));
                return;
            }
            putJobOnUserHold(job, why);
        }
        // The submitting credential was stored with the job at its first write; a credential that took an
        // identity is written again.
        if (changed) {
            dprintfx(D_JOBQUEUE, "(%s)Spooling credentials\n", job->id().data());
            store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.update(*job); });
            dprintfx(D_JOBQUEUE, "(%s)Spooled credentials\n", job->id().data());
        }
    }

    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(store_.findJob(job->id()), fn);
    if (!sj) {
        char buf[512];
        std::snprintf(
            buf, sizeof buf,
            "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
            job->id().data(), job->name().data());
        dprintfx(D_ALWAYS, "%s", buf);
        release_step();
        if (api_job) {
            dontRun(job, string(buf));
        } else {
            spool_.clearSpoolDirectory(job, 1);
            store_.terminateJob(job, 1, 0);
        }
        return;
    }
    // An API job belongs to the first registered scheduler that has an id (kept with the job).
    if (api_job) {
        string scheduler = registrations_.firstSchedulerId();
        if (!scheduler.empty()) {
            job->schedulerId(scheduler);
            store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.update(*job); });
        }
    }
    // A job for another cluster is sent there: neither the negotiator nor the schedulers hear of it here.
    if (job->clusterInfo() != nullptr) {
        int sent = remote_->jobFromSubmit(sj.get());
        sj.reset();
        // The clean-up takes the steps' locks: the arrival's goes first.
        release_step();
        if (sent != 0) {
            remote_->cleanupJob(job);
        }
        return;
    }
    if (job->schedulerId() == Job::BUILTIN_SCHEDULER) {
        auto* t = new JobArrivedOutboundTransaction(7, sj.get(), &links_);
        t->retryLimit = 5;
        if (first != nullptr && first->reservationRequest() == "MAKERES") {
            frame_.queueNegotiator(t);
        } else {
            // Held while it is queued: a queue that takes it holds its own, and one that is not there leaves
            // it to this holder.
            Ref<OutboundTransAction> queued(t, fn);
            links_.queueJobUpdateToNegotiator(t);
        }
    }
    dprintfx(D_SCHEDULER, "Send KZR_JOB_ADD_EVENT for job %s.\n", job->id().data());
    registrations_.jobAdded(job);
    sj.reset();
    release_step();
}

void JobArrival::dontRun(Job* job, const string& message) {
    static const char* fn = "void KwDaemon::dontRun(Job*, string&)";
    dprintfx(D_ALWAYS, "%s: %s\n", fn, message.data());
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        s->messages(message);
        s->dispatchStart(0);
        dprintfx(D_STEP, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (s->state() != Step::STATE_NOT_RUN) {
            JobStore::traceStateChange(s, Step::STATE_NOT_RUN);
        }
        s->completionCode(1002);
        // A data-staging step would get its exit code here; the model has no data-staging steps, so there
        // is none to set.
        if (Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(store_.findStep(s->id(), fn), fn)) {
            ss->flags |= 0x1;
            if (api_ != nullptr && ApiNotices::apiJob(ss.get())) {
                ss->Lock(fn, __LINE__);
                api_->tellAPI(ss.get());
                ss->UnLock(fn, __LINE__);
            }
        }
    }
}

void JobArrival::putJobOnUserHold(Job* job, const std::string& reason) {
    static const char* fn = "void KwDaemon::putJobOnUserHold(Job*)";
    char line[512];
    std::snprintf(
        line, sizeof line,
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
        "Hold.\n",
        fn, job->id().data(), job->name().data());
    dprintfx(D_ALWAYS, "%s", line);
    JobStep::cursor_t c = nullptr;
    const long long now = static_cast<long long>(kz_time());
    for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        s->flags(s->flags() | Step::USER_HOLD);
        s->holdTime(now);
        if (s->stepVars() != nullptr) {
            s->stepVars()->holdKind(1);
        }
        if (JobQueue* queue = store_.jobQueue()) {
            queue->update(*s);
        }
    }
    if (store_.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.update(*job); }) < 0) {
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE "
                 "credentials.\n",
                 fn, job->id().data(), job->name().data());
    }
    string owner = job->credential() != nullptr ? job->credential()->userName() : string();
    std::snprintf(
        line, sizeof line,
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
        "Hold.\n",
        dprintf_command(), job->id().data(), job->name().data());
    // The reason goes with the catalogue line, so that the owner can tell what to mend.
    std::string why = reason.empty() ? std::string() : "Reason: " + reason + ".\n";
    if (credential_failures_++ == 0) {
        std::vector<string> lines{string(line)};
        if (!why.empty()) {
            lines.push_back(string(why.c_str()));
        }
        mail_administrators(string(), lines, owner);
    } else {
        LocalMailer mail;
        if (mail.initialize(owner, string(), string()) == 0) {
            mail.append_line("%s", line);
            if (!why.empty()) {
                mail.append_line("%s", why.c_str());
            }
            mail.send();
        }
    }
}

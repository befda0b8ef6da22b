/*
 * Receives a job from another cluster's job manager and brings it into this one in three
 * acknowledged stages. The first ends when the job is checked, numbered and stored; the second
 * when its executables and JCF are received, its owner mapped and the JCF read again; the third
 * when the cluster input files are in and processRemoteJob has run. An InboundRemoteJobList guard
 * keeps two threads from working on the same job id. What a failure has to undo grows with the
 * stages, so the order of the steps matters.
 */
#include "schedd/multicluster/RemoteJobInboundTransaction.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/DrainControl.h"
#include "schedd/JobArrival.h"
#include "schedd/JobStore.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ServedComponent.h"
#include "schedd/Spool.h"
#include "schedd/UserProxyProcess.h"
#include "schedd/multicluster/RemoteJobs.h"

// Guards ids_, which holds the ids of jobs now being received. Both are static and so shared by
// all transactions of the process.
std::mutex RemoteJobInboundTransaction::InboundRemoteJobList::lock_;
std::vector<std::string> RemoteJobInboundTransaction::InboundRemoteJobList::ids_;

// Waits until the id is free, trying once a second. The mutex is held inside tryAddJob and not
// during the sleep, so jobs with other ids go on and the current holder can remove its entry.
RemoteJobInboundTransaction::InboundRemoteJobList::InboundRemoteJobList(const string& id) : id_(id.data()) {
    while (!tryAddJob(id_)) {
        Thread::ControlGap gap;
        ::sleep(1);
    }
}

RemoteJobInboundTransaction::InboundRemoteJobList::~InboundRemoteJobList() {
    removeJob(id_);
}

bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(const std::string& id) {
    // The search and the insertion share one lock; otherwise two threads could both find the id
    // absent and both add it.
    std::lock_guard<std::mutex> hold(lock_);
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) {
        return false;
    }
    ids_.push_back(id);
    return true;
}

void RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto at = std::find(ids_.begin(), ids_.end(), id); at != ids_.end()) {
        ids_.erase(at);
    }
}

// Gives the name of the cluster that the connection proved, or an empty string if there is none;
// callers must take empty as a refusal.
string RemoteJobInboundTransaction::provedCluster(const PeerIdentity& peer) {
    if (peer.fromOtherCluster()) {
        return peer.cluster();
    }
    // Without TLS links the clusters share one MUNGE key: a job manager's credential proves its host, and
    // the configuration says whose job manager that host is.
    Ref<KzMCluster> local = localMCluster();
    // With ssl() at 1 the host lookup is no fallback: a link that did not prove its cluster above
    // gets an empty name, even if its host is a configured job manager.
    if (!local || local->ssl() == 1 || !peer.isDaemon() || peer.kind() != KIND_SCHEDD) {
        return string();
    }
    Ref<KzMCluster> remote = remoteClusterOfSchedd(peer.host());
    return remote ? remote->name() : string();
}

// Null covers both a failed decode and an element of another class, which is discarded here. A job
// that is returned belongs to the caller, which puts it in a Ref.
KwJob* RemoteJobInboundTransaction::receiveJob(NetRecordStream& stream) {
    Element* e = nullptr;
    KwJob* job = nullptr;
    if (Element::route_decode(stream, e) && e != nullptr) {
        job = dynamic_cast<KwJob*>(e);
    }
    if (job == nullptr) {
        if (e != nullptr) {
            kz_discard_received(e);
        }
        return nullptr;
    }
    job->adoptSteps();
    return job;
}

bool RemoteJobInboundTransaction::sendAck(int value) {
    stream_->encode();
    return stream_->route(value) && stream_->endofrecord(1);
}

// The three acknowledgements do not share one meaning. The first is 1 for success and 2 to 6 for a
// refusal; the second is 1 for success and 0 for failure; the third is 0 for success and 1 when
// processRemoteJob failed. A clean run therefore sends 1, 1, 0. The sender reads these values by
// position, so a step that adds or drops an acknowledgement shifts the meaning of those after it.
void RemoteJobInboundTransaction::do_command() {
    static const char* fn = "virtual void RemoteJobInboundTransaction::do_command()";
    JobArrival& arrival = served<JobArrival>(*this);
    RemoteJobs& remote = arrival.remote();
    JobStore& store = arrival.store();
    const PeerIdentity peer = PeerIdentity::of(*stream_);
    const string local_name = KzConfig::local_host_name();
    dprintfx(D_ALWAYS, "(ZIDORA) %s: Receiving remote job from %s.\n", fn, peer.describe().data());
    stream_->decode();
    int distributing = 0;
    if (!stream_->route(distributing)) {
        dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", fn,
                 peer.host().data());
        status = 0;
        return;
    }
    KwJob* job = receiveJob(*stream_);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot receive job from outbound Schedd %s.\n", fn,
                 peer.host().data());
        status = 0;
        return;
    }
    Ref<KwJob> held(job, fn);
    const string id = job->id();
    dprintfx(D_TRANSACTION, "@@@ RemoteJobCmd job %s\n", id.data());
    // Taken before the store is touched and held until the function returns, so a second arrival
    // of the same id waits until this one is stored or cleaned up.
    InboundRemoteJobList guard(id);
    dprintfx(D_SCALEACROSS, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");

    ClusterInfo* info = job->clusterInfo();
    // The refuse helper cannot serve here: its return command and message prefix come from info.
    // This case ends with ack 2 and a log line.
    if (info == nullptr) {
        sendAck(2);
        string message =
            kz_format("%s8394-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                      id.data(), local_name.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s %s", fn, message.data());
        return;
    }
    // The proved host replaces whatever the job carried, before return data is sent for the job.
    info->sendingSchedd = peer.host();
    // A moveFlag of 1 answers as command 143 under the kzmovejob prefix, any other value as
    // command 34 under kzsubmit.
    const int return_cmd = info->moveFlag == 1 ? 143 : 34;
    const char* prefix = info->moveFlag == 1 ? "kzmovejob: " : "kzsubmit: ";
    // Acknowledges to the sending job manager first, then sends the text to the submitter. It
    // removes nothing from the store, so a caller that has already inserted the job must terminate
    // it as well, and each caller must return afterwards.
    auto refuse = [&](int ack, const string& message) {
        sendAck(ack);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        remote.sendSubmitReturnData(job, 0, 1, return_cmd, -1, message);
    };
    // Code 5 also serves the cluster check below; the message text tells the two refusals apart.
    if (distributing != 0) {
        refuse(5, kz_format("%s This cluster %s is not configured to allow scale-across jobs.\n", prefix,
                            RemoteJobs::localClusterName().data()));
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Checking if this Schedd is in the drained state.\n", fn);
    // Tested before a number is created, so a job refused here leaves nothing behind in the store.
    if (arrival.drain().drainedOrDraining()) {
        refuse(6, kz_format("%s8394-844 The selected inbound Schedd %s is in the drained state.\n", prefix,
                            local_name.data()));
        return;
    }
    // Only the cluster the link proved sends its own jobs, and only one this job manager takes jobs from.
    const string& sending = info->sendingCluster;
    const string proved = provedCluster(peer);
    // All three must hold: a cluster was proved, it is the one the job names, and this host is
    // inbound for it. A job naming cluster east on a link that proved west is refused with 5, and
    // the mismatch is logged as well.
    if (proved.empty() || !(proved == sending) || !amIInboundMachine(sending)) {
        if (!proved.empty() && !(proved == sending)) {
            dprintfx(D_ALWAYS,
                     "(ZIDORA) %s: Job %s names sending cluster %s, but the link proved cluster %s.\n", fn,
                     id.data(), sending.data(), proved.data());
        }
        refuse(5,
               kz_format("%s8394-845 The selected inbound Schedd %s is not configured to receive remote jobs "
                         "from cluster %s.\n",
                         prefix, local_name.data(), sending.data()));
        return;
    }
    // The owner's name here, before the job is inserted; a refusal of the mapper comes after the first
    // acknowledgement.
    int mapped_rc = 0;
    string mapped;
    string mapper_message;
    // Without a configured mapper mapped_rc stays 0 and both strings stay empty, and
    // mapUserCredential is still called with them later.
    if (KwDaemon::userMapperConfigured()) {
        string owner = KwDaemon::remoteOwner(job);
        mapped_rc = KwDaemon::userMapperProcess(owner, info->submittingCluster, mapped, mapper_message);
    }
    // The job's number here (its spool files and job queue record); its id stays the one it was given.
    int key = store.createCluster();
    if (key < 0) {
        refuse(3, kz_format("%s8394-841 The Schedd cannot insert job %s into the Schedd BTrees.\n", prefix,
                            id.data()));
        return;
    }
    // Set before the insertion; the path of the spooled JCF is later built from this same number.
    job->number(key);
    job->scheddHost(local_name);
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Setting the jobqueue_key for job, %s, to %d.\n", fn, id.data(),
             key);
    if (store.insertJob(job, 0) != 0) {
        refuse(3, kz_format("%s8394-841 The Schedd cannot insert job %s into the Schedd BTrees.\n", prefix,
                            id.data()));
        return;
    }
    // Later steps need the ScheddJob, not the received KwJob, so it is looked up by the id under
    // which the job was just inserted.
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(store.findJob(id), fn);
    if (!sj) {
        refuse(4,
               kz_format("%s8394-843 The Schedd cannot find the recently arrived job %s in the job tree. No "
                         "further processing of the job will occur.\n",
                         prefix, id.data()));
        // Unlike the refusals above, this one comes after the insertion, so the job must also be
        // taken out again.
        store.terminateJob(job, 0, 0);
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sending first ack.\n", fn);
    // No files have been received yet, so terminateJob is used here; failures after this point use
    // cleanupJob.
    if (!sendAck(1)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 id.data());
        store.terminateJob(job, 0, 0);
        return;
    }
    // Sends 0 in the place of the second acknowledgement, so it fits only between the first and
    // the second. The cleanup comes last because the return data is still sent from the job.
    auto fail_after_files = [&](const string& message) {
        sendAck(0);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        remote.sendSubmitReturnData(job, 0, 1, return_cmd, -1, message);
        remote.cleanupJob(job);
    };
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Receiving executables.\n", fn);
    // sendAck left the stream encoding; it must be turned back before the executables can be read.
    stream_->decode();
    stream_->skiprecord();
    if (!arrival.receiveSubmitExecutables(*stream_, job)) {
        fail_after_files(
            kz_format("%s8394-838 The remote Schedd %s cannot receive the executables from the outbound "
                      "Schedd for job %s.\n",
                      prefix, local_name.data(), id.data()));
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Receiving users JCF.\n", fn);
    stream_->skiprecord();
    if (!arrival.receiveSubmitUsersJCF(*stream_, job)) {
        fail_after_files(
            kz_format("%s8394-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
                      "Schedd for job %s.\n",
                      prefix, local_name.data(), id.data()));
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Calling mapUserCredential.\n", fn);
    // A null pointer means the mapping succeeded; otherwise the string holds the reason. A refusal
    // by the mapper thus reaches the sender as a second acknowledgement of 0.
    if (std::unique_ptr<string> text =
            KwDaemon::mapUserCredential(sj.get(), mapped_rc, mapped, mapper_message)) {
        fail_after_files(*text);
        return;
    }
    // The job command file read again as the owner here, with this cluster's reading of its names; a
    // child that stays takes the cluster input files next.
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Executing kzuserproxy to reparse user's JCF.\n", fn);
    // The child's texts go to message, which outlives it.
    string message;
    std::unique_ptr<UserProxyProcess> proxy;
    // On success proxy holds the child that receiveClusterInputFiles uses below, so it must live
    // until that call is done.
    if (job->startUserProxy(*stream_, message, proxy, string("-w"),
                            arrival.spool().spoolFile(job->number(), "jcf", -1)) != 0) {
        fail_after_files(message);
        return;
    }
    // This host joins the path once the job has passed the second stage's checks, and before
    // processRemoteJob sees it.
    info->inboundPath.insert(local_name);
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sending second ack.\n", fn);
    if (!sendAck(1)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 id.data());
        remote.cleanupJob(job);
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Receiving cluster input files.\n", fn);
    int files = job->receiveClusterInputFiles(proxy.get(), *stream_, message);
    if (files == -1) {
        // The sender was not ready (it told the submitter) or this side was: the job goes, and the sender
        // hears no third acknowledgement.
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        remote.cleanupJob(job);
        return;
    }
    // Results other than 0 and -1 also send the text to the submitter. Like -1, they end without a
    // third acknowledgement.
    if (files != 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        remote.sendSubmitReturnData(job, 0, 1, return_cmd, -1, message);
        remote.cleanupJob(job);
        return;
    }
    // Clears what the child or the file transfer may have written, so that a failure below reports
    // its own text alone.
    message = string();
    if (remote.processRemoteJob(sj.get(), message) != 0) {
        remote.sendSubmitReturnData(job, 0, 1, return_cmd, -1, message);
        remote.cleanupJob(job);
        // The failing third acknowledgement goes out after the cleanup call, and its value 1 is
        // the reverse of the first two stages, where 1 meant success.
        sendAck(1);
        return;
    }
    dprintfx(D_SCALEACROSS, "SA %s: Sending third ack.\n", fn);
    sendAck(0);
}

// RemoteJobInboundTransaction (137 "RemoteJobCmd"): a job from another cluster, sent by an outbound job
// manager of that cluster over the TLS link (the sender's side and the wire are in
// RemoteJobOutboundTransaction.h).
//
// Who may send it: only a link whose certificate proved a configured remote cluster (or, where the links
// are not TLS (MULTICLUSTER_SECURITY NONE, one MUNGE key), a job manager whose credential proves a host
// the configuration names as a job manager of a remote cluster), and only for a job whose sending cluster
// is that proved cluster and from which this job manager is configured to receive jobs (else
// acknowledgement 5, 8394-845). Who runs it: the account of this cluster's user database with the name
// the cluster_user_mapper exit gives the owner (run before the job is inserted), or with the owner's own
// name where no mapper is configured; a mapper failure (its text), a name with no account here, or root, is
// refused after the first acknowledgement (8394-829). Nothing of the uid or groups the job carries is used.
//
// In order: decode; one arrival per job id at a time (the second waits); no cluster information: 2
// (8394-840); drained or draining: 6 (8394-844); not a sender we take jobs from: 5; insert (3), find (4);
// the first acknowledgement 1; the executables and the job command file into the spool (a failure: second
// acknowledgement 0, 8394-838/839); the owner's account (0, 8394-829); the second acknowledgement 1; the
// job stored and handed to the negotiator (RemoteJobs::processRemoteJob); the third acknowledgement 0 (1
// when storing failed). Every refusal goes to the submitter as return data too; everything the arrival made
// is taken out again.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class JobArrival;
class KwJob;
class PeerIdentity;

class RemoteJobInboundTransaction : public InboundTransAction {
public:
    using Component = JobArrival;
    RemoteJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(137, stream, peer) {}

    void do_command() override;

    // The cluster the sender proved to be of (empty: none): the cluster a link's certificate proved, or,
    // where the links are not TLS, the configured remote cluster of which a job manager daemon's MUNGE
    // credential names a job manager host.
    static string provedCluster(const PeerIdentity& peer);
    // The job another cluster's job manager sent on stream, its steps adopted; null (whatever else came is
    // discarded) when none came.
    static KwJob* receiveJob(NetRecordStream& stream);

    // The job ids whose arrival is under way; a guard keeps its id listed for its lifetime, waiting (one
    // second per try) while another arrival of the same id is under way.
    class InboundRemoteJobList {
    public:
        explicit InboundRemoteJobList(const string& id);
        ~InboundRemoteJobList();
        InboundRemoteJobList(const InboundRemoteJobList&) = delete;
        InboundRemoteJobList& operator=(const InboundRemoteJobList&) = delete;

        static bool tryAddJob(const std::string& id);
        static void removeJob(const std::string& id);

    private:
        std::string id_;
        static std::mutex lock_;
        static std::vector<std::string> ids_;
    };

private:
    // An acknowledgement in a record of its own.
    bool sendAck(int value);
};

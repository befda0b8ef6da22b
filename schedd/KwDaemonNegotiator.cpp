// The job manager's side of the central manager's link: the stream queue of job updates, the hold of the
// send-all-jobs exchange and the job lists it sends.
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"

// Queues job updates for the central manager and sends whole job lists, either of the built-in
// scheduler's jobs or of the jobs with a step on one given cluster. Both list senders work in two
// passes: forEachJob runs a collector that takes a reference on each matching job, then route_jobs
// sends the jobs and gives the references back. Updates go through cm_stream_queue_ instead, which
// drainNegotiator blocks together with the negotiator queue. An update returns 1 when queued and 0
// when no central manager is found.
int KwDaemon::queueJobUpdateToNegotiator(OutboundTransAction* t) {
    string cm = centralManagerName();
    Machine* m = cm.empty() ? nullptr : Machine::find_machine(cm.data(), 1);
    if (m == nullptr) {
        dprintfx(0x81, 28, 66,
                 "%1$s: 8394-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central "
                 "manager.\n",
                 dprintf_command(), t->code());
        dprintfx(0x81, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        return 0;
    }
    cm_stream_queue_->enQueue(t, m);
    // Gives back the reference that came with find_machine, once enQueue has used the machine.
    m->rel_ref("int KwDaemon::queueJobUpdateToNegotiator(OutboundTransAction*)");
    return 1;
}

void KwDaemon::drainNegotiator() {
    managerQueues().negotiatorQueue()->blockQueue();
    cm_stream_queue_->blockQueue();
}

namespace {

struct Collected {
    std::vector<ScheddJob*> jobs;
    // Points at the caller's string and is set only for collect_cluster, which dereferences it
    // untested.
    const string* cluster = nullptr;
};

void collect_builtin(ScheddJob* j, void* data) {
    KwJob* job = j->job();
    if (job != nullptr && job->schedulerId() == Job::BUILTIN_SCHEDULER) {
        j->get_jobRef("int KwDaemon::sendAllJobs(KzStream&)");
        static_cast<Collected*>(data)->jobs.push_back(j);
    }
}

void collect_cluster(ScheddJob* j, void* data) {
    Collected* c = static_cast<Collected*>(data);
    KwJob* job = j->job();
    if (job == nullptr) {
        return;
    }
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
        KwStep* ks = dynamic_cast<KwStep*>(s);
        KwStep::cluster_cursor_t cc = nullptr;
        if (ks != nullptr && ks->stepCluster(*c->cluster, cc) != nullptr) {
            j->get_jobRef("int KwDaemon::remoteSendAllJobs(KzStream&, string&)");
            c->jobs.push_back(j);
            // One matching step is enough. Without this return a job with two steps on the cluster
            // would be listed, referenced and sent twice.
            return;
        }
    }
}

// Routes each job under its read lock with the command word, and releases the collected references.
int route_jobs(KzStream& stream, std::vector<ScheddJob*>& jobs, unsigned int word, const char* fn,
               const string* cluster) {
    int routed = 0;
    for (ScheddJob* j : jobs) {
        j->ShareLock(fn);
        stream.set_command(word);
        Element* e = j->job();
        int rc = stream.route(e);
        j->UnLock(fn);
        // Without a cluster the result is not looked at and routed stays 0, so sendAllJobs takes
        // its count from the collected list. A job that fails does not end the loop.
        if (cluster != nullptr) {
            if (rc) {
                dprintfx(D_STEP, "%s: Routing job %s to cluster %s.\n", fn, j->id().data(), cluster->data());
                ++routed;
            } else {
                dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", fn,
                         j->id().data(), cluster->data());
            }
        }
        // Comes last because the log lines above still read the job's id.
        j->rel_jobRef(fn);
    }
    return routed;
}

}  // namespace

int KwDaemon::sendAllJobs(KzStream& stream) {
    static const char* fn = "int KwDaemon::sendAllJobs(KzStream&)";
    stream.encode();
    Collected c;
    forEachJob(&collect_builtin, &c);
    int count = static_cast<int>(c.jobs.size());
    route_jobs(stream, c.jobs, 0x23000019, fn, nullptr);
    // Fair-share data follows the jobs once fair share is part of the daemon.
    return count;
}

int KwDaemon::remoteSendAllJobs(KzStream& stream, const string& cluster) {
    static const char* fn = "int KwDaemon::remoteSendAllJobs(KzStream&, string&)";
    stream.encode();
    Collected c;
    c.cluster = &cluster;
    forEachJob(&collect_cluster, &c);
    // Counts only the jobs that were routed: five collected with one failure gives 4.
    return route_jobs(stream, c.jobs, 0x230000b5, fn, &cluster);
}

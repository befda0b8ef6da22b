/*
 * Connects the job manager with the central manager, the resource manager and the master. Single
 * job updates go through a stream queue owned here, while reports and resets are wrapped in
 * transactions and given to the frame's queues or to the machine record. The send-all-jobs answers
 * instead write straight to the caller's stream: they collect references during one walk of the
 * job store, then lock, route and release job by job. Before a report is queued, the process's
 * machine record is filled with the current counts and drain state. The queue needs initQueue()
 * for its service and port before it has a destination.
 */
#include "schedd/ManagerLinks.h"

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "schedd/FairShareTransactions.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/CMtimeoutOutboundTransaction.h"
#include "schedd/DrainControl.h"
#include "schedd/JobStore.h"
#include "schedd/KwClusterAttribute.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ResetCMOutboundTransaction.h"
#include "schedd/ResetResMgrOutboundTransaction.h"
#include "schedd/ScheddHost.h"
#include "schedd/ScheddJob.h"
#include "schedd/SendKzMachineOutboundTransaction.h"
#include "schedd/SendKzMachineResMgrOutboundTransaction.h"
#include "schedd/StepCounters.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {

// Seconds the central manager may stay silent before the master is told. The frame keeps no threshold of
// its own, so every silence it reports counts.
constexpr int kCmTimeoutThreshold = 0;

}  // namespace

ManagerLinks::ManagerLinks(KzNetProcess& frame, JobStore& store, StepCounters& counters, DrainControl& drain,
                           JobKeys& keys)
    : frame_(frame),
      store_(store),
      counters_(counters),
      drain_(drain),
      keys_(keys),
      // A queue starts with its creator's reference.
      cm_stream_queue_(
          Ref<CMStreamQueue>::adopt(new CMStreamQueue(nullptr, 0), "virtual KwDaemon::~KwDaemon()")) {
    // The queue is made without a machine and with port 0; initQueue() and resetCmQueue() supply
    // the destination later.
    cm_stream_queue_->setDestinationDaemon(KIND_CENTRAL_MANAGER);
}

// Defined here because the header only forward-declares CMStreamQueue, and destroying the Ref
// needs the complete type.
ManagerLinks::~ManagerLinks() = default;

// ---- The central-manager stream queue.

void ManagerLinks::initQueue(int negotiator_port) {
    negotiator_port_ = negotiator_port;
    // The service and port are set whether or not a central manager is known, so that
    // resetCmQueue() has just the machine left to supply.
    cm_stream_queue_->setQueueParameters("NegotiatorService", negotiator_port, SOCKET_STREAM);
    string cm = frame_.centralManagerName();
    // Without a configured central manager the queue is left without a machine.
    if (!cm.empty()) {
        Ref<Machine> m =
            Ref<Machine>::adopt(Machine::find_machine(cm.data(), 1), "void KwDaemon::init_queues()");
        cm_stream_queue_->reset(m.get());
    }
}

void ManagerLinks::resetCmQueue(Machine* cm) {
    if (cm != nullptr) {
        cm_stream_queue_->reset(cm);
    }
}

// The central manager is looked up anew for each update, so a change of its name takes effect with
// the next call. A result of 0 means that t was not queued, and the caller still has to deal with
// it.
int ManagerLinks::queueJobUpdateToNegotiator(OutboundTransAction* t) {
    string cm = frame_.centralManagerName();
    Ref<Machine> m = Ref<Machine>::adopt(cm.empty() ? nullptr : Machine::find_machine(cm.data(), 1),
                                         "int KwDaemon::queueJobUpdateToNegotiator(OutboundTransAction*)");
    // Reached both when no name is configured and when no machine is found for the name.
    if (!m) {
        dprintfx(0x81, 28, 66,
                 "%1$s: 8394-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central "
                 "manager.\n",
                 dprintf_command(), t->code());
        dprintfx(0x81, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        return 0;
    }
    cm_stream_queue_->enQueue(t, m.get());
    return 1;
}

void ManagerLinks::drainNegotiator() {
    // Two queues lead to the central manager, the frame's negotiator queue and the stream queue
    // kept here. Both have to be blocked, or updates from one would mix with the exchange.
    frame_.managerQueues().negotiatorQueue()->blockQueue();
    cm_stream_queue_->blockQueue();
}

void ManagerLinks::enableNegotiator() {
    string cm = frame_.centralManagerName();
    Ref<Machine> m =
        Ref<Machine>::adopt(cm.empty() ? nullptr : Machine::find_machine(cm.data(), 1),
                            "virtual void EnableNegotiatorQueueInboundTransaction::do_command()");
    // Undoes drainNegotiator() for the same two queues. Both calls are made even when no central
    // manager was found, with a null machine.
    frame_.managerQueues().negotiatorQueue()->unBlockQueue(m.get());
    cm_stream_queue_->unBlockQueue(m.get());
}

// ---- The send-all-jobs exchange.

namespace {

// What a walk of the job store passes to its callback: the references gathered so far and, for the
// walk by cluster, the name to look for. The name is a borrowed pointer and has to outlive the
// walk.
struct Collected {
    std::vector<Ref<ScheddJob>> jobs;
    const string* cluster = nullptr;
};

void collect_builtin(ScheddJob* j, void* data) {
    KwJob* job = j->job();
    // A job on its way to another cluster is none of this negotiator's.
    if (job != nullptr && job->schedulerId() == Job::BUILTIN_SCHEDULER &&
        !RemoteJobs::leavingThisCluster(job)) {
        static_cast<Collected*>(data)->jobs.emplace_back(j, "int KwDaemon::sendAllJobs(KzStream&)");
    }
}

// The scale-across first step of the job with a step cluster of that name that has an attribute, or null.
KwStep* cluster_step(KwJob* job, const string& cluster, KwClusterAttribute** attribute) {
    if (job == nullptr) {
        return nullptr;
    }
    JobStep::cursor_t cursor = nullptr;
    // The cast gives null both for a job without steps and for a first step that is not a KwStep;
    // the test below handles the two alike.
    KwStep* ks = dynamic_cast<KwStep*>(job->getFirstStep(cursor));
    KwStep::cluster_cursor_t cc = nullptr;
    // The order matters: stepCluster() positions cc on the cluster of that name, and
    // clusterAttribute() below reads the attribute at that position.
    if (ks == nullptr || !ks->isScaleAcross() || ks->stepCluster(cluster, cc) == nullptr) {
        return nullptr;
    }
    KwClusterAttribute* a = ks->clusterAttribute(cc);
    if (a == nullptr) {
        return nullptr;
    }
    // The attribute is handed out on success alone; a caller that just wants a yes or no passes
    // null.
    if (attribute != nullptr) {
        *attribute = a;
    }
    return ks;
}

void collect_cluster(ScheddJob* j, void* data) {
    Collected* c = static_cast<Collected*>(data);
    // This runs during the walk and just selects; remoteSendAllJobs() asks again once it holds the
    // job's lock.
    if (cluster_step(j->job(), *c->cluster, nullptr) != nullptr) {
        c->jobs.emplace_back(j, "int KwDaemon::remoteSendAllJobs(KzStream&, string&)");
    }
}

// The attribute's data blocks of the step cluster: 41503 and the job map, or 0 without one; then 41504 and
// the credential map, or 0 without one.
int route_cluster_blocks(KzStream& stream, KwClusterAttribute* attribute) {
    const KwClusterAttribute::Buffer* maps[2] = {attribute != nullptr ? attribute->jobMap() : nullptr,
                                                 attribute != nullptr ? attribute->credMap() : nullptr};
    const int tags[2] = {41503, 41504};
    for (int i = 0; i < 2; ++i) {
        // A tag goes out for both maps, present or not, so the reader knows what follows. With a
        // job map and no credential map the stream carries 41503, the map, 0.
        int tag = maps[i] != nullptr ? tags[i] : 0;
        if (!stream.route(tag)) {
            return 0;
        }
        if (maps[i] != nullptr) {
            KwClusterAttribute::Buffer copy = *maps[i];
            if (!kz_route_buffer(stream, copy)) {
                return 0;
            }
        }
    }
    return 1;
}

// Routes each job under its read lock with the command word; the collected references go as each job is
// sent.
void route_jobs(KzStream& stream, std::vector<Ref<ScheddJob>>& jobs, unsigned int word, const char* fn) {
    // Unlocking comes before the reference is dropped, since the job might not outlive its last
    // reference.
    for (Ref<ScheddJob>& j : jobs) {
        j->ShareLock(fn);
        stream.set_command(word);
        Element* e = j->job();
        stream.route(e);
        j->UnLock(fn);
        j.reset();
    }
}

}  // namespace

int ManagerLinks::sendAllJobs(KzStream& stream) {
    static const char* fn = "int KwDaemon::sendAllJobs(KzStream&)";
    stream.encode();
    Collected c;
    store_.forEachJob(&collect_builtin, &c);
    // The result is the number of jobs collected in the walk.
    int count = static_cast<int>(c.jobs.size());
    route_jobs(stream, c.jobs, 0x23000019, fn);
    // Runs after the last job has been routed.
    fair_share::afterSendAllJobs();
    return count;
}

// Differs from sendAllJobs() in that it watches each write: a job is counted when both its element
// and its cluster blocks went out, and after the first failure no more is written.
int ManagerLinks::remoteSendAllJobs(KzStream& stream, const string& cluster, SimpleVector<string>* names) {
    static const char* fn = "int KwDaemon::remoteSendAllJobs(KzStream&, string&)";
    stream.encode();
    Collected c;
    c.cluster = &cluster;
    store_.forEachJob(&collect_cluster, &c);
    int count = 0;
    bool ok = true;
    for (Ref<ScheddJob>& j : c.jobs) {
        // After a failed write the remaining jobs just give back their references; the stream is
        // not touched again.
        if (!ok) {
            j.reset();
            continue;
        }
        j->ShareLock(fn);
        KwClusterAttribute* attribute = nullptr;
        // Asked again under the read lock, because the job may have changed since the walk; one
        // that no longer fits is skipped and not counted.
        KwStep* step = cluster_step(j->job(), cluster, &attribute);
        if (step != nullptr) {
            // The job's machines as the asking cluster may see them: those of its step cluster there.
            if (names != nullptr) {
                // Emptied for each job, so that while a job is being written names holds the
                // machines of that job and no other.
                names->clear();
                AttributedList<KzMachine, Status>::cursor_t mc = nullptr;
                for (auto* a = attribute->machines().next(mc); a != nullptr;
                     a = attribute->machines().next(mc)) {
                    names->insert(a->object->name());
                }
            }
            dprintfx(D_STEP, "%s: Routing job %s to cluster %s.\n", fn, j->id().data(), cluster.data());
            stream.set_command(0x230000b5);
            Element* e = j->job();
            ok = stream.route(e) != 0;
            // The blocks belong directly behind their job, so they are tried just when the job
            // itself was written.
            ok = ok && route_cluster_blocks(stream, attribute) != 0;
            if (ok) {
                ++count;
            } else {
                dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", fn,
                         j->id().data(), cluster.data());
            }
        }
        j->UnLock(fn);
        j.reset();
    }
    return count;
}

// The result is 1 when both the integer and the end of record were written, else 0.
int ManagerLinks::sendEndingInteger(KzStream& stream) {
    IntegerElement nine(9);
    Element* e = &nine;
    return stream.route(e) && stream.endofrecord(1);
}

// ---- Reports.

void ManagerLinks::updateKzMachine() {
    static const char* label = "KwDaemon::updateKzMachine";
    // The number of steps comes from the store and the counts by state from the counters, so the
    // two are taken at slightly different moments.
    int steps = store_.stepCount();
    KzMachine* m = own_machine();
    // The loop below copies by index, so reordering either enumeration would report counts under
    // the wrong heading; this stops the build instead.
    static_assert(static_cast<int>(StepCounters::C_RUNNING) == KzMachine::SC_RUNNING &&
                      static_cast<int>(StepCounters::C_HELD) == KzMachine::SC_HELD &&
                      static_cast<int>(StepCounters::C_NOT_RUN) == KzMachine::SC_NOT_RUN,
                  "the first step counters are the machine's step counts, in the same order");
    int counts[StepCounters::C_COUNTERS];
    counters_.snapshot(counts, label);
    if (m != nullptr) {
        // The snapshot holds C_COUNTERS values, and the first SC_COUNTS of them go into the
        // machine record. Without a record the counts are dropped.
        for (int i = 0; i < KzMachine::SC_COUNTS; ++i) {
            m->set_schedd_count(static_cast<KzMachine::ScheddCount>(i), counts[i]);
        }
        m->set_schedd_state(drain_.drainState());
        m->set_schedd_total_steps(steps);
    }
    if (steps != 0) {
        dprintfx(D_STEP, "updateKzMachine: Total job steps in ScheddTree: %d\n", steps);
        store_.displayScheddStepTree("updateKzMachine");
    }
}

void ManagerLinks::updateCentralManager() {
    // The record has to be brought up to date first, because the transaction is made from it.
    updateKzMachine();
    frame_.queueCollector(new SendKzMachineOutboundTransaction(own_machine()));
}

void ManagerLinks::updateResourceManager() {
    // As in updateCentralManager(), the record is refreshed before the transaction is made.
    updateKzMachine();
    frame_.queueResourceManager(new SendKzMachineResMgrOutboundTransaction(own_machine()));
}

void ManagerLinks::resetCM() {
    frame_.queueNegotiator(new ResetCMOutboundTransaction());
}

void ManagerLinks::resetResMgr() {
    // The transaction gets a pointer to the job keys, which are owned outside this class and must
    // outlive it.
    frame_.queueResourceManager(new ResetResMgrOutboundTransaction(&keys_));
}

void ManagerLinks::cmRecovery(const string& cm, int seconds) {
    // With a threshold of 0, a silence of 0 seconds is ignored and one of 1 second is reported.
    if (kCmTimeoutThreshold >= seconds) {
        return;
    }
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.data(), seconds);
    KzMachine* m = own_machine();
    // The transaction is queued through the machine record, so without one the master cannot be
    // told and the log entry is all that remains.
    if (m == nullptr) {
        string host = KzConfig::local_host_name();
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", host.data());
        return;
    }
    m->queueStreamMaster(new CMtimeoutOutboundTransaction(cm));
}

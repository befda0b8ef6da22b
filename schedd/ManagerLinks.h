// ManagerLinks: the job manager's links to the central manager and the resource manager. It keeps the
// stream queue of job updates to the negotiator (the central-manager stream queue) beside the frame's
// manager queues, makes the machine report with the step counts and the drain state for the collector and
// the resource manager, announces the job manager at start-up (ResetCM, the job key range from the
// resource manager), tells the master when the central manager is silent, and answers the central
// manager's send-all-jobs exchange, during which every other transaction to it is held back.
#pragma once

#include <atomic>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

class CMStreamQueue;
class DrainControl;
class JobKeys;
class JobStore;
class KzMachine;
class KzNetProcess;
class KzStream;
class Machine;
class OutboundTransAction;
class StepCounters;

class ManagerLinks {
public:
    ManagerLinks(KzNetProcess& frame, JobStore& store, StepCounters& counters, DrainControl& drain,
                 JobKeys& keys);
    ~ManagerLinks();
    ManagerLinks(const ManagerLinks&) = delete;
    ManagerLinks& operator=(const ManagerLinks&) = delete;

    KzNetProcess& frame() { return frame_; }
    CMStreamQueue* cmStreamQueue() const { return cm_stream_queue_.get(); }

    // ---- The central-manager stream queue.
    // Its destination: the negotiator's service and port (init_queues), then the central manager.
    void initQueue(int negotiator_port);
    // The negotiator's stream port given to initQueue (0 before).
    int negotiatorPort() const { return negotiator_port_; }
    // Points the queue at the central manager (a null machine changes nothing).
    void resetCmQueue(Machine* cm);
    // Hands t to the central-manager stream queue: 1; 0 when no central manager is known (t stays the
    // caller's).
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    // Holds back every transaction to the central manager (the start of the send-all-jobs exchange) /
    // sends them on again (its end, EnableNegotiatorQueue).
    void drainNegotiator();
    void enableNegotiator();

    // ---- The send-all-jobs exchange.
    // The jobs of the built-in scheduler onto the stream (the SendAllJobs answer); their number.
    int sendAllJobs(KzStream& stream);
    // The jobs whose first step is a scale-across step with a step cluster of that name (the
    // RemoteSendAllJobs answer), each followed by that step cluster's data blocks; their number. names,
    // when given, holds each job's machines in that cluster while the job is written. The first job that
    // cannot be written ends the answer.
    int remoteSendAllJobs(KzStream& stream, const string& cluster, SimpleVector<string>* names);
    // The integer element 9 and the end of the record: the end of every job list and query answer.
    static int sendEndingInteger(KzStream& stream);

    // ---- Reports.
    // The process's machine record takes the step counts, the drain state and the number of steps.
    void updateKzMachine();
    void updateCentralManager();
    void updateResourceManager();
    void resetCM();
    void resetResMgr();
    // The central manager cm has been silent for seconds: the master hears of it.
    void cmRecovery(const string& cm, int seconds);
    // Whether the resource manager fenced this job manager (its spool was moved to another one): it then
    // starts no step for an external scheduler (217 answers -5). Told by the resource manager (320).
    void fenced(bool on) { fenced_ = on; }
    bool fenced() const { return fenced_; }

private:
    KzNetProcess& frame_;
    JobStore& store_;
    StepCounters& counters_;
    DrainControl& drain_;
    JobKeys& keys_;
    Ref<CMStreamQueue> cm_stream_queue_;
    std::atomic<int> negotiator_port_{0};
    std::atomic<bool> fenced_{false};
};

// The execution daemon's payloads of the tree messages (103): the start order of a step
// (StartdJobStartOrder), a job order for a step (StartdJobCmd) and the master-port notice of a parallel step
// (StartdMasterPort), installed through the framework's allocator hooks so that every payload the daemon
// decodes is one of these.
//
// A delivery that is not carried out fails openly, logged with the step it names, and the framework
// reports this node to the message's originator as a failed delivery (HIC_ERR_DELIVERY), so the job
// manager learns that the order was not carried out.
#pragma once

#include "kzrapi/net/TreePayloads.h"

class StartdStep;

class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int flag) : JobStartOrder(flag) {}
    static JobStartOrder* allocStartdJobStartOrder(int flag);
    // The two scale-across buffers of a job manager's start order (each a counted byte string holding a
    // record of the job) are applied to the order's job; every other item is the base's.
    int decode(KZ_Specification specification, KzStream& stream) override;
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique) override;
};

// A job order for a step of this node (remove status files 17, kill 53, verify 55, vacate 56, complete 89,
// preempt 95, resume 96, remove a step the job manager no longer knows 161, checkpoint accounting events
// 215 and 216, signal 219), carried out on the local step; the framework passes it on to this node's
// children. The delivery result: 3 the step is here and the order was taken, 8 no record of the step here,
// 16 the step terminated here, 17 it terminated here with the order's dispatch time; 0 (a failed
// delivery) when the sender may not give the order: only the job manager daemon on the host the step's
// job names, or an execution daemon on one of the step's machines (its tree), as the connection proved it.
class StartdJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocStartdJobCmd();
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique) override;

private:
    void removeStep();
    void completeJob(int& result);
    void verifyJob(int& result);
    void killJob(int& result, const int* value);
    void rmStartdFiles();
    void vacateJob(int& result, const int* value);
    void preemptOrder();
    void resumeOrder();

    StartdStep* step_ = nullptr;
};

class StartdMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocStartdMasterPort();
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique) override;
};

// The execution daemon's payloads of the tree messages (103): the start order of a step
// (StartdJobStartOrder), a job order for a step (StartdJobCmd) and the master-port notice of a parallel step
// (StartdMasterPort), installed through the framework's allocator hooks so that every payload the daemon
// decodes is one of these.
//
// Their delivery belongs to the step lifecycle: until the daemon runs steps, each delivery fails openly,
// logged with the step it names, and the framework reports this node to the message's originator as a
// failed delivery (HIC_ERR_DELIVERY), so the job manager learns that the order was not carried out.
#pragma once

#include "kzrapi/net/TreePayloads.h"

class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int flag) : JobStartOrder(flag) {}
    static JobStartOrder* allocStartdJobStartOrder(int flag);
    // The two scale-across buffers of a job manager's start order (each a counted byte string holding a
    // record of the job) are applied to the order's job; every other item is the base's.
    int decode(KZ_Specification specification, KzStream& stream) override;
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique) override;
};

class StartdJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocStartdJobCmd();
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique) override;
};

class StartdMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocStartdMasterPort();
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique) override;
};

// KwClusterAttribute: the job manager's per-cluster attribute of a scale-across step: the machines that
// cluster has given the step (each with the step's Status there), the cluster the attribute belongs to, the
// cluster's copy of the step's state, the dispatch time that cluster's central manager reported, and the two
// opaque buffers (job map and credential map) that central manager sends for the step, which go down to the
// execution daemons with the start order.
//
// What travels depends on the stream's command word (kzrapi/stream/WIRE.md, KwClusterAttribute): a
// scale-across exchange or the job queue carries state, machines, dispatch time and the buffers; a job
// query's answer carries the machines only; any other stream carries nothing.
#pragma once

#include <optional>
#include <vector>

#include "kzrapi/model/AttributedList.h"
#include "kzrapi/model/KzClusterAttribute.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"

constexpr KZ_Specification KZ_CLUSTER_ATTRIBUTE_STATE = 41501;
constexpr KZ_Specification KZ_CLUSTER_ATTRIBUTE_MACHINES = 41502;
constexpr KZ_Specification KZ_CLUSTER_ATTRIBUTE_JOB_MAP = 41503;
constexpr KZ_Specification KZ_CLUSTER_ATTRIBUTE_CRED_MAP = 41504;
constexpr KZ_Specification KZ_CLUSTER_ATTRIBUTE_DISPATCH_TIME = 41505;
// The number the state is inserted with (the step's own state item).
constexpr KZ_Specification KZ_CLUSTER_ATTRIBUTE_STATE_INSERT = 40006;

class KwClusterAttribute : public KzClusterAttribute {
public:
    using MachineSet = AttributedSet<KzMachine, Status>;
    using Buffer = std::vector<char>;

    KwClusterAttribute();
    ~KwClusterAttribute() override;

    // The factory's maker of type 76 inside the job manager: an empty attribute.
    static Context* createNew();

    int encode(KzStream& stream) override;
    int decode(KZ_Specification spec, KzStream& stream) override;
    Element* fetch(KZ_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(KZ_Specification spec, Element* value) override;

    // 1 when the machine is (or has now been moved) first in the machine set, 0 when it is not there.
    int moveMachineToFront(KzMachine* machine);

    MachineSet& machines() { return machines_; }
    // The number of machines the cluster has given the step; at least 1 once it reported its resources.
    int resourceCount() const { return machines_.count(); }
    // Drops every machine (both references of each association).
    void clearMachines();

    KzMCluster* mCluster() const { return mcluster_; }
    // Sets the cluster, referencing the new one and releasing the old one.
    void mCluster(KzMCluster* cluster);

    int stepState() const { return step_state_; }
    void stepState(int v) { step_state_ = v; }
    long long dispatchTime() const { return dispatch_time_; }
    void dispatchTime(long long v) { dispatch_time_ = v; }

    // The buffers, null until received; a replaced buffer is released whole.
    const Buffer* jobMap() const { return job_map_ ? &*job_map_ : nullptr; }
    void jobMap(std::optional<Buffer> map) { job_map_ = std::move(map); }
    const Buffer* credMap() const { return cred_map_ ? &*cred_map_ : nullptr; }
    void credMap(std::optional<Buffer> map) { cred_map_ = std::move(map); }

private:
    MachineSet machines_;
    KzMCluster* mcluster_ = nullptr;
    int step_state_ = 0;
    long long dispatch_time_ = 0;
    std::optional<Buffer> job_map_;
    std::optional<Buffer> cred_map_;
};

// Moves the machine's association to the front of the list, keeping its Status and the others' order: 1 when
// the machine is (or now is) first, 0 when it is not in the list.
int kz_move_machine_to_front(AttributedList<KzMachine, Status>& list, KzMachine* machine);

// A byte buffer as XDR variable-length opaque data on a record stream (length, bytes, padding); 0 on a
// stream that is not one or on a failed route.
int kz_route_buffer(KzStream& stream, KwClusterAttribute::Buffer& buffer);

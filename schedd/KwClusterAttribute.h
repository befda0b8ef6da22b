// KwClusterAttribute: the job manager's per-cluster attribute of a scale-across step: the machines the
// step has in that cluster (with the step's Status on each), the cluster's copy of the step's state, the
// resources the cluster reported, the job map received for the step, the two start-order data buffers and
// the keep flag that decides which clusters stay when the step's cluster list is pruned. The attribute
// travels without items (as its framework base does); its contents are the job manager's own.
#pragma once

#include "kzrapi/model/KzClusterAttribute.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/AttributedList.h"

class KwClusterAttribute : public KzClusterAttribute {
public:
    KwClusterAttribute() = default;
    ~KwClusterAttribute() override;

    // The factory's maker of type 76 inside the job manager.
    static Context* createNew();

    AttributedList<KzMachine, Status>& machines() { return machines_; }
    int stepState() const { return step_state_; }
    void stepState(int v) { step_state_ = v; }
    long long resources() const { return resources_; }
    void resources(long long v) { resources_ = v; }
    // The job map received through SendJobMap (null until then); the attribute owns it.
    Element* jobMap() const { return job_map_; }
    void jobMap(Element* map);
    int keep() const { return keep_; }
    void keep(int v) { keep_ = v; }

private:
    AttributedList<KzMachine, Status> machines_;
    int step_state_ = 0;
    long long resources_ = 0;
    Element* job_map_ = nullptr;
    int keep_ = 0;
};

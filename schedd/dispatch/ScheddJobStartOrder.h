// ScheddJobStartOrder: the job manager's start order of a step, the payload of the tree message (103)
// that carries the step to the execution daemons of its machines. It holds the step (a reference) and,
// through its base, the step's job and id. Dispatch makes them and installs the framework's JobStartOrder
// hook to make these too (Dispatch::installTreePayloads), so every start order made in Kelda_schedd is one
// of these, bound to the dispatch component whose failures it reports.
//
// When delivery fails on some machines the framework calls reportFailure: the machines whose order was
// written but never acknowledged (they may hold the step) go back to machine status 0, and the step is
// rejected on the first machine that surely did not get it, once per report.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TreePayloads.h"
#include "schedd/KwStep.h"

class Dispatch;

class ScheddJobStartOrder : public JobStartOrder {
public:
    ScheddJobStartOrder(int flag, Dispatch& dispatch);
    ~ScheddJobStartOrder() override;

    // Releases the step held so far and holds step (not null), then its job and its id.
    void setStep(KwStep* step);
    KwStep* step() const { return step_.get(); }
    // The step cluster this order is for (empty unless it is sent for one cluster of a scale-across step).
    const string& clusterName() const { return cluster_name_; }
    void clusterName(const string& name) { cluster_name_ = name; }

    // The base order; the dispatch buffers of a scale-across step's cluster follow only for an order sent
    // for one step cluster, which the start path never does.
    int encode(KzStream& stream) override;
    void reportFailure() override;

private:
    Dispatch& dispatch_;
    Ref<KwStep> step_;
    string cluster_name_;
};

// ClusterFailureInboundTransaction (187 "ClusterFailure"): the central manager names a cluster that failed
// and the steps to vacate because of it. The job manager answers 1, marks the cluster down when it is one
// of its remote clusters, and vacates the listed steps on a thread of their own (forceVacatesThread); a
// listed step it does not know is logged and passed over. Steps are vacated even when the cluster is not
// configured here.
//
// Wire: the cluster name (XDR string), then the step ids (a vector of strings). Answer: int 1 in a record
// of its own. Only the central manager may send it (the central-manager rule on the authenticated sender).
#pragma once

#include "kzrapi/lib/Vector.h"
#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class ClusterFailureInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    ClusterFailureInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(187, stream, peer) {}

    void do_command() override;

    // The vacate thread's entry: each step of ids (owned; deleted at the end) in order, under its write
    // lock, one at a time.
    static void forceVacatesThread(void* lifecycle, void* ids);
};

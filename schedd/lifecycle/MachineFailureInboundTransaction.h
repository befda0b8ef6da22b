// MachineFailureInboundTransaction (2 "MachineFailure"): the negotiator names a step and machines of it that
// failed. The live statuses of those machines become vacated (14); the step is written to the job queue
// file with the last changed status marked unapplied (so that a restart applies it again), the negotiator
// is answered, and only then the status command runs the state machine, which vacates the step (or removes
// it for an API job).
//
// Wire: the step id (routed string Element), the failed machines (routed array Element of names). Answer:
// one XDR int in a record of its own: 1 done, 0 the job queue file could not be written, -1 unknown step or
// a machine that is not the step's, -2 no status needed a change.
//
// Only the central manager may send it (the central-manager rule on the authenticated sender). A notice
// from the main cluster of a scale-across configuration is taken once the multicluster services are part
// of the daemon.
#pragma once

#include <vector>

#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/lib/Vector.h"

class KzMachine;
class KwStep;
class ScheddStep;

class StepLifecycle;

class MachineFailureInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle applies the failure.
    using Component = StepLifecycle;
    MachineFailureInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(2, stream, peer) {}

    void do_command() override;

    // Records the failure in the step (the caller holds its write lock): the answer's value.
    int updateStatusObjects();
    // Puts the changed statuses back (their previous state, no messages, message level 0).
    void undoStatusObjects();

    // Set before updateStatusObjects (the tests fill them directly).
    string stepId;
    Vector<string> machines{0, 5};
    ScheddStep* step = nullptr;

    // What updateStatusObjects changed, and the last failed machine whose Status carries the message.
    std::vector<Status*> changed;
    KzMachine* lastFailed = nullptr;
};

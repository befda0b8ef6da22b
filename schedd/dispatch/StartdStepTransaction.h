// StartdStepTransaction: the base of the job manager's direct transactions to the execution daemon of one
// machine of a step (start on one machine 3, initiate execution 64, vacate 56, complete 89, preempt 95,
// resume 96, wall-clock extension 35). Each holds the step (a step reference, from its
// OutboundStepTransAction base), the index of its machine in the step's machine table, a retry count and
// limit, and the dispatch component it reports to. Source kind job manager, destination kind execution
// daemon.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/OutboundStepTransAction.h"

class Dispatch;
class ScheddMachine;

class StartdStepTransaction : public OutboundStepTransAction {
public:
    StartdStepTransaction(int code, ScheddStep* step, int index, Dispatch& dispatch,
                          Requeue requeue = NO_REQUEUE);

    int machineIndex() const { return index_; }
    // The machine at the transaction's index of the step's table (null when the entry is empty).
    ScheddMachine* tableMachine() const;
    // Its name, empty when the entry is empty.
    string machineName() const;

protected:
    // The step id onto the stream; false on failure.
    bool routeStepId();
    // Switches to reading and reads one int answer with the rest of its record; false on failure.
    bool readAnswer(int& answer);

    int index_;
    Dispatch& dispatch_;
};

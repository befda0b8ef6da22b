// ScheddJobCmd: the job manager's job order for a step (remove 53, verify 55, vacate 56, complete 89,
// preempt 95, resume 96, drop an unknown step 161, accounting checkpoint start 215 and end 216, signal 219,
// remove the status files 17), the payload of a tree message down the step's execution daemons. Made by
// Dispatch, which installs the framework's HierJobCmd hook to make these too (Dispatch::installTreePayloads).
// A failed delivery comes back to reportFailure, which acts through the dispatch component it was made for.
#pragma once

#include "kzrapi/net/TreePayloads.h"

class Dispatch;

class ScheddJobCmd : public HierJobCmd {
public:
    explicit ScheddJobCmd(Dispatch& dispatch) : dispatch_(dispatch) {}
    ~ScheddJobCmd() override = default;

    // Per failed machine: logged; a remove that did not arrive forces the machine removed, a verify the
    // machine's verification failure, a vacate or complete the machine's status 15 or 11.
    void reportFailure() override;

private:
    Dispatch& dispatch_;
};

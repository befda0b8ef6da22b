// The step side of SMT control: hardware threads switched off or on for a step through the node's PCore
// manager, the new state recorded in the daemon's machine.
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/StepVars.h"
#include "startd/Startd.h"
#include "startd/machine/StartdCpuTopology.h"
#include "startd/StartdStep.h"

namespace {

StartdMachine* local_machine() {
    return StartdMachine::local();
}

// Null comes back both when there is no local machine and when its manager is of another kind, so
// one test covers both; a non-null result also proves that m itself is not null.
StartdLinuxPCoreManager* pcore_manager(StartdMachine* m) {
    return m != nullptr ? dynamic_cast<StartdLinuxPCoreManager*>(m->pcoreManager()) : nullptr;
}

// Two values pass. Applying, keeping and putting back a request all ask here, so they agree on
// which steps may touch the node's SMT state.
bool not_shared(int usage) {
    return usage == 2 || usage == StepVars::NOT_SHARED;
}

}  // namespace

// Returns 0 when the threads are off and -1 otherwise, while the manager reports its success as 1.
// The new state is recorded after the switch has worked, so a failed switch leaves the old state
// on record for the fallback below.
int StartdStep::disableSMT() {
    static const char* fn = "int StartdStep::disableSMT()";
    StartdMachine* machine = local_machine();
    if (pcore_manager(machine) == nullptr) {
        return -1;
    }
    if (StartdLinuxPCoreManager::disableSMT() == 1) {
        machine->recordSmtState(0);
        dprintfx(D_SCHEDULER, "%s: Disable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to disable SMT.\n", fn);
    int recorded = machine->get_smt_state();
    // Of the recorded states, 1 and 3 are those with threads on, so these are the ones to switch
    // on again; from 0 or 2 there is nothing to bring back. The step's request has failed whatever
    // the fallback gives, hence -1 in either case.
    if (recorded == 1 || recorded == 3) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 enum_to_string_smt(recorded));
        StartdLinuxPCoreManager::enableSMT(recorded);
    }
    return -1;
}

// Mirrors disableSMT(): state is the mode to switch to (callers here pass 1 or 3), recorded after
// success. After a failure the fallback switches the threads off again if the machine was recorded
// as 0.
int StartdStep::enableSMT(int state) {
    static const char* fn = "int StartdStep::enableSMT(SmtStateType)";
    StartdMachine* machine = local_machine();
    if (pcore_manager(machine) == nullptr) {
        return -1;
    }
    if (StartdLinuxPCoreManager::enableSMT(state) == 1) {
        machine->recordSmtState(state);
        dprintfx(D_SCHEDULER, "%s: Enable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to enable SMT.\n", fn);
    if (machine->get_smt_state() == 0) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 enum_to_string_smt(0));
        StartdLinuxPCoreManager::disableSMT();
    }
    return -1;
}

// Acts for a parallel step on a node whose SMT state is not 2, the state of a node that cannot be
// switched. A failure to switch or to write the setting is logged and the step goes on, so the
// caller gets no result to test.
void StartdStep::applySmtRequest() {
    static const char* fn = "void StartdStep::applySmtRequest()";
    StartdMachine* machine = local_machine();
    if (jobType() != PARALLEL_JOB || machine == nullptr || machine->get_smt_state() == 2 ||
        stepVars() == nullptr) {
        return;
    }
    int usage = stepVars()->nodeUsage();
    int request = stepVars()->smtRequest();
    // Both names are taken before the switch, so the messages below show the state the step found
    // and not the one it leaves.
    const char* original = enum_to_string_smt(machine->get_smt_original_state());
    const char* now = enum_to_string_smt(machine->get_smt_state());
    if (!not_shared(usage)) {
        if (request != StepVars::SMT_AS_IS) {
            dprintfx(D_ALWAYS,
                     "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT "
                     "request is ignored.\n",
                     fn, id().data());
        }
        return;
    }
    // Set before the switch, and for an AS IS request or a failed switch too: it tells
    // restoreSmt() that this step came through here, and putBackSmt() then decides from the states
    // whether there is anything to undo.
    smt_applied_.store(true);
    if (StatusFile* f = statusFile()) {
        // The order original state, usage, request is a format: restoreSmtSetting() reads the
        // values back by index. It is saved before the switch, so a daemon restarted after the
        // switch still finds the state the node had before the step.
        int setting[3] = {machine->get_smt_original_state(), usage, request};
        if (f->save(StatusFile::SMT_SETTING, setting, sizeof setting) != StatusFile::OK) {
            dprintfx(D_ALWAYS, "%s: Cannot record the SMT setting of step %s in %s.\n", fn, id().data(),
                     f->fileName().data());
        }
    }
    if (request == StepVars::SMT_NO) {
        dprintfx(D_ALWAYS, "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 id().data(), original, now);
        if (disableSMT() != 0) {
            dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id().data());
        }
    } else if (request == StepVars::SMT_YES) {
        dprintfx(D_ALWAYS, "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n", fn,
                 id().data(), original, now);
        // A request for SMT means mode 1 even on a node whose original state is 3; putBackSmt()
        // takes such a node from 1 back to 3 at the end.
        if (enableSMT(1) != 0) {
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id().data());
        }
    } else {
        dprintfx(D_ALWAYS,
                 "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 id().data(), original, now);
    }
}

// Takes up, in a rebuilt step, what applySmtRequest() saved. False means no setting was taken over
// and the step is unchanged. The size test comes before the copy: with an int of 4 bytes a record
// has to be exactly 12 bytes long.
bool StartdStep::restoreSmtSetting() {
    static const char* fn = "bool StartdStep::restoreSmtSetting()";
    std::vector<unsigned char> data;
    StartdMachine* machine = local_machine();
    // An ended step put the node back at its end.
    if (isTerminated() || status_file_ == nullptr || machine == nullptr || stepVars() == nullptr ||
        status_file_->restore(StatusFile::SMT_SETTING, data) != StatusFile::OK ||
        data.size() != 3 * sizeof(int)) {
        return false;
    }
    int setting[3];
    std::memcpy(setting, data.data(), sizeof setting);
    // A setting is written for parallel steps alone, so its presence gives the job type. Without
    // this, putBackSmt() would return at its first test and the node would stay switched.
    jobType(PARALLEL_JOB);
    stepVars()->nodeUsage(setting[1]);
    stepVars()->smtRequest(setting[2]);
    smt_applied_.store(true);
    // The daemon read the node's state at its start, with the step's switch in force: the state the node
    // booted in is the one the step recorded.
    if (machine->get_smt_original_state() != 2 && machine->get_smt_original_state() != setting[0]) {
        dprintfx(D_ALWAYS, "%s: Step %s switched SMT; the node's SMT original state is %s, not %s.\n", fn,
                 id().data(), enum_to_string_smt(setting[0]),
                 enum_to_string_smt(machine->get_smt_original_state()));
        machine->lockWrite(fn);
        machine->set_smt_original_state(setting[0]);
        machine->unlock(fn);
    }
    return true;
}

// Brings the node back to the step's request if its state has drifted since applySmtRequest().
// When state and request agree, nothing is switched or logged, so it can be called repeatedly. An
// AS IS request matches neither branch.
void StartdStep::keepSmtRequest() {
    static const char* fn = "void StartdStep::keepSmtRequest()";
    StartdMachine* machine = local_machine();
    if (!smt_applied_.load() || machine == nullptr || machine->get_smt_state() == 2 ||
        stepVars() == nullptr || !not_shared(stepVars()->nodeUsage())) {
        return;
    }
    int request = stepVars()->smtRequest();
    int now = machine->get_smt_state();
    if (request == StepVars::SMT_NO && now != 0) {
        dprintfx(D_ALWAYS, "%s: SMT is not requested for step %s. SMT state=%s.\n", fn, id().data(),
                 enum_to_string_smt(now));
        if (disableSMT() != 0) {
            dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id().data());
        }
    } else if (request == StepVars::SMT_YES && now != 1) {
        dprintfx(D_ALWAYS, "%s: SMT is requested for step %s. SMT state=%s.\n", fn, id().data(),
                 enum_to_string_smt(now));
        if (enableSMT(1) != 0) {
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id().data());
        }
    }
}

// The exchange reads and clears the flag in one step, so of several calls at the end of a step one
// does the work, and a step that never applied a request leaves the node alone.
void StartdStep::restoreSmt() {
    if (smt_applied_.exchange(false)) {
        putBackSmt(false);
    }
}

// Unlike restoreSmt(), neither reads nor clears smt_applied_. The true it passes selects this
// method's name and the fuller messages in putBackSmt(); the conditions for switching are the
// same.
void StartdStep::reapplySmtRequest() {
    putBackSmt(true);
}

// Switches only if the node is still in the state the request leads to: 0 for no SMT, 1 for SMT. A
// node already back, or moved elsewhere meanwhile, is left as it is, so a second call after a
// successful one does nothing.
void StartdStep::putBackSmt(bool recovery) {
    const char* fn = recovery ? "void StartdStep::reapplySmtRequest()" : "void StartdStep::restoreSmt()";
    StartdMachine* machine = local_machine();
    if (jobType() != PARALLEL_JOB || machine == nullptr || machine->get_smt_state() == 2 ||
        stepVars() == nullptr) {
        return;
    }
    int request = stepVars()->smtRequest();
    int original = machine->get_smt_original_state();
    int now = machine->get_smt_state();
    const char* original_name = enum_to_string_smt(original);
    const char* now_name = enum_to_string_smt(now);
    if (!not_shared(stepVars()->nodeUsage())) {
        if (recovery && request != StepVars::SMT_AS_IS) {
            dprintfx(D_ALWAYS,
                     "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT "
                     "request is ignored.\n",
                     fn, id().data());
        }
        return;
    }
    if (!recovery) {
        dprintfx(D_ALWAYS,
                 "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 id().data(), original_name, now_name);
    }
    if (request == StepVars::SMT_NO) {
        if (recovery) {
            dprintfx(D_ALWAYS, "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n",
                     fn, id().data(), original_name, now_name);
        }
        // The order of the tests matters: enableSMT() runs only once the states call for it, and
        // recovery, tested last, decides about the message and not about the switch.
        if ((original == 1 || original == 3) && now == 0 && enableSMT(original) != 0 && recovery) {
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id().data());
        }
    } else if (request == StepVars::SMT_YES) {
        if (recovery) {
            dprintfx(D_ALWAYS, "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n", fn,
                     id().data(), original_name, now_name);
        }
        // Original 3 goes back from mode 1 to mode 3, original 0 back to off. With original 1 the
        // request changed nothing, so neither branch applies.
        if (original == 3 && now == 1) {
            if (enableSMT(3) != 0) {
                dprintfx(D_ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", fn, id().data());
            }
        } else if (original == 0 && now == 1) {
            if (disableSMT() != 0 && recovery) {
                dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id().data());
            }
        }
    } else {
        dprintfx(D_ALWAYS,
                 "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 id().data(), original_name, now_name);
    }
}

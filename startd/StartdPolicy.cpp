// The run policy's pass over the steps of the node, at every poll: the machine expressions of each step
// (KILL, VACATE, SUSPEND, CONTINUE), the forced end of a step that does not die, and the verification of a
// step that stays too long pending.
#include <signal.h>

#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Expression.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "startd/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StarterTable.h"

namespace {

constexpr const char* kStepLock = "Step";
// Both limits are in seconds and are compared with a strict greater-than, so exactly 300 or 240
// seconds does not trigger yet.
constexpr long kPendingLimit = 300;
constexpr long kForceAfter = 240;

// The value of a machine expression. One that cannot be evaluated (a typo in the configuration) is taken as
// false: ending the daemon would take the node down at every restart. It is logged once per run policy (a
// reconfiguration brings a new one).
bool machine_boolean(const char* name, const string& expression, StartdStep& step, StartdMachine* machine,
                     const KzRunpolicy* policy) {
    int value = 0;
    if (evaluate_bool(expression, &value, &step, machine) >= 0) {
        return value != 0;
    }
    // Shared by every step and call in the process, hence the mutex. The key holds the policy
    // pointer, the name and the expression text, so the same broken expression on twenty steps
    // gives one log line.
    static std::mutex lock;
    static std::set<std::tuple<const KzRunpolicy*, std::string, std::string>> logged;
    bool first;
    {
        // The lock covers only the insertion; the message is written after it is released.
        std::lock_guard<std::mutex> guard(lock);
        first = logged.emplace(policy, name, expression.data()).second;
    }
    if (first) {
        dprintfx(D_ALWAYS, "Can't evaluate machine boolean \"%s\" (%s = %s); it is taken as false.\n", name,
                 name, expression.data());
    }
    return false;
}

}  // namespace

// The table is handed out by non-const reference and exists once, so replacing an entry changes
// that order for all steps.
StartdStep::PolicyOrders& StartdStep::policyOrders() {
    // The step's own orders; suspend and resume run under the step's write lock that the pass holds, kill
    // and vacate with no lock held (each takes the step lock itself).
    static PolicyOrders orders{
        [](StartdStep& s) { s.suspend_order(); },
        [](StartdStep& s) { s.resume_order(); },
        [](StartdStep& s) { s.kill_job(0, nullptr); },
        [](StartdStep& s) { s.ckpt_and_vacate_order(); },
    };
    return orders;
}

int StartdStep::evaluate_situation(StartdMachine* machine) {
    return evaluate_situation(machine, static_cast<long>(kz_time()));
}

// Returns 1 only when a kill or vacate request was flagged and the caller still has to issue the
// order after dropping the step lock. It returns 0 when nothing is left to do, also when suspend,
// resume or the forced kill was done right here.
int StartdStep::evaluate_situation(StartdMachine* machine, long now) {
    KzRunpolicy* policy = machine != nullptr ? machine->getCurrentRunpolicy() : nullptr;
    if (policy == nullptr) {
        return 0;
    }
    const int state = localState();
    if (state == STARTD_JOB_VACATED &&
        machine_boolean("KILL", policy->killExpression(), *this, machine, policy)) {
        setFlag(KILL_REQUESTED);
        return 1;
    }
    // Tested before CONTINUE, so a suspended step for which both expressions are true is vacated,
    // not resumed.
    if (state == STARTD_JOB_SUSPENDED &&
        machine_boolean("VACATE", policy->vacateExpression(), *this, machine, policy)) {
        setFlag(VACATE_REQUESTED);
        return 1;
    }
    if (state == STARTD_JOB_RUNNING &&
        machine_boolean("SUSPEND", policy->suspendExpression(), *this, machine, policy)) {
        policyOrders().suspend(*this);
        return 0;
    }
    if (state == STARTD_JOB_SUSPENDED &&
        machine_boolean("CONTINUE", policy->continueExpression(), *this, machine, policy)) {
        policyOrders().resume(*this);
        return 0;
    }
    // A step killed at time 1000 is left alone at 1240 and forced from 1241 on.
    if (state == STARTD_JOB_KILLED && now - stateTime() > kForceAfter) {
        dprintfx(D_ALWAYS, "Forcing job %s\n", id().data());
        if (starterPid() <= 0) {
            dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
        } else {
            kill_starter(SIGKILL);
        }
    }
    return 0;
}

void StarterTable::evaluate_situation() {
    // The clock is read once, so all steps of one pass are judged against the same time.
    evaluate_situation(static_cast<long>(kz_time()));
}

// Works in two phases: the first loop decides under each step's write lock and only collects
// references, the later loops act once that lock is released. Acting inside the first loop would
// make kill and vacate wait for a lock their own thread holds.
void StarterTable::evaluate_situation(long now) {
    static const char* fn = "void StarterTable::evaluate_situation()";
    std::vector<StepRef> steps;
    // With the SUSPENDED bit set the list stays empty, and the whole pass does nothing.
    if ((state() & SUSPENDED) == 0) {
        steps = copyEntries(fn);
    }
    StartdMachine* machine = StartdMachine::local();
    std::vector<StepRef> pending;
    std::vector<StepRef> actions;
    for (StepRef& s : steps) {
        NamedWriteLock lock(s->stepLock(), fn, kStepLock);
        if (s->starterPid() <= 0) {
            continue;
        }
        dprintfx(D_SCHEDULER, "Evaluate_situation: doing pid %d\n", s->starterPid());
        if (s->localState() == StartdStep::STARTD_JOB_PENDING) {
            // A timer older than the state time belongs to an earlier state, so it is moved up.
            // With a state time of 1000, the step is picked for verification at 1301, not at 1300.
            if (s->pendingStateTimer() < s->stateTime()) {
                dprintfx(D_SCHEDULER, "Setting PendingStateTimer to %d for step %s.\n", s->stateTime(),
                         s->id().data());
                s->pendingStateTimer(s->stateTime());
            }
            if (now - s->pendingStateTimer() > kPendingLimit) {
                dprintfx(D_SCHEDULER, "Current time is %d, PendingStateTimer for job step %s is %d.\n",
                         static_cast<int>(now), s->id().data(), static_cast<int>(s->pendingStateTimer()));
                dprintfx(
                    D_SCHEDULER,
                    "Job step %s has been in pending state for more than 5 minutes. Verifying state with "
                    "schedd.\n",
                    s->id().data());
                // Restarting the timer spaces the checks: a step picked at 1301 that stays pending
                // is picked again no earlier than 1602.
                s->pendingStateTimer(now);
                pending.push_back(StepRef(s.get(), fn));
            }
        } else if (s->evaluate_situation(machine, now) == 1) {
            actions.push_back(StepRef(s.get(), fn));
        }
    }
    for (StepRef& s : pending) {
        if (s->areNetworkTablesLoaded() == 1) {
            dprintfx(D_STEP, "Step %s found in pending state, verifying status with schedd.\n",
                     s->id().data());
            // The status lock is taken with no step lock held. failedRecovery takes the status
            // lock first and the step lock inside it, so the opposite order here could deadlock.
            MutexLock status_guard(s->statusLock());
            s->processStatus();
        } else {
            dprintfx(D_STEP,
                     "Step %s found in pending state for long time and Network tables are not built yet. "
                     "Reject the "
                     "Job.\n",
                     s->id().data());
            s->rejectJob(29, string());
        }
    }
    for (StepRef& s : actions) {
        // These carry the decision out of the locked block, so that the order itself runs
        // unlocked.
        bool kill = false;
        bool vacate = false;
        {
            NamedWriteLock lock(s->stepLock(), fn, kStepLock);
            // The flags are read again because the lock was released since the first loop; if
            // neither is still set, no order is issued. Clearing the flag under the lock keeps one
            // request from being acted on twice.
            if ((s->flagWord() & StartdStep::KILL_REQUESTED) != 0) {
                s->clearFlag(StartdStep::KILL_REQUESTED);
                kill = true;
            } else if ((s->flagWord() & StartdStep::VACATE_REQUESTED) != 0) {
                s->clearFlag(StartdStep::VACATE_REQUESTED);
                vacate = true;
            }
        }
        if (kill) {
            StartdStep::policyOrders().kill(*s);
        } else if (vacate) {
            StartdStep::policyOrders().vacate(*s);
        }
    }
}

// The starter table's work on its steps: entering and removing them, starting their starters, the end of a
// starter, the usage pass, the listing.
#include <sys/wait.h>

#include <csignal>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/NetProcess.h"
#include "peers/proctrk/TaskKeeper.h"
#include "startd/ShutdownControl.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/network/SwitchTableFunctors.h"
#include "startd/machine/StartdMachine.h"
#include "startd/Startd.h"
#include "startd/StepHost.h"
#include "startd/StarterTable.h"

namespace {

constexpr const char* kTableLock = "StarterTable";
constexpr const char* kStepLock = "Step";
// The created-here flag of a class the table made for a step of an unknown class.
constexpr int kCreatedHere = 0x4;

// Adds delta starters of the step to the machine's counters and its class's.
void count_starters(StartdStep* step, int delta) {
    static const char* fn = "count_starters";
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) {
        return;
    }
    m->lockWrite(fn);
    KzRunpolicy* policy = m->getCurrentRunpolicy();
    if (policy != nullptr) {
        if (step->status() == nullptr || step->status()->state() != Status::STATE_PREEMPTED || delta < 0) {
            policy->startersInUse(policy->startersInUse() + delta * step->initiators());
            dprintfx(D_STEP, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                     step->id().data(), policy->maxStarters(), policy->startersInUse());
            m->setChangebit(KZ_RUNPOLICY_STARTERS_IN_USE);
        }
        if (step->className().length() > 0) {
            KzRunclass* c = policy->get_runclass(step->className());
            if (c == nullptr && delta > 0) {
                c = new KzRunclass(step->className(), 0);
                c->flags(kCreatedHere);
                policy->addRunclass(c);
            }
            if (c != nullptr) {
                c->startersInUse(c->startersInUse() + delta * step->initiators());
            }
        }
    }
    m->unlock(fn);
}

}  // namespace

int StarterTable::duplicateJobKey(int key) const {
    if (key == -1) {
        return 0;
    }
    for (const StepRef& e : entries_) {
        if (e->jobKey() == key) {
            return 1;
        }
    }
    return 0;
}

int StarterTable::addEntry(StartdStep* step) {
    static const char* fn = "int StarterTable::addEntry(StartdStep*)";
    bool duplicate = false;
    {
        NamedWriteLock lock(table_lock_, fn, kTableLock);
        duplicate = duplicateJobKey(step->jobKey()) == 1;
        if (!duplicate) {
            entries_.emplace_back(step, fn);
        }
    }
    if (duplicate) {
        step->rejectJob(14);
        return -2;
    }
    count_starters(step, 1);
    if (hooks_.jobEntered) {
        hooks_.jobEntered(step->status() != nullptr ? step->status()->state() : 0);
    }
    step->setupWallClock();
    if (StartdLinuxCpuAffinity* cpus = StepHost::bindingCpuAffinity()) {
        if (cpus->reserveCpu(step->id().data()) == -1) {
            step->rejectJob(25);
            return -2;
        }
        step->cpuReserved(true);
        int pid = step->starterPid();
        if (pid > 0) {
            // A starter that runs on from before a restart keeps its CPUs: the unit of its mask is its.
            cpus->recoverCpu(step->id().data(), pid);
            auto holds = [&](pid_t who) {
                bool found = false;
                for (const StartdLinuxCpuAffinity::_cpu_map& e : cpus->table()) {
                    found = found || e.pid == who;
                }
                return found;
            };
            bool found = holds(pid);
            // A starter that is gone: its tasks' keepers run on with the unit's mask, which the recovery
            // starter takes over.
            string dir = step->keepersPlace();
            if (!found && ::kill(pid, 0) != 0 && dir.length() > 0) {
                for (pid_t keeper : keeper::liveKeepers(std::string(dir.data(), dir.length()))) {
                    cpus->recoverCpu(step->id().data(), keeper);
                    if (holds(keeper)) {
                        found = cpus->moveAffinity(step->id().data(), keeper, pid) == 0;
                        break;
                    }
                }
            }
            if (step->takeCpuReservation() && !found) {
                // Its mask is no unit's (it ran unbound): the reservation goes back.
                cpus->releaseCpu(step->id().data());
            }
        }
    }
    return 1;
}

void StarterTable::removeEntry(StartdStep* step) {
    static const char* fn = "void StarterTable::removeEntry(StartdStep*)";
    if (StartdLinuxCpuAffinity* cpus = StepHost::bindingCpuAffinity()) {
        if (step->takeCpuReservation()) {
            cpus->releaseCpu(step->id().data());
        }
        if (step->starterPid() > 0) {
            cpus->clearAffinity(step->id().data(), step->starterPid());
        }
    }
    StepRef held;
    {
        NamedWriteLock lock(table_lock_, fn, kTableLock);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->get() == step) {
                held = std::move(*it);
                entries_.erase(it);
                break;
            }
        }
    }
    {
        NamedWriteLock lock(step->stepLock(), fn, kStepLock);
        step->finish();
    }
    if (!held) {
        return;
    }
    count_starters(step, -1);
    if (step->localNetworkTables.size() > 0) {
        // The step's adapter windows: unloaded, then freed (a window an unload could not give back too).
        UnloadSWT unload(string(fn) + ": Unload Switch Table");
        step->traverseSwitchTables(unload);
        if (unload.result != 0) {
            dprintfx(D_ALWAYS, "%s: Unloading the switch tables of step %s failed: %s\n", fn,
                     step->id().data(), unload.errorText.data());
        }
        FreeSWT release(string(fn) + " StartdStep");
        step->traverseSwitchTables(release);
    }
    held.reset();
    if (hooks_.forceMachineReport) {
        hooks_.forceMachineReport();
    }
    postPrestarterEvent(POST_RESUME);
}

int StarterTable::startdStateOk() const {
    int s = state_.load();
    if (s & SUSPENDED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
        return 0;
    }
    if (s & FLUSHED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
        return 0;
    }
    if (s & DRAINED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
        return 0;
    }
    return 1;
}

int StarterTable::start_job_request(StartdStep* step) {
    static const char* fn = "int StarterTable::start_job_request(StartdStep*)";
    int code = 0;
    bool class_closed = false;
    if (StartdMachine* m = StartdMachine::local()) {
        m->lockRead(fn);
        KzRunpolicy* policy = m->getCurrentRunpolicy();
        KzRunclass* c = policy != nullptr ? policy->get_runclass(step->className()) : nullptr;
        class_closed = step->className().length() > 0 && (c == nullptr || c->drained());
        m->unlock(fn);
    }
    if (startdStateOk() == 0) {
        code = 2;
    } else if (class_closed) {
        code = 4;
    } else {
        code = jobStarts(step);
        if (hooks_.forceMachineReport) {
            hooks_.forceMachineReport();
        }
        if (code == 0) {
            // Under a tree this node's own tables enter the exchange once its starter runs (outside the
            // step's lock: a failing load rejects the step).
            if (step->underTree()) {
                step->processLocalNetworkTables();
            }
            return 0;
        }
    }
    step->rejectJob(code);
    return code;
}

int StarterTable::jobStarts(StartdStep* step) {
    static const char* fn = "int StarterTable::jobStarts(StartdStep*)";
    shutdown_.lockShared(fn);
    int code = 0;
    if (shutdown_.shuttingDown()) {
        code = 3;
    } else {
        NamedWriteLock lock(step->stepLock(), fn, kStepLock);
        if (step->isTerminated()) {
            dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n",
                     step->id().data());
            code = 3;
        } else if (step->jobType() == Step::PVM_JOB) {
            dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Keldane does not support PVM.\n",
                     step->id().data(), NetProcess::releaseNumber());
            code = 16;
        } else if (step->jobType() == Step::NQS_JOB) {
            dprintfx(D_ALWAYS,
                     "The job step %s is an NQS job. Version %s of Keldane for Linux does not support NQS.\n",
                     step->id().data(), NetProcess::releaseNumber());
            code = 17;
        } else if (StartdMachine::local() != nullptr && StartdMachine::local()->jobMatch(step) == 0) {
            code = 5;
        } else {
            step->applySmtRequest();
            if (step->start_job() < 1) {
                step->restoreSmt();
                code = 3;
            }
        }
    }
    shutdown_.unlock(fn);
    return code;
}

void StarterTable::reaper(int pid, int status) {
    static const char* fn = "void StarterTable::reaper(int, int)";
    StepRef step = getEntryByPid(pid, fn);
    if (status < 0) {
        dprintfx(D_ALWAYS, "Starter %d has ended (it was not started by this daemon: no exit status)\n", pid);
    } else if (WIFSIGNALED(status)) {
        dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", pid, status & 0x7f);
        dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", pid, status & 0x80);
    } else {
        dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", pid, (status >> 8) & 0xff);
    }
    // A starter that ended before its step leaves the step's tasks running for a recovery starter (their
    // keepers hold their exit status). Otherwise whatever the starter left behind goes with it: the
    // processes tracked for it (its whole tree, also those that left its session), then its process group.
    // Its children are not looked for: the starter has been reaped, so the kernel has given them another
    // parent already, and a process that has its pid now is not the step's.
    bool taken_over = step && step->takenOverAtStarterEnd(status);
    if (taken_over) {
        dprintfx(D_ALWAYS, "Starter %d ended before step %s; its tasks are left to a recovery starter.\n",
                 pid, step->id().data());
    } else {
        if (hooks_.killTrackedJob) {
            hooks_.killTrackedJob(pid);
        }
        ::kill(-pid, SIGKILL);
        // Tasks of the step that outlived a starter (a recovery starter's, or any not taken over).
        if (step) {
            step->kill_keepers();
        }
    }
    int recovery_pid = 0;
    if (step) {
        step->reaper(status);
        if (taken_over && (step->flagWord() & StartdStep::RECOVERY_STARTER) == 0) {
            // The daemon began to shut down meanwhile and launched no recovery starter: the tasks go.
            if (hooks_.killTrackedJob) {
                hooks_.killTrackedJob(pid);
            }
            step->kill_keepers();
            taken_over = false;
        }
        if (taken_over) {
            recovery_pid = step->starterPid();
        }
        step.reset();
        postPrestarterEvent(POST_RESUME);
    } else if (removeStarterProcess(pid) == 1) {
        dprintfx(D_ALWAYS, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    } else {
        dprintfx(D_ALWAYS, "Starter pid %d not found in starter table\n", pid);
        dprintfx(D_ALWAYS, "It was probably removed when starter reported terminating status to startd\n");
    }
    if (StartdLinuxCpuAffinity* cpus = StepHost::bindingCpuAffinity()) {
        // The tasks a recovery starter took over keep their CPUs: the unit went to the new starter.
        if (!taken_over || recovery_pid < 1) {
            cpus->clearAffinity("UNSPEC", pid);
        }
    }
    // Only now is the step's end taken: the shutdown waits for it.
    starterEnded(pid);
    if (hooks_.wakeMachineUpdate) {
        hooks_.wakeMachineUpdate();
    }
}

int StarterTable::calc_job_usage(int event, const char* event_name) {
    static const char* fn = "int StarterTable::calc_job_usage(int, char*)";
    std::vector<StepRef> steps = copyEntries(fn);
    if (steps.empty()) {
        return 0;
    }
    std::vector<int> starters;
    for (StepRef& s : steps) {
        starters.push_back(s->starterPid());
    }
    process_table_.lock().lock_write(fn, "process table");
    if (!process_table_.walk_trees(starters)) {
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
        process_table_.lock().release(fn, "process table");
        return -1;
    }
    for (StepRef& s : steps) {
        NamedWriteLock lock(s->stepLock(), fn, kStepLock);
        if (process_table_.find(s->starterPid()) != nullptr) {
            s->calc_job_usage(event, event_name, process_table_);
        }
    }
    process_table_.lock().release(fn, "process table");
    return 0;
}

void StarterTable::kill_starters(int signal) {
    static const char* fn = "void StarterTable::kill_starters(int)";
    // The usage up to now goes with each step's forced tree report, before its starter is signalled.
    calc_job_usage(0, "");
    for (StepRef& s : copyEntries(fn)) {
        {
            StartdStep::TreeLock tree(*s);
            s->sendHierarchicalStatus(1);
        }
        NamedWriteLock lock(s->stepLock(), fn, kStepLock);
        s->kill_starter(signal);
    }
}

void StarterTable::display_table() {
    static const char* fn = "void StarterTable::display_table()";
    dprintfx(D_ALWAYS, "Starter Table: \n");
    for (StepRef& s : copyEntries(fn)) {
        NamedReadLock lock(s->stepLock(), fn, kStepLock);
        string host = s->scheddHost();
        dprintfx(D_ALWAYS,
                 "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, "
                 "StateTimer = %d\n",
                 s->starterPid(), host.length() > 0 ? host.data() : "None", s->ownerName().data(),
                 s->localState(), s->flagWord(), s->id().length() > 0 ? s->id().data() : "None",
                 s->stateTime());
    }
}

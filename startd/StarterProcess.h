// StarterProcess: one Kelda_starter child of the execution daemon, for one step. It is launched with the
// step id on its command line (exec_starter(id)), or prestarted without one (exec_starter()) and handed
// its step later (assignJobStep). It leads a process group of its own (so that what it leaves
// behind can be signalled as one), and is owned by its reaper thread, which waits for its end, hands the
// end to the starter table (StarterTable::reaper) and deletes the object.
#pragma once

#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/thread/Event.h"

class StarterProcess : public Process {
public:
    StarterProcess() = default;
    ~StarterProcess() override;

    // The starter's argument list for a step (after the program path).
    static std::vector<string> arguments(const string& step_id, const string& comm_dir, const string& extra,
                                         bool recovery = false);

    // Launches the starter for step_id: its pid, or -1 (logged). A recovery starter ("-r") takes over a
    // step rebuilt after a restart, which already holds its share of the active-starter count.
    int exec_starter(const string& step_id, bool recovery = false);
    // Launches a prestarted starter (no step; always with MP_CHECKPOINT): its pid, or -1 (logged). It is
    // not counted as active until it is handed a step.
    int exec_starter();
    // A prestarted starter is handed the step: it is counted as active from now on; its pid.
    int assignJobStep(const string& step_id);
    const string& stepId() const { return step_id_; }
    int checkpointEnvironment() const { return checkpoint_env_; }
    void checkpointEnvironment(int v) { checkpoint_env_ = v; }

    // In the child: a process group of its own.
    int initialize() override;
    // In the child: the starter runs with the environment made before the fork (MP_CHECKPOINT when asked).
    int execIt() override;

private:
    int spawnStarter(const string& step_id, bool recovery = false);
    // Starts the reaper thread (the daemon ends when it cannot).
    void starterWait();
    static void reaper(void* self);

    Event exit_event_;
    string step_id_;
    int checkpoint_env_ = 0;
    // The child's environment, built in the parent: the child of a threaded daemon may not allocate (a lock
    // another thread held at the fork, the allocator's among them, stays held in the child for ever).
    std::vector<std::string> env_;
    std::vector<char*> envp_;
};

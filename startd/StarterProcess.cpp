/*
 * Launches starter processes and follows each one to its end. Both exec_starter forms build the
 * arguments and environment in spawnStarter, start the child through Process and then start a
 * thread that sleeps on exit_event_ until the child is gone. A starter launched for a step is put
 * on the table's watch before that thread runs; a prestarted one is put there by assignJobStep.
 * From starterWait on the object belongs to the thread, which deletes it, so it must have been
 * allocated with new.
 */
#include "startd/StarterProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/thread/Thread.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"

StarterProcess::~StarterProcess() {
    // Covers an object destroyed before the end of a child has posted the event.
    if (!exit_event_.posted()) {
        exit_event_.post(-1);
    }
}

// For step "s1" and directory "/c", with no extra and no recovery, the list is Kelda_starter -p,
// the protocol number, -s s1 -c /c. An empty step_id drops the -s pair, which is how a prestarted
// starter is launched without a step.
std::vector<string> StarterProcess::arguments(const string& step_id, const string& comm_dir,
                                              const string& extra, bool recovery) {
    std::vector<string> args{"Kelda_starter"};
    if (recovery) {
        args.emplace_back("-r");
    }
    args.emplace_back("-p");
    args.emplace_back(to_string(StarterWire::kProtocolArgument));
    if (step_id.length() > 0) {
        args.emplace_back("-s");
        args.push_back(step_id);
    }
    args.emplace_back("-c");
    args.push_back(comm_dir);
    if (extra.length() > 0) {
        args.emplace_back("-C");
        args.push_back(extra);
    }
    return args;
}

int StarterProcess::spawnStarter(const string& step_id, bool recovery) {
    StepHost* d = StepHost::host();
    std::vector<string> args = arguments(step_id, d->commDirectory(), d->starterExtraArgument(), recovery);
    std::vector<char*> argv;
    for (string& a : args) {
        // argv only points into args, so args must stay unchanged and alive until spawnv has
        // returned.
        argv.push_back(const_cast<char*>(a.data()));
    }
    argv.push_back(nullptr);
    env_.clear();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The prefix is 14 characters long with its equals sign. When checkpointing is asked for,
        // an inherited setting is left out here and one "yes" is added below, so the child sees a
        // single value; otherwise the inherited one passes unchanged.
        if (checkpoint_env_ != 1 || std::strncmp(*e, "MP_CHECKPOINT=", 14) != 0) {
            env_.emplace_back(*e);
        }
    }
    if (checkpoint_env_ == 1) {
        env_.emplace_back("MP_CHECKPOINT=yes");
    }
    envp_.clear();
    // The pointers are taken only once env_ is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& e : env_) {
        envp_.push_back(e.data());
    }
    envp_.push_back(nullptr);
    return spawnv(&exit_event_, -1, nullptr, d->starterProgram().data(), argv.data());
}

int StarterProcess::exec_starter(const string& step_id, bool recovery) {
    step_id_ = step_id;
    int pid = spawnStarter(step_id, recovery);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", step_id.data(), errno);
        return -1;
    }
    // A pid was given, so the failure is only logged and the child still goes through the watch
    // and the reaper like any other.
    if (start_failure() != StartOk) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", step_id.data(),
                 start_errno());
    }
    if (!recovery) {
        StepHost::host()->starterTableRef().incrShutdownActiveCount();
    }
    // Must come before starterWait: a child that dies at once could otherwise be reaped first, and
    // its pid would then be entered after its end and stay on the watch.
    StepHost::host()->starterTableRef().starterWatched(pid);
    starterWait();
    return pid;
}

int StarterProcess::exec_starter() {
    checkpoint_env_ = 1;
    int pid = spawnStarter(string());
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", errno);
        return -1;
    }
    if (start_failure() != StartOk) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", start_errno());
    }
    starterWait();
    return pid;
}

// Starts no process and no thread: the reaper has been waiting since exec_starter(), so only the
// count and the watch are made up for here.
int StarterProcess::assignJobStep(const string& step_id) {
    step_id_ = step_id;
    StepHost::host()->starterTableRef().incrShutdownActiveCount();
    StepHost::host()->starterTableRef().starterWatched(pid());
    return pid();
}

int StarterProcess::initialize() {
    // System calls only: this runs in the child between fork and exec.
    if (::setpgid(0, 0) != 0) {
        return 1;
    }
    if (::seteuid(0) != 0) {
        static const char msg[] = "Unable to SET_EFFECTIVE_ID(0)\n";
        (void)!::write(2, msg, sizeof msg - 1);
    }
    return 0;
}

int StarterProcess::execIt() {
    // Returns only on failure, since a successful execve replaces the child's program.
    return ::execve(request()->path, request()->argv, envp_.data());
}

void StarterProcess::starterWait() {
    int rc = Thread::start(Thread::default_attrs, &StarterProcess::reaper, this, 0, "StarterProcess::reaper");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        ::exit(1);
    }
}

void StarterProcess::reaper(void* self) {
    auto* p = static_cast<StarterProcess*>(self);
    p->exit_event_.wait();
    // Pid and status are copied out before the table is told, and the object is deleted last;
    // nothing may use it after that.
    int pid = p->pid();
    int status = p->status();
    if (StepHost* d = StepHost::host()) {
        d->starterTableRef().reaper(pid, status);
    }
    delete p;
}

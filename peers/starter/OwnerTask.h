// OwnerTask: one task of a step, run as the step's owner.
//
// TaskPlan holds everything the child needs, resolved in the starter before the fork (the account, the
// groups the group database gives it, the program, its arguments and environment, its initial directory,
// its files and limits), because the child may only make system calls. plan_task() builds it from the job's
// credential and the step's and task's variables and refuses an owner that cannot run the task here: no
// such account, an account of uid 0 (nothing runs as root for a job), a credential whose uid is not the
// account's, a group that is not the account's.
//
// The child, in this order: a session of its own (so that the starter can signal the task's whole tree);
// with a keeper (peers/proctrk/TaskKeeper.h), the fork of the task, the keeper staying behind as root;
// the owner's groups, gid and uid, checked (the framework's Process); then, already as the owner, the
// initial directory, the input, output and error files (created by the owner, so they are the owner's and
// only paths the owner may write are written), the limits (none raised above what the owner may set: a
// limit above the hard limit in force is lowered to it), and the program. Whatever fails on the way is
// written as one line to a close-on-exec pipe; start() hands that line back, so that a task that cannot
// start as its owner ends with a reason ("cannot change to the initial directory /x: No such file or
// directory") in place of an exit code.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kzrapi/process/Process.h"
#include "kzrapi/thread/Event.h"

class Credential;
class StepVars;
class TaskVars;

struct TaskPlan {
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
    std::string shell;
    // The file executed, and argv (argv[0] is the program as the job names it).
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string initial_dir;
    // Empty: /dev/null.
    std::string input;
    std::string output;
    std::string error;
    // CPU seconds (RLIMIT_CPU); -1: no limit.
    long long cpu_soft = -1;
    long long cpu_hard = -1;
    // Further process limits (setrlimit resource, soft, hard; -1: unlimited), from the step's class.
    struct Limit {
        int resource;
        long long soft;
        long long hard;
    };
    std::vector<Limit> limits;
    // A connection that stands for the task's standard output and error (and, with connection_input, its
    // input) in place of the files above; -1: none. The task gets copies; the caller keeps its own.
    int connection = -1;
    bool connection_input = false;
    // The task runs under a keeper (peers/proctrk/TaskKeeper.h) whose record is task.<keeper_index> in this
    // step directory; empty: the task is the starter's own child.
    std::string keeper_step_dir;
    int keeper_index = 0;
};

// The process limits of a class stanza (CPU_LIMIT, DATA_LIMIT, CORE_LIMIT, FILE_LIMIT, RSS_LIMIT,
// STACK_LIMIT, AS_LIMIT, NPROC_LIMIT, NOFILE_LIMIT) that are set, as setrlimit resources.
std::vector<TaskPlan::Limit> class_limits(const std::string& class_name);

// Splits an argument string on blanks and tabs; double quotes group words, a backslash takes the next
// character as it is.
std::vector<std::string> split_arguments(const std::string& text);

// Resolves the owner and the task's settings into plan. program is the file to execute (the fetched copy of
// the executable, or the job's own path). False with a one-line reason in why when the task cannot run as
// its owner here.
bool plan_task(const Credential& owner, const StepVars& step, const TaskVars& task,
               const std::string& program, TaskPlan& plan, std::string& why);

class OwnerTask : public Process {
public:
    explicit OwnerTask(const TaskPlan& plan);
    ~OwnerTask() override;

    // Starts the task. 0 when the program runs; -1 with the reason in why when it could not start (the
    // child, if one was made, has ended or is ending; wait() collects it).
    int start(std::string& why);

    // The end of the task: posted by the process manager.
    Event& ended() { return ended_; }
    // The task's own process: under a keeper the keeper's child (pid() is the keeper, the leader of the
    // task's process group), else pid().
    pid_t taskPid() const { return task_pid_ > 0 ? task_pid_ : pid(); }

    int initialize() override;
    int execIt() override;

private:
    // Writes "what: path: error text" to the reason pipe (in the child).
    void report(const char* what, const char* path, int err);
    // The keeper's life once the task is forked (in the child; never returns).
    [[noreturn]] void keep(pid_t task);

    TaskPlan plan_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    Event ended_;
    int reason_fd_ = 3;
    std::string record_path_;
    std::string record_temp_;
    pid_t task_pid_ = -1;
};

// ProcessTracker: our process-tracking module for the execution daemon, a root program (Kelda_proctrk)
// in place of a kernel module. It follows every process descended from a registered starter, also those
// that left its session or were re-parented to init, so that a step's processes can be frozen, thawed and
// killed as one job.
//
// Tracking is done with the kernel's cgroup v2 interface: each registered starter gets a cgroup of its own
// (<cgroup root>/job.<starter pid>), into which the starter and its descendants are moved; whatever they
// fork stays in it. Freezing stops every member but the starter with SIGSTOP (the starter stays awake to
// take the daemon's orders for the stopped step and report its state; thawing is SIGCONT), killing writes
// cgroup.kill (and signals every member, for kernels without it) until the cgroup's cgroup.events says
// "populated 0", which the tracker waits for with a poll rather than by looking at each member. Where no
// cgroup can be made (no cgroup2 mount, no write access) the tracker falls back to the process tree: it
// reads the tracked trees every 50 ms and records every descendant of each tracked starter, so a process that
// called setsid or whose parent ended is still known; it says so in its log.
//
// The daemon talks to it through two files in its directory (the daemon's process-tracking directory):
//   pt_cmd    a FIFO; each command is one text line "code,value[,value]" (the texts of the daemon's
//             process-tracking commands, each ended by a newline so that commands written back to back
//             stay apart): 0,<daemon pid> register the daemon; 2,<pid> track a starter; 3,<version> the
//             daemon's interface version; 4,<pid>,<ignore> freeze; 5,<pid>,<ignore> thaw; 6,<pid>,<state>
//             set the job's state word; 7,<pid> kill every process of the job and forget it once none is
//             left (the job stays listed, and the command fails, while one is still alive after
//             kKillWaitMs; the kill is tried again by the next command 7); 8,<old pid>,<new pid> the job
//             of a starter that is gone goes on under a new starter (a recovery starter): the new
//             starter and the job's processes move into a cgroup named after it, and the job is listed
//             under the new pid.
//   pt_jobs   the list: "<count>\n", then "<pid> <state>\n" per tracked starter (rewritten at each change).
//   pt_module "proctrk <served version> <tracker pid>\n": present while the tracker runs (the daemon's
//             "is the module loaded" test and its version check read it).
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ProcessTracker {
public:
    static constexpr int kVersion = 1000;
    // How long a kill waits for the last process of the job to end.
    static constexpr int kKillWaitMs = 10000;

    // dir holds the three files; cgroup_root is the parent of the jobs' cgroups (empty: none, the
    // process-tree fallback).
    ProcessTracker(std::string dir, std::string cgroup_root);

    // The cgroup2 mount point of this host ("" when none).
    static std::string cgroup2_mount();
    // Prepares the cgroup root: true when the jobs can have cgroups.
    bool prepare_cgroups();
    bool using_cgroups() const { return !cgroup_root_.empty(); }

    // Runs one command line; false when it is not one.
    bool command(const std::string& line);
    // The fallback's pass: records the descendants of every tracked starter.
    void rescan();

    // Writes the list file.
    void write_list();
    // The processes of a job now (its cgroup's members, or the recorded tree that is still alive).
    std::vector<pid_t> members(pid_t starter);
    int version_refused() const { return version_refused_; }

private:
    struct Job {
        int state = 0;
        std::set<pid_t> known;     // fallback: every living descendant seen
        std::set<pid_t> sessions;  // fallback: the sessions they made
        pid_t starter_session = -1;
    };
    std::string job_cgroup(pid_t starter) const;
    // Fallback: records the job's new descendants and their sessions, and forgets those that ended.
    void follow(Job& job);
    // What a kill signals now: the cgroup's members; on the process tree every living descendant and every
    // process of the sessions the job made.
    std::vector<pid_t> kill_targets(pid_t starter, Job& job);
    bool track(pid_t starter);
    bool freeze(pid_t starter, bool on);
    bool kill_job(pid_t starter);
    bool rekey(pid_t old_starter, pid_t new_starter);

    std::string dir_;
    std::string cgroup_root_;
    std::mutex m_;
    std::map<pid_t, Job> jobs_;
    int version_refused_ = 0;
};

// The descendants of the set's processes, added to it (a process that has ended, a zombie, is not added):
// read down the kernel's per-thread children lists, or, on a kernel without them, from every process of
// /proc whose parent is in the set until nothing new is found.
void add_descendants(std::set<pid_t>& tree);
// The children of parent that have ended and wait for it to collect them (zombies), from its children lists
// (every process of /proc on a kernel without them).
std::vector<pid_t> ended_children(pid_t parent);

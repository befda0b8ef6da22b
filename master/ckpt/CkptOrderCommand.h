// The checkpoint orders that an execution daemon of this node sends its master (CkptOrder, 94): the master
// runs the checkpoint helper kz_pfdq-checkpoint, which lies beside the configured starter program, as the
// job's owner on a thread of its own, tells the execution daemon that the checkpoint started (CkptUpdate,
// 93, event 1) and, once the helper has ended, how it ended (event 3, its exit code and what it wrote to its
// standard error). An abort order (kind 6) interrupts the step's running helper (SIGINT).
//
// Senders: only an execution daemon (root, execution-daemon kind, as its connection proved it) whose order
// names the machine the connection came from; any other order is logged and dropped without a reply.
//
// The helper runs as the owner: the account of the credential's user name is resolved in the master (it
// must exist, not be root, have the credential's uid; the group is the credential's when the account has
// it, else the account's primary group; the supplementary groups are the account's); the child takes its
// own process group, then that identity (groups, gid, uid, checked), then execve of the helper path with
// the PolyFold job id and the checkpoint file as two arguments, no shell, and the master's environment
// (KZ_PFDQ_LOG added when the checkpoint debug category is on and the environment holds none). An owner
// that cannot be taken ends the order as a helper would that exits with code 1 and that text. The helpers are
// in the master's user process list while they run; UserProcessList::terminateAll sends each SIGTERM.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/net/CkptTransactions.h"
#include "kzrapi/process/Process.h"

class MasterUserProcess : public Process {
public:
    static constexpr const char* kProgramName = "kz_pfdq-checkpoint";
    MasterUserProcess(Credential* owner, const string& name, const string& step_id);
    ~MasterUserProcess() override;

    // The child's own process group (in the child, before the identity and the exec).
    int initialize() override;
    // execve of the program with the environment prepared in the parent.
    int execIt() override;
    void exec_failure() override;
    virtual int type() const { return 0; }

    // In the parent: the owner's account identity for the child (checked as Credential's identity steps
    // check it), and the environment. 0, or a Credential::SwitchError code with its text in why.
    int prepare(string& why);

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const;

    const string& stepId() const { return step_id_; }
    const string& programName() const { return program_name_; }

private:
    Ref<Credential> credential_;
    string program_name_;
    string step_id_;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    mutable std::mutex ref_lock_;
    int ref_count_ = 0;
};

class MasterUserPfdqCheckpointProcess : public MasterUserProcess {
public:
    MasterUserPfdqCheckpointProcess(Credential* owner, const string& step_id)
        : MasterUserProcess(owner, kProgramName, step_id) {}
    int type() const override { return 1; }
    bool limitAbort() const { return limit_abort_; }
    void limitAbort(bool v) { limit_abort_ = v; }

private:
    bool limit_abort_ = false;
};

// The master's running helpers, each held by one reference ("user_process_list_lock": exclusive to insert
// or remove, shared to search or signal).
class UserProcessList {
public:
    void insert(MasterUserProcess* p);
    void remove(MasterUserProcess* p);
    // The first checkpoint helper of the step: SIGINT as root, the limit-abort flag set when limit is.
    // false when none runs.
    bool abortCheckpoint(const string& step_id, bool limit);
    // SIGTERM to every helper, logged with fn.
    void terminateAll(const char* fn);
    int size() const;

private:
    mutable std::shared_mutex lock_;
    std::vector<MasterUserProcess*> list_;
};

// Handed the master's user process list, where the helpers it runs are kept.
class MasterCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    using Component = UserProcessList;
    MasterCkptOrderInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~MasterCkptOrderInboundTransaction() override;
    void do_command() override;

    static void ckptProcessThread(void* transaction);
    void runCkptProcess();

private:
    // The failure event (4) for a refused order, when the step and the machine are known.
    void refuse(const string& reason, int line, bool tell);
    void sendUpdate(CkptUpdateData* event, int retries);

    long long start_time_ = 0;
    Ref<Machine> requesting_machine_;
    Ref<PolyfoldCkptParms> parms_;
};

// StepVars: the variables of one job step as its job command file set them: the flags word, the class
// and account, files and directories, the checkpoint settings, the hold kind, the step's limits, the
// environment it runs with, whom its mail goes to and the condition on earlier steps it waits for.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/KzResourceReq.h"

class StepVars : public Context {
public:
    // Bits of the flags word.
    static constexpr int RESTARTABLE = 0x1;
    static constexpr int RESTART_FROM_CKPT = 0x2;
    static constexpr int COSCHEDULE = 0x20;
    static constexpr int MPICH = 0x40;
    static constexpr int CHECKPOINT = 0x100;
    static constexpr int SCALE_ACROSS = 0x200;
    // The step is checkpointed through the master of its master host (a virtual master address).
    static constexpr int CKPT_VIRTUAL_MASTER = 0x400;
    // A checkpoint of the step was taken successfully: its next start is a restart from it.
    static constexpr int CKPT_EXISTS = 0x800;
    // Checkpoint setting that means checkpointing is not enabled for the step.
    static constexpr int CKPT_NOT_ENABLED = 2;
    // A limit without a value.
    static constexpr long long NO_LIMIT = -1;

    StepVars() = default;

    int sub_type() const override { return KZ_STEP_VARS; }
    const char* type_name() const override { return "StepVars"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    void assign(const StepVars& other);

    int flags() const { return flags_; }
    void flags(int v) { flags_ = v; }
    bool flagIsSet(int mask) const { return (flags_ & mask) != 0; }
    // The step's flags word as it was before a move to another cluster marked it (-1: never moved); the
    // target cluster gives the step these flags back.
    int movedStepFlags() const { return moved_step_flags_; }
    void movedStepFlags(int v) { moved_step_flags_ = v; }
    const string& className() const { return class_; }
    void className(const string& v) { class_ = v; }
    const string& account() const { return account_; }
    void account(const string& v) { account_ = v; }
    const string& initialDir() const { return iwd_; }
    void initialDir(const string& v) { iwd_ = v; }
    const string& ckptDir() const { return ckpt_dir_; }
    void ckptDir(const string& v) { ckpt_dir_ = v; }
    const string& ckptFile() const { return ckpt_file_; }
    void ckptFile(const string& v) { ckpt_file_ = v; }
    const string& input() const { return input_; }
    void input(const string& v) { input_ = v; }
    const string& output() const { return output_; }
    void output(const string& v) { output_ = v; }
    const string& error() const { return error_; }
    void error(const string& v) { error_ = v; }
    int checkpoint() const { return checkpoint_; }
    void checkpoint(int v) { checkpoint_ = v; }
    // 0 not held, 1 user hold, 2 system hold, 3 both.
    int holdKind() const { return hold_kind_; }
    void holdKind(int v) { hold_kind_ = v; }
    int userPriority() const { return user_priority_; }
    void userPriority(int v) { user_priority_ = v; }
    int notification() const { return notification_; }
    void notification(int v) { notification_ = v; }
    // The variables the step runs with, as "NAME=value" entries.
    const Vector<string>& environment() const { return environment_; }
    void environment(const Vector<string>& v) { environment_ = v; }
    // Whom the step's mail goes to: a user name or user@host.
    const string& notifyUser() const { return notify_user_; }
    void notifyUser(const string& v) { notify_user_ = v; }
    // The condition on earlier steps of the job, as the job command file wrote it (empty: none).
    const string& dependency() const { return dependency_; }
    void dependency(const string& v) { dependency_ = v; }
    // The tracker program the job manager runs as the owner when the step starts and ends, and the
    // argument it passes to it (both empty: none). Tagged form only.
    const string& trackerProgram() const { return tracker_program_; }
    void trackerProgram(const string& v) { tracker_program_ = v; }
    const string& trackerArgument() const { return tracker_argument_; }
    void trackerArgument(const string& v) { tracker_argument_ = v; }

    // How the step shares its nodes: SHARED (0, also 1 and 2 of older senders), NOT_SHARED (3: the node
    // is the step's alone) or SLICE_NOT_SHARED (4). Tagged form only.
    static constexpr int SHARED = 0;
    static constexpr int NOT_SHARED = 3;
    static constexpr int SLICE_NOT_SHARED = 4;
    int nodeUsage() const { return node_usage_; }
    void nodeUsage(int v) { node_usage_ = v; }
    // Whether the step wants SMT: SMT_NO (0), SMT_YES (1) or SMT_AS_IS (2, the node as it is). Tagged form
    // only.
    static constexpr int SMT_NO = 0;
    static constexpr int SMT_YES = 1;
    static constexpr int SMT_AS_IS = 2;
    int smtRequest() const { return smt_request_; }
    void smtRequest(int v) { smt_request_ = v; }

    // Hard and soft limits in seconds (NO_LIMIT when none).
    long long wallClockHard() const { return wall_hard_; }
    long long wallClockSoft() const { return wall_soft_; }
    void wallClockLimits(long long hard, long long soft) {
        wall_hard_ = hard;
        wall_soft_ = soft;
    }
    // The wall-clock limits the step was given, moved with the current ones by a modification that
    // lengthens or sets them (NO_LIMIT when none). Tagged form only.
    long long originalWallClockHard() const { return orig_wall_hard_; }
    long long originalWallClockSoft() const { return orig_wall_soft_; }
    void originalWallClockLimits(long long hard, long long soft) {
        orig_wall_hard_ = hard;
        orig_wall_soft_ = soft;
    }
    // The date before which the step is not to start (seconds since the epoch; 0 none). Tagged form only.
    long long startDate() const { return start_date_; }
    void startDate(long long v) { start_date_ = v; }
    // How the step spreads over clusters ("scale_across", else empty). Tagged form only.
    const string& clusterOption() const { return cluster_option_; }
    void clusterOption(const string& v) { cluster_option_ = v; }
    // The block of machines the step asks for, as modifications give it: by size, by shape ("AxBxC") or
    // by name, one of the three at a time (the others 0 or empty), and the block option. Tagged form only.
    int blockSize() const { return block_size_; }
    void blockSize(int v) { block_size_ = v; }
    const Size3D& blockShape() const { return block_shape_; }
    void blockShape(const Size3D& v) { block_shape_ = v; }
    const string& blockName() const { return block_name_; }
    void blockName(const string& v) { block_name_ = v; }
    int blockOption() const { return block_option_; }
    void blockOption(int v) { block_option_ = v; }
    long long jobCpuHard() const { return cpu_hard_; }
    long long jobCpuSoft() const { return cpu_soft_; }
    void jobCpuLimits(long long hard, long long soft) {
        cpu_hard_ = hard;
        cpu_soft_ = soft;
    }
    long long ckptTimeHard() const { return ckpt_hard_; }
    long long ckptTimeSoft() const { return ckpt_soft_; }
    void ckptTimeLimits(long long hard, long long soft) {
        ckpt_hard_ = hard;
        ckpt_soft_ = soft;
    }

private:
    int flags_ = 0x10;
    int moved_step_flags_ = -1;
    string class_;
    string account_;
    string iwd_;
    string ckpt_dir_;
    string ckpt_file_;
    string input_;
    string output_;
    string error_;
    int checkpoint_ = CKPT_NOT_ENABLED;
    int hold_kind_ = 0;
    int user_priority_ = 50;
    int notification_ = 3;
    long long wall_hard_ = NO_LIMIT;
    long long wall_soft_ = NO_LIMIT;
    long long orig_wall_hard_ = NO_LIMIT;
    long long orig_wall_soft_ = NO_LIMIT;
    long long start_date_ = 0;
    string cluster_option_;
    int block_size_ = 0;
    Size3D block_shape_;
    string block_name_;
    int block_option_ = 0;
    long long cpu_hard_ = NO_LIMIT;
    long long cpu_soft_ = NO_LIMIT;
    long long ckpt_hard_ = NO_LIMIT;
    long long ckpt_soft_ = NO_LIMIT;
    Vector<string> environment_;
    string notify_user_;
    string dependency_;
    string tracker_program_;
    string tracker_argument_;
    int node_usage_ = SHARED;
    int smt_request_ = SMT_AS_IS;
};

// The checkpoint file of a checkpointable step: its checkpoint file when that is absolute, else the file (the
// step id and ".ckpt" when none is named) in its checkpoint directory (else its initial directory, else
// fallback_dir); empty for a step that does not checkpoint.
string ckpt_file_path(const StepVars& vars, const string& step_id, const string& fallback_dir);

/*
 * Copies a step's variables, carries them over a stream in two forms, and works out where its
 * checkpoint file goes. In the tagged form, encode lists variables by number, fetch turns a number
 * into an Element and do_insert stores an Element back into the field of the same number. In the
 * fast form, routeFastPath sends bare values, so position alone says which field a value belongs
 * to, and the peer's version decides how many follow. The fast form stops at the dependency; the
 * tracker, node usage, SMT, original wall limit, start date, cluster and block fields travel only
 * in the tagged form.
 */
#include "kzrapi/model/StepVars.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// These numbers identify the variables in the tagged form and are the case labels of both fetch
// and do_insert. A new variable needs a number of its own here, an entry in one of encode's two
// lists, and a case in each switch. Giving an existing variable another number breaks the exchange
// with a peer that still uses the old one: do_insert ignores a number it does not know, so the
// value would be lost without an error.
constexpr KZ_Specification kFlags = 41001;
constexpr KZ_Specification kClass = 41002;
constexpr KZ_Specification kAccount = 41003;
constexpr KZ_Specification kInitialDir = 41004;
constexpr KZ_Specification kCkptDir = 41005;
constexpr KZ_Specification kCkptFile = 41006;
constexpr KZ_Specification kInput = 41007;
constexpr KZ_Specification kOutput = 41008;
constexpr KZ_Specification kError = 41009;
constexpr KZ_Specification kCheckpoint = 41010;
constexpr KZ_Specification kHoldKind = 41011;
constexpr KZ_Specification kUserPriority = 41012;
constexpr KZ_Specification kNotification = 41013;
constexpr KZ_Specification kWallHard = 41014;
constexpr KZ_Specification kWallSoft = 41015;
constexpr KZ_Specification kCpuHard = 41016;
constexpr KZ_Specification kCpuSoft = 41017;
constexpr KZ_Specification kCkptHard = 41018;
constexpr KZ_Specification kCkptSoft = 41019;
constexpr KZ_Specification kEnvironment = 41020;
constexpr KZ_Specification kNotifyUser = 41021;
constexpr KZ_Specification kDependency = 41022;
constexpr KZ_Specification kTrackerProgram = 41023;
constexpr KZ_Specification kTrackerArgument = 41024;
constexpr KZ_Specification kNodeUsage = 41025;
constexpr KZ_Specification kSmtRequest = 41026;
// Kept apart from 41014 and 41015: the original limits have fields of their own, so storing a new
// wall limit leaves them as they were.
constexpr KZ_Specification kOrigWallHard = 41027;
constexpr KZ_Specification kOrigWallSoft = 41028;
constexpr KZ_Specification kStartDate = 41029;
constexpr KZ_Specification kClusterOption = 41030;
constexpr KZ_Specification kBlockSize = 41031;
// The block shape is one member with three parts, but each part travels as an integer under its
// own number.
constexpr KZ_Specification kBlockShapeX = 41032;
constexpr KZ_Specification kBlockShapeY = 41033;
constexpr KZ_Specification kBlockShapeZ = 41034;
constexpr KZ_Specification kBlockName = 41035;
constexpr KZ_Specification kBlockOption = 41036;
constexpr KZ_Specification kMovedStepFlags = 41037;

// The fast form is positional: the environment, the notify user and the dependency follow the older
// fields only for peers at this protocol version or above (an older reader would take them for the start
// of whatever follows the step variables).
constexpr int kJobCommandFieldsVersion = 210;

// An array Element of texts.
int element_texts(const Element* value, Vector<string>& out) {
    // The null test has to come before the type is asked for. On a refusal the caller's vector
    // keeps its old contents.
    if (value == nullptr || value->type() != KZ_ARRAY) {
        return 0;
    }
    // The texts are gathered in a local vector and then assigned, so the result replaces the old
    // list as a whole and no earlier entry stays behind.
    Vector<string> texts;
    value->to_vector(texts);
    out = texts;
    return 1;
}

}  // namespace

// Copies field by field, so a variable added to the class must be added here too; otherwise the
// target silently keeps its old value for it. The wall limits and the original wall limits are
// copied as separate pairs, and the block shape as one member.
void StepVars::assign(const StepVars& o) {
    flags_ = o.flags_;
    moved_step_flags_ = o.moved_step_flags_;
    class_ = o.class_;
    account_ = o.account_;
    iwd_ = o.iwd_;
    ckpt_dir_ = o.ckpt_dir_;
    ckpt_file_ = o.ckpt_file_;
    input_ = o.input_;
    output_ = o.output_;
    error_ = o.error_;
    checkpoint_ = o.checkpoint_;
    hold_kind_ = o.hold_kind_;
    user_priority_ = o.user_priority_;
    notification_ = o.notification_;
    wall_hard_ = o.wall_hard_;
    wall_soft_ = o.wall_soft_;
    orig_wall_hard_ = o.orig_wall_hard_;
    orig_wall_soft_ = o.orig_wall_soft_;
    start_date_ = o.start_date_;
    cluster_option_ = o.cluster_option_;
    block_size_ = o.block_size_;
    block_shape_ = o.block_shape_;
    block_name_ = o.block_name_;
    block_option_ = o.block_option_;
    cpu_hard_ = o.cpu_hard_;
    cpu_soft_ = o.cpu_soft_;
    ckpt_hard_ = o.ckpt_hard_;
    ckpt_soft_ = o.ckpt_soft_;
    environment_ = o.environment_;
    notify_user_ = o.notify_user_;
    dependency_ = o.dependency_;
    tracker_program_ = o.tracker_program_;
    tracker_argument_ = o.tracker_argument_;
    node_usage_ = o.node_usage_;
    smt_request_ = o.smt_request_;
}

int StepVars::encode(KzStream& stream) {
    // Holds 41001 to 41026, 26 entries; the second list holds the other 11, 41027 to 41037. A
    // variable in neither list is not sent by encode, even if fetch and do_insert know it.
    static const KZ_Specification specs[] = {
        kFlags,        kClass,       kAccount,    kInitialDir, kCkptDir,        kCkptFile,
        kInput,        kOutput,      kError,      kCheckpoint, kHoldKind,       kUserPriority,
        kNotification, kWallHard,    kWallSoft,   kCpuHard,    kCpuSoft,        kCkptHard,
        kCkptSoft,     kEnvironment, kNotifyUser, kDependency, kTrackerProgram, kTrackerArgument,
        kNodeUsage,    kSmtRequest};
    // The limits as given, the start date, the cluster option and the block request, which modifications
    // change.
    static const KZ_Specification modifiable[] = {
        kOrigWallHard, kOrigWallSoft, kStartDate, kClusterOption, kBlockSize,     kBlockShapeX,
        kBlockShapeY,  kBlockShapeZ,  kBlockName, kBlockOption,   kMovedStepFlags};
    // The second list is routed only when the first succeeded, and the result is 1 only when both
    // did. The counts come from the array sizes, so adding an entry needs no other change here.
    return route_variables(*this, stream, specs, static_cast<int>(sizeof specs / sizeof specs[0]),
                           "virtual int StepVars::encode(KzStream&)") &&
           route_variables(*this, stream, modifiable,
                           static_cast<int>(sizeof modifiable / sizeof modifiable[0]),
                           "virtual int StepVars::encode(KzStream&)");
}

// Answers one variable as an Element of the kind do_insert expects back under the same number; the
// two switches must change together. A number that is not a step variable gives null.
Element* StepVars::fetch(KZ_Specification specification) {
    switch (specification) {
        case kFlags:
            return Element::allocate_int(flags_);
        case kClass:
            return Element::allocate_string(class_);
        case kAccount:
            return Element::allocate_string(account_);
        case kInitialDir:
            return Element::allocate_string(iwd_);
        case kCkptDir:
            return Element::allocate_string(ckpt_dir_);
        case kCkptFile:
            return Element::allocate_string(ckpt_file_);
        case kInput:
            return Element::allocate_string(input_);
        case kOutput:
            return Element::allocate_string(output_);
        case kError:
            return Element::allocate_string(error_);
        case kCheckpoint:
            return Element::allocate_int(checkpoint_);
        case kHoldKind:
            return Element::allocate_int(hold_kind_);
        case kUserPriority:
            return Element::allocate_int(user_priority_);
        case kNotification:
            return Element::allocate_int(notification_);
        // The limits and the start date are 64-bit on both sides: allocate_int64 here is matched
        // by element_int64 in do_insert.
        case kWallHard:
            return Element::allocate_int64(wall_hard_);
        case kWallSoft:
            return Element::allocate_int64(wall_soft_);
        case kCpuHard:
            return Element::allocate_int64(cpu_hard_);
        case kCpuSoft:
            return Element::allocate_int64(cpu_soft_);
        case kCkptHard:
            return Element::allocate_int64(ckpt_hard_);
        case kCkptSoft:
            return Element::allocate_int64(ckpt_soft_);
        // The only variable made as an array; do_insert therefore reads it through element_texts,
        // which refuses other Element types.
        case kEnvironment:
            return Element::allocate_array(environment_);
        case kNotifyUser:
            return Element::allocate_string(notify_user_);
        case kDependency:
            return Element::allocate_string(dependency_);
        case kTrackerProgram:
            return Element::allocate_string(tracker_program_);
        case kTrackerArgument:
            return Element::allocate_string(tracker_argument_);
        case kNodeUsage:
            return Element::allocate_int(node_usage_);
        case kSmtRequest:
            return Element::allocate_int(smt_request_);
        case kOrigWallHard:
            return Element::allocate_int64(orig_wall_hard_);
        case kOrigWallSoft:
            return Element::allocate_int64(orig_wall_soft_);
        case kStartDate:
            return Element::allocate_int64(start_date_);
        case kClusterOption:
            return Element::allocate_string(cluster_option_);
        case kBlockSize:
            return Element::allocate_int(block_size_);
        case kBlockShapeX:
            return Element::allocate_int(block_shape_.x);
        case kBlockShapeY:
            return Element::allocate_int(block_shape_.y);
        case kBlockShapeZ:
            return Element::allocate_int(block_shape_.z);
        case kBlockName:
            return Element::allocate_string(block_name_);
        case kBlockOption:
            return Element::allocate_int(block_option_);
        case kMovedStepFlags:
            return Element::allocate_int(moved_step_flags_);
        default:
            return nullptr;
    }
}

// Stores one received variable and hands back the result of the conversion helper. Nothing is
// reset first, so a variable the sender left out keeps the value this object already had.
int StepVars::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kFlags:
            return element_int(value, flags_);
        case kClass:
            return element_string(value, class_);
        case kAccount:
            return element_string(value, account_);
        case kInitialDir:
            return element_string(value, iwd_);
        case kCkptDir:
            return element_string(value, ckpt_dir_);
        case kCkptFile:
            return element_string(value, ckpt_file_);
        case kInput:
            return element_string(value, input_);
        case kOutput:
            return element_string(value, output_);
        case kError:
            return element_string(value, error_);
        case kCheckpoint:
            return element_int(value, checkpoint_);
        case kHoldKind:
            return element_int(value, hold_kind_);
        case kUserPriority:
            return element_int(value, user_priority_);
        case kNotification:
            return element_int(value, notification_);
        case kWallHard:
            return element_int64(value, wall_hard_);
        case kWallSoft:
            return element_int64(value, wall_soft_);
        case kCpuHard:
            return element_int64(value, cpu_hard_);
        case kCpuSoft:
            return element_int64(value, cpu_soft_);
        case kCkptHard:
            return element_int64(value, ckpt_hard_);
        case kCkptSoft:
            return element_int64(value, ckpt_soft_);
        case kEnvironment:
            return element_texts(value, environment_);
        case kNotifyUser:
            return element_string(value, notify_user_);
        case kDependency:
            return element_string(value, dependency_);
        case kTrackerProgram:
            return element_string(value, tracker_program_);
        case kTrackerArgument:
            return element_string(value, tracker_argument_);
        case kNodeUsage:
            return element_int(value, node_usage_);
        case kSmtRequest:
            return element_int(value, smt_request_);
        case kOrigWallHard:
            return element_int64(value, orig_wall_hard_);
        case kOrigWallSoft:
            return element_int64(value, orig_wall_soft_);
        case kStartDate:
            return element_int64(value, start_date_);
        case kClusterOption:
            return element_string(value, cluster_option_);
        case kBlockSize:
            return element_int(value, block_size_);
        // Each part is stored alone, so the shape is complete only after all three numbers have
        // come in.
        case kBlockShapeX:
            return element_int(value, block_shape_.x);
        case kBlockShapeY:
            return element_int(value, block_shape_.y);
        case kBlockShapeZ:
            return element_int(value, block_shape_.z);
        case kBlockName:
            return element_string(value, block_name_);
        case kBlockOption:
            return element_int(value, block_option_);
        case kMovedStepFlags:
            return element_int(value, moved_step_flags_);
        // An unknown number counts as success and changes nothing, so a variable added by a newer
        // sender does not make the decode fail here.
        default:
            return 1;
    }
}

// The order of the calls is the layout on the wire: both sides must route the same fields in the
// same order and with the same types. Routing stops at the first failure and returns 0, and the
// fields before it have already been routed by then.
int StepVars::routeFastPath(KzStream& s) {
    if (!(s.route(flags_) && s.route(class_) && s.route(account_) && s.route(iwd_) && s.route(ckpt_dir_) &&
          s.route(ckpt_file_) && s.route(input_) && s.route(output_) && s.route(error_) &&
          s.route(checkpoint_) && s.route(hold_kind_) && s.route(user_priority_) && s.route(notification_) &&
          s.route(wall_hard_) && s.route(wall_soft_) && s.route(cpu_hard_) && s.route(cpu_soft_) &&
          s.route(ckpt_hard_) && s.route(ckpt_soft_))) {
        return 0;
    }
    // A peer at 209 ends after the 19 fields above, which counts as success, and the last three
    // fields are left untouched; a peer at 210 goes on with them. Further fields would need a
    // version test of their own, after these.
    if (current_peer_version() < kJobCommandFieldsVersion) {
        return 1;
    }
    return s.route(environment_) && s.route(notify_user_) && s.route(dependency_);
}

// Gives the path of the step's checkpoint file, or an empty string when checkpointing is not
// enabled, which callers must allow for.
string ckpt_file_path(const StepVars& vars, const string& step_id, const string& fallback_dir) {
    if (vars.checkpoint() == StepVars::CKPT_NOT_ENABLED) {
        return string();
    }
    const string& file = vars.ckptFile();
    // An absolute file name is the whole answer; the directories and the step id play no part. The
    // length test keeps the first character from being read from an empty name.
    if (file.length() > 0 && file.data()[0] == '/') {
        return file;
    }
    // The first directory that is not empty wins: the checkpoint directory, then the initial
    // directory, then the caller's fallback. A relative checkpoint directory is used as it stands
    // and is not joined to the initial one.
    string dir = vars.ckptDir();
    if (dir.length() == 0) {
        dir = vars.initialDir().length() > 0 ? vars.initialDir() : fallback_dir;
    }
    // With directory "/ckpt", no file name and step id "a.1.0" this gives "/ckpt/a.1.0.ckpt"; with
    // file name "run.ck" it gives "/ckpt/run.ck". The ".ckpt" ending is added only to the name
    // made from the step id.
    return dir + "/" + (file.length() > 0 ? file : step_id + ".ckpt");
}

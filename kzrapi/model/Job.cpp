/*
 * Holds a job together with its steps, credentials and cluster information, and moves it over a
 * stream in two forms. In the tagged form encode sends items by key, with fetch supplying their
 * values, and decode and do_insert take them back. In the fast form routeFastPath runs the fields
 * in a fixed order without keys, with the same code for both directions. Received credentials and
 * cluster information become new objects in either form, and received steps are pointed back at
 * the job. The file also registers the constructors of the context types with ContextFactory.
 */
#include "kzrapi/model/Job.h"

#include <cstdio>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/model/TaskVars.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// Keys of the tagged form. A new scalar field needs its key here and in kScalars, a case in both
// fetch and do_insert, and a place in routeFastPath; leaving one out loses the field in that form
// or direction.
constexpr KZ_Specification kId = 22001;
constexpr KZ_Specification kFullId = 22002;
constexpr KZ_Specification kNumber = 22003;
constexpr KZ_Specification kScheddHost = 22004;
constexpr KZ_Specification kSubmitHost = 22005;
constexpr KZ_Specification kName = 22006;
constexpr KZ_Specification kApiFlag = 22007;
constexpr KZ_Specification kApiPort = 22008;
constexpr KZ_Specification kExecutableCount = 22009;
constexpr KZ_Specification kSchedulerId = 22010;
constexpr KZ_Specification kSubmitTime = 22011;
constexpr KZ_Specification kCompletionTime = 22012;
constexpr KZ_Specification kCredential = 22013;
constexpr KZ_Specification kSubmittingCredential = 22014;
constexpr KZ_Specification kSteps = 22015;
constexpr KZ_Specification kClusterInputFiles = 22016;
constexpr KZ_Specification kClusterInfo = 22017;
constexpr KZ_Specification kClusterOutputFiles = 22018;

// The most cluster input files a job may name.
constexpr int kMaxClusterFiles = 1024;

// The cluster input files as one array of texts: local and remote name of each pair in turn.
Vector<string> cluster_file_texts(const std::vector<ClusterFile>& files) {
    Vector<string> texts(0, 8);
    // Two files give four texts: local 1, remote 1, local 2, remote 2. cluster_files_of depends on
    // this order.
    for (const ClusterFile& f : files) {
        texts.insert(f.local);
        texts.insert(f.remote);
    }
    return texts;
}

// The pairs of such an array; false for an odd count or more than kMaxClusterFiles pairs.
bool cluster_files_of(const Vector<string>& texts, std::vector<ClusterFile>& out) {
    // Checked before out is cleared, so a refused array leaves the old list in place. The limit
    // counts pairs: 2048 texts pass, 2050 do not.
    if (texts.size() % 2 != 0 || texts.size() / 2 > kMaxClusterFiles) {
        return false;
    }
    out.clear();
    for (int i = 0; i + 1 < texts.size(); i += 2) {
        out.push_back(ClusterFile{texts[i], texts[i + 1]});
    }
    return true;
}

// The items encode sends for any job, even when empty or zero. Those that may be absent are sent
// one by one, each behind its own test.
constexpr KZ_Specification kScalars[] = {
    kId,      kFullId,  kNumber,          kScheddHost,  kSubmitHost, kName,
    kApiFlag, kApiPort, kExecutableCount, kSchedulerId, kSubmitTime, kCompletionTime};

Job* allocate_plain() {
    return new Job();
}

}  // namespace

// The hook through which the factory makes jobs. It can be pointed at another function so that
// received jobs are made as a derived class.
Job* (*Job::_allocFcn)() = allocate_plain;

// Gives ContextFactory a constructor for each of these type codes. A new context type that is to
// be made from its code needs a line here.
void register_job_allocators() {
    // The lambda reads _allocFcn when a job is made, not when it is registered, so replacing the
    // hook later still takes effect.
    ContextFactory::add_context_allocator(KZ_JOB, []() -> Context* { return Job::_allocFcn(); });
    ContextFactory::add_context_allocator(KZ_STEP, []() -> Context* { return Step::_allocFcn(); });
    ContextFactory::add_context_allocator(KZ_STEP_LIST, []() -> Context* { return new StepList(); });
    ContextFactory::add_context_allocator(KZ_NODE, []() -> Context* { return new Node(); });
    ContextFactory::add_context_allocator(KZ_TASK, []() -> Context* { return new Task(); });
    ContextFactory::add_context_allocator(KZ_TASK_INSTANCE, []() -> Context* { return new TaskInstance(); });
    ContextFactory::add_context_allocator(KZ_STEP_VARS, []() -> Context* { return new StepVars(); });
    ContextFactory::add_context_allocator(KZ_TASK_VARS, []() -> Context* { return new TaskVars(); });
    ContextFactory::add_context_allocator(KZ_CREDENTIAL, []() -> Context* { return new Credential(); });
    ContextFactory::add_context_allocator(KZ_CLUSTER_INFO, []() -> Context* { return new ClusterInfo(); });
    ContextFactory::add_context_allocator(KZ_RETURN_DATA, []() -> Context* { return new ReturnData(); });
    ContextFactory::add_context_allocator(KZ_CKPT_RETURN_DATA,
                                          []() -> Context* { return new CkptReturnData(); });
    ContextFactory::add_context_allocator(KZ_MODIFY_RETURN_DATA,
                                          []() -> Context* { return new ModifyReturnData(); });
    ContextFactory::add_context_allocator(KZ_QJOB_RETURN_DATA,
                                          []() -> Context* { return new QJobReturnData(); });
    ContextFactory::add_context_allocator(KZ_QMCLUSTER_RETURN_DATA,
                                          []() -> Context* { return new QMclusterReturnData(); });
    ContextFactory::add_context_allocator(KZ_QCLUSTER_RETURN_DATA,
                                          []() -> Context* { return new QclusterReturnData(); });
    ContextFactory::add_context_allocator(KZ_QMACHINE_RETURN_DATA,
                                          []() -> Context* { return new QmachineReturnData(); });
    ContextFactory::add_context_allocator(KZ_QCLASS_RETURN_DATA,
                                          []() -> Context* { return new QclassReturnData(); });
    ContextFactory::add_context_allocator(KZ_REMOTE_CMD_PARMS,
                                          []() -> Context* { return new RemoteCmdParms(); });
    ContextFactory::add_context_allocator(KZ_DISPATCH_USAGE,
                                          []() -> Context* { return new DispatchUsage(); });
    ContextFactory::add_context_allocator(KZ_MACHINE_USAGE, []() -> Context* { return new MachineUsage(); });
    ContextFactory::add_context_allocator(KZ_NETWORK_USAGE,
                                          []() -> Context* { return new KzNetworkUsage(); });
    ContextFactory::add_context_allocator(KZ_EVENT_USAGE, []() -> Context* { return new EventUsage(); });
    ContextFactory::add_context_allocator(KZ_RUSAGE, []() -> Context* { return new Rusage(); });
    ContextFactory::add_context_allocator(KZ_RESOURCE_REQ, []() -> Context* { return new KzResourceReq(); });
}

Job::Job() {
    // Looked up once, on the first construction, and then shared by all jobs, which puts their
    // context locks in one lock class.
    static LockClass* const job_lock = LockClass::named("Job");
    context_lock_.setLockClass(job_lock);
}

Job::~Job() = default;

// The address tells apart two objects that hold the same job id, which matters when reference
// counts are traced.
string Job::refName() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return id_ + "(" + address + ")";
}

int Job::get_ref(const char* label) {
    int count = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", refName().data(), count,
                 label == nullptr ? "NULL" : label);
    }
    return count;
}

int Job::rel_ref(const char* label) {
    // The text is made first: the release may delete the job.
    bool traced = dprintf_flag_is_set(D_REFCOUNT);
    string name = traced ? refName() : string();
    int count = Context::rel_ref(label);
    // From here on only locals are used. The flag was read once, before the release, so the name
    // is filled whenever this line is printed, even if tracing is switched in between.
    if (traced) {
        dprintfx(D_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", name.data(), count,
                 label == nullptr ? "NULL" : label);
    }
    return count;
}

void Job::credential(Credential& c) {
    static const char* label = "void Job::credential(Credential&)";
    // The new reference comes first, so that giving the job the credential it holds keeps it alive.
    credential_.reset(&c, label);
}

// Kept apart from credential_ with a reference of its own, so both may name the same object and
// either can be replaced without losing the other.
void Job::submittingCredential(Credential& c) {
    static const char* label = "void Job::submittingCredential(Credential&)";
    submitting_credential_.reset(&c, label);
}

void Job::clusterInfo(ClusterInfo* info) {
    cluster_info_.reset(info, "void Job::clusterInfo(ClusterInfo*)");
}

// A borrowed pointer, null for a job without cluster information; it is good only as long as the
// job keeps that record.
ClusterInfo* Job::clusterInfo() const {
    return cluster_info_.get();
}

// Empty without a credential, so an empty owner can simply mean that none has been set or received
// yet. group answers likewise.
string Job::owner() const {
    return credential_ != nullptr ? credential_->userName() : string();
}

string Job::group() const {
    return credential_ != nullptr ? credential_->groupName() : string();
}

void Job::addStep(Step* step) {
    if (step == nullptr) {
        return;
    }
    // The step learns its job before it enters the list, so a step found there through this path
    // already has its back pointer. A null step is ignored.
    step->job(this);
    steps_.addJobStep(step);
}

// Starts a walk over the entries directly in steps_, passing over those that are not a Step. The
// cursor keeps the position and must be handed unchanged to getNextStep; null means there are no
// more.
Step* Job::getFirstStep(JobStep::cursor_t& cursor) {
    for (JobStep* s = steps_.getFirstJobStep(cursor); s != nullptr; s = steps_.getNextJobStep(cursor)) {
        if (Step* step = dynamic_cast<Step*>(s)) {
            return step;
        }
    }
    return nullptr;
}

Step* Job::getNextStep(JobStep::cursor_t& cursor) {
    for (JobStep* s = steps_.getNextJobStep(cursor); s != nullptr; s = steps_.getNextJobStep(cursor)) {
        if (Step* step = dynamic_cast<Step*>(s)) {
            return step;
        }
    }
    return nullptr;
}

// Sets the back pointer of each Step found in the list. Decoding fills steps_ without passing
// through addStep, so both decoding paths must call this afterwards.
void Job::adoptSteps() {
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = getFirstStep(cursor); s != nullptr; s = getNextStep(cursor)) {
        s->job(this);
    }
}

// Sends the scalars, then the optional items the job has, then the steps, and stops at the first
// failure. An absent item sends nothing at all, so a receiver cannot tell it from one the sender
// does not know, and its own field stays as it was.
int Job::encode(KzStream& stream) {
    static const char* fn = "virtual int Job::encode(KzStream&)";
    if (!route_variables(*this, stream, kScalars, static_cast<int>(sizeof kScalars / sizeof kScalars[0]),
                         fn)) {
        return 0;
    }
    // The credentials are left out when the job has none.
    static const KZ_Specification cred[] = {kCredential};
    static const KZ_Specification submitting[] = {kSubmittingCredential};
    static const KZ_Specification steps[] = {kSteps};
    if (credential_ != nullptr && !route_variables(*this, stream, cred, 1, fn)) {
        return 0;
    }
    if (submitting_credential_ != nullptr && !route_variables(*this, stream, submitting, 1, fn)) {
        return 0;
    }
    // Left out when the job names none, so that such a job's form is what it always was.
    static const KZ_Specification inputs[] = {kClusterInputFiles};
    if (!cluster_input_files_.empty() && !route_variables(*this, stream, inputs, 1, fn)) {
        return 0;
    }
    static const KZ_Specification outputs[] = {kClusterOutputFiles};
    if (!cluster_output_files_.empty() && !route_variables(*this, stream, outputs, 1, fn)) {
        return 0;
    }
    // Only a job on the multicluster path has its cluster information.
    static const KZ_Specification info[] = {kClusterInfo};
    if (cluster_info_ != nullptr && !route_variables(*this, stream, info, 1, fn)) {
        return 0;
    }
    // Sent even when the list is empty, unlike the items above.
    return route_variables(*this, stream, steps, 1, fn);
}

// take is the setter that stores the result, credential or submittingCredential. Until it has run
// no reference is held, so a failed decode deletes the object directly; afterwards it lives by the
// job's reference and must not be deleted here.
int Job::decodeCredential(KzStream& stream, void (Job::*take)(Credential&)) {
    // Always into a new credential: the one held may be shared (with the other credential of the job or
    // with other jobs), and a received one must not change it for them.
    Credential* made = new Credential();
    if (!decode_into(stream, *made)) {
        delete made;
        return 0;
    }
    (this->*take)(*made);
    return 1;
}

// The items that are objects of their own are read here, straight from the stream. The scalars and
// the file lists are left to the base class.
int Job::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        case kCredential:
            return decodeCredential(stream, &Job::credential);
        case kSubmittingCredential:
            return decodeCredential(stream, &Job::submittingCredential);
        case kClusterInfo: {
            // Into a new record, as a credential is.
            auto* made = new ClusterInfo();
            if (!decode_into(stream, *made)) {
                delete made;
                return 0;
            }
            clusterInfo(made);
            return 1;
        }
        case kSteps: {
            int ok = decode_into(stream, steps_);
            // Done even when decoding failed, so that the steps read before the fault do not stay
            // without their job.
            adoptSteps();
            return ok;
        }
        default:
            return Context::decode(specification, stream);
    }
}

// Scalars and file lists come back as newly allocated elements, but the credentials, the cluster
// information and the steps are the job's own objects: changing one through the result changes the
// job. Null stands for an absent object as well as for an unknown key.
Element* Job::fetch(KZ_Specification specification) {
    switch (specification) {
        case kId:
            return Element::allocate_string(id_);
        case kFullId:
            return Element::allocate_string(full_id_);
        case kNumber:
            return Element::allocate_int(number_);
        case kScheddHost:
            return Element::allocate_string(schedd_host_);
        case kSubmitHost:
            return Element::allocate_string(submit_host_);
        case kName:
            return Element::allocate_string(name_);
        case kApiFlag:
            return Element::allocate_int(api_flag_);
        case kApiPort:
            return Element::allocate_int(api_port_);
        case kExecutableCount:
            return Element::allocate_int(executable_count_);
        case kSchedulerId:
            return Element::allocate_string(scheduler_id_);
        case kSubmitTime:
            return Element::allocate_int64(submit_time_);
        case kCompletionTime:
            return Element::allocate_int64(completion_time_);
        case kCredential:
            return credential_.get();
        case kSubmittingCredential:
            return submitting_credential_.get();
        case kClusterInfo:
            return cluster_info_.get();
        case kSteps:
            return &steps_;
        case kClusterInputFiles:
            return Element::allocate_array(cluster_file_texts(cluster_input_files_));
        case kClusterOutputFiles:
            return Element::allocate_array(cluster_file_texts(cluster_output_files_));
        default:
            return nullptr;
    }
}

// Answers 0 when a known item has an unsuitable value. An unknown key answers 1, so an extra item
// is passed over instead of failing. The keys of the credentials, the cluster information and the
// steps also end there and store nothing, as decode reads those.
int Job::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kId:
            return element_string(value, id_);
        case kFullId:
            return element_string(value, full_id_);
        case kNumber:
            return element_int(value, number_);
        case kScheddHost:
            return element_string(value, schedd_host_);
        case kSubmitHost:
            return element_string(value, submit_host_);
        case kName:
            return element_string(value, name_);
        case kApiFlag:
            return element_int(value, api_flag_);
        case kApiPort:
            return element_int(value, api_port_);
        case kExecutableCount:
            return element_int(value, executable_count_);
        case kSchedulerId:
            return element_string(value, scheduler_id_);
        case kSubmitTime:
            return element_int64(value, submit_time_);
        case kCompletionTime:
            return element_int64(value, completion_time_);
        case kClusterInputFiles: {
            // The type is tested first because the result of to_vector is not looked at; without
            // the test another kind of value could pass as an empty list and wipe the files held.
            if (value == nullptr || value->type() != KZ_ARRAY) {
                return 0;
            }
            Vector<string> texts;
            value->to_vector(texts);
            // An array with an odd number of texts, or with too many, answers 0 and leaves the
            // present list unchanged.
            return cluster_files_of(texts, cluster_input_files_) ? 1 : 0;
        }
        case kClusterOutputFiles: {
            if (value == nullptr || value->type() != KZ_ARRAY) {
                return 0;
            }
            Vector<string> texts;
            value->to_vector(texts);
            return cluster_files_of(texts, cluster_output_files_) ? 1 : 0;
        }
        default:
            return 1;
    }
}

// With no keys in this form, the order of the calls is the format: both ends must run the same
// sequence, and a field added, dropped or moved on one side shifts whatever follows. The order
// differs from encode: the steps come before the file lists, and the cluster information is last.
int Job::routeFastPath(KzStream& s) {
    // The chain stops at the first failure. When decoding, the fields before it have then already
    // been overwritten, so a job that answered 0 may be partly filled.
    int ok = s.route(id_) && s.route(full_id_) && s.route(number_) && s.route(schedd_host_) &&
             s.route(submit_host_) && s.route(name_) && s.route(api_flag_) && s.route(api_port_) &&
             s.route(executable_count_) && s.route(scheduler_id_) && s.route(submit_time_) &&
             s.route(completion_time_);
    if (!ok) {
        return 0;
    }
    // A received credential is read into a new object, as in the tagged form.
    auto make = [] { return new Credential(); };
    auto drop = [](Credential* c) { delete c; };
    // When decoding, null is passed whatever the job holds now, so the present credential is never
    // the one read into. The lambdas say how to make an object, store it in the job and dispose of
    // it.
    Credential* own = s.encoding() ? credential_.get() : nullptr;
    Credential* submitting = s.encoding() ? submitting_credential_.get() : nullptr;
    if (!route_fast_optional(
            s, own, make, [this](Credential* c) { credential(*c); }, drop) ||
        !route_fast_optional(
            s, submitting, make, [this](Credential* c) { submittingCredential(*c); }, drop)) {
        return 0;
    }
    ok = steps_.routeFastPath(s);
    // Runs before ok is looked at, so that steps from a broken stream also get their job, as in
    // decode.
    if (s.decoding()) {
        adoptSteps();
    }
    if (!ok) {
        return 0;
    }
    // Unlike in the tagged form, an empty list is routed too, since the reader expects an array at
    // this place. When decoding, inputs starts empty and is turned into pairs only after the route
    // has succeeded.
    Vector<string> inputs = s.encoding() ? cluster_file_texts(cluster_input_files_) : Vector<string>(0, 8);
    if (!s.route(inputs)) {
        return 0;
    }
    if (s.decoding() && !cluster_files_of(inputs, cluster_input_files_)) {
        return 0;
    }
    Vector<string> outputs = s.encoding() ? cluster_file_texts(cluster_output_files_) : Vector<string>(0, 8);
    if (!s.route(outputs)) {
        return 0;
    }
    // The stream may deliver a well-formed array that is no list of pairs, for example three
    // texts; the whole job is then refused.
    if (s.decoding() && !cluster_files_of(outputs, cluster_output_files_)) {
        return 0;
    }
    // Optional as the credentials are, and handled the same way: sent if the job has it, read into
    // a new record. Its result is the answer for the whole job.
    ClusterInfo* info = s.encoding() ? cluster_info_.get() : nullptr;
    return route_fast_optional(
        s, info, [] { return new ClusterInfo(); }, [this](ClusterInfo* c) { clusterInfo(c); },
        [](ClusterInfo* c) { delete c; });
}

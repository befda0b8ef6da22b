// kzrq's result records: each queried job as a tree of plain records that hold copies of what the listings
// print. Values the framework's job model does not carry (adapter requirements, task geometry, affinity and
// resource-set options, PolyFold data, large pages ...) stay empty in the records.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"

namespace {

// Labels passed to get_ref for the two kinds of counted reference the records take. A job record
// and each step record hold one on the model object they were built from, and Free_KZQ_JOB and
// Free_KZQ_STEP give it back under labels of their own. Node and task records point at their model
// objects without a reference, so those pointers lean on the one the step record holds.
constexpr const char* kJobLabel = "KZQ_JOB* Create_KZQ_JOB(Job*)";
constexpr const char* kStepLabel = "KZQ_STEP* Create_KZQ_STEP(Step*, KZQ_JOB*)";

// The zero fill matters: a field that no Create function sets reads as null or 0, and the Free
// functions rely on that. No constructor runs, so T has to be a plain struct; a member that needs
// constructing must be made separately, as preempt_source is.
template <class T>
T* new_record() {
    auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (r == nullptr) {
        OutOfMemory();
    }
    return r;
}

// An array of count + 1 zeroed slots (the last stays null); null for a count below 1.
template <class T>
T** new_array(int count) {
    if (count < 1) {
        return nullptr;
    }
    // The count is widened before 1 is added, so the largest int cannot overflow. The extra zeroed
    // slot is the end mark free_array looks for: a count of 3 gives 4 slots.
    auto** a = static_cast<T**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(T*)));
    if (a == nullptr) {
        OutOfMemory();
    }
    return a;
}

// Frees an array from new_array in three layers: what each record owns (through release), the
// record itself, then the array. Setting the caller's pointer to null makes a second call do
// nothing.
template <class T>
void free_array(T**& array, void (*release)(T*)) {
    if (array == nullptr) {
        return;
    }
    // The walk stops at the first null slot and knows no count, so arrays must be filled from the
    // front without gaps; a record behind a gap would not be reached.
    for (T** p = array; *p != nullptr; ++p) {
        release(*p);
        std::free(*p);
    }
    std::free(array);
    array = nullptr;
}

// Takes the pointer by reference so that the record's own field becomes null and a repeated free
// is harmless.
void free_text(char*& text) {
    std::free(text);
    text = nullptr;
}

// A range test on the enumerators: it holds only while the final states lie together between
// STATE_COMPLETED and STATE_TERMINATED.
bool final_state(int state) {
    return state >= Step::STATE_COMPLETED && state <= Step::STATE_TERMINATED;
}

// name(value) items of resource requirements, each once; memory amounts abbreviated when asked.
char* resource_text(ContextList<KzResourceReq>& reqs, bool abbreviate) {
    SimpleVector<string> items(0, 5);
    ContextList<KzResourceReq>::cursor_t cursor = nullptr;
    for (KzResourceReq* r = reqs.next(cursor); r != nullptr; r = reqs.next(cursor)) {
        const char* name = r->name().data();
        // These names are matched without regard to case; amounts under other names print as plain
        // numbers even when abbreviate is set.
        bool memory = strcasecmp(name, "ConsumableMemory") == 0 ||
                      strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
                      strcasecmp(name, "ConsumableLargePageMemory") == 0;
        // With abbreviate set, a ConsumableMemory of 1048576 gives "1 mb", while a ConsumableCpus
        // of 2 gives "2".
        string value = abbreviate && memory ? AbbreviatedByteFormat3(r->value())
                                            : kz_format("%llu", static_cast<unsigned long long>(r->value()));
        string item = r->name() + "(" + value + ")";
        // The whole item is looked up, not just the name, so one name with two different values is
        // listed twice.
        if (!items.find(item, nullptr)) {
            items.insert(item);
        }
    }
    return VectorStringToChar3(&items);
}

}  // namespace

// Null stays null, which lets callers pass on an absent text. The copy belongs to the record that
// stores it and is released by free_text.
char* kzq_copy(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* c = strdupx(text);
    if (c == nullptr) {
        OutOfMemory();
    }
    return c;
}

// Cuts a host name at its first dot: "node1.example.com" becomes "node1". A dotted IPv4 address is
// recognised first and returned whole, because the same cut would leave just its first number.
string trim_domain(const string& host) {
    struct in_addr a {};
    if (::inet_pton(AF_INET, host.data(), &a) == 1) {
        return host;
    }
    const char* dot = std::strchr(host.data(), '.');
    return dot == nullptr ? host : string(host.data(), static_cast<int>(dot - host.data()));
}

// Divides by 1024 until the value is below 1024 or the last unit is reached, then prints three
// significant digits: 1536 gives "1.5 kb" and 1048576 gives "1 mb". Amounts below 1024 skip the
// floating-point form and print exactly, as in "512 b"; negative ones print as a bare number
// without a unit.
string AbbreviatedByteFormat3(long long bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    if (bytes < 0) {
        return kz_format("%lld", bytes);
    }
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    if (u == 0) {
        return kz_format("%lld %s", bytes, units[0]);
    }
    return kz_format("%.3g %s", v, units[u]);
}

// Joins the words with single blanks and none at the end. The result is a fresh copy the caller
// must free; a null vector gives null.
char* VectorStringToChar3(const SimpleVector<string>* words) {
    if (words == nullptr) {
        return nullptr;
    }
    string text;
    for (int i = 0; i < words->size(); ++i) {
        text += (*words)[i];
        if (i + 1 < words->size()) {
            text += " ";
        }
    }
    return kzq_copy(text.data());
}

_kzq_task_cpu* Create_KZQ_TASK_CPU(const char* usage) {
    if (usage == nullptr) {
        return nullptr;
    }
    auto* c = new_record<_kzq_task_cpu>();
    c->text = kzq_copy(usage);
    return c;
}

// The step is needed just for the state name: without one, state_name stays null, and a step that
// has no status for this machine yields "IDLE". The node argument is not used.
_kzq_mach* Create_KZQ_MACH(KzMachine* machine, Step* step, Node*) {
    if (machine == nullptr) {
        return nullptr;
    }
    auto* m = new_record<_kzq_mach>();
    m->name = kzq_copy(machine->name().data());
    if (step != nullptr) {
        Status* s = step->machineStatus(*machine);
        m->state_name = kzq_copy(s != nullptr ? s->stateName() : "IDLE");
    }
    // Nodes keep no per-machine usage in the framework's model: no CPU records.
    return m;
}

KZQ_LIMITS* Create_KZQ_LIMITS(StepVars* vars) {
    if (vars == nullptr) {
        return nullptr;
    }
    auto* l = new_record<KZQ_LIMITS>();
    // The limits the job model keeps; every other one is unlimited.
    const long long none = StepVars::NO_LIMIT;
    l->cpu_hard = l->cpu_soft = l->data_hard = l->data_soft = l->core_hard = l->core_soft = none;
    l->file_hard = l->file_soft = l->rss_hard = l->rss_soft = l->stack_hard = l->stack_soft = none;
    l->as_hard = l->as_soft = l->nproc_hard = l->nproc_soft = l->memlock_hard = l->memlock_soft = none;
    l->locks_hard = l->locks_soft = l->nofile_hard = l->nofile_soft = none;
    l->step_cpu_hard = vars->jobCpuHard();
    l->step_cpu_soft = vars->jobCpuSoft();
    l->wall_clock_hard = vars->wallClockHard();
    l->wall_clock_soft = vars->wallClockSoft();
    l->ckpt_hard = static_cast<int>(vars->ckptTimeHard());
    l->ckpt_soft = static_cast<int>(vars->ckptTimeSoft());
    // A soft limit is never above its hard limit.
    auto adjust = [](auto& hard, auto& soft) {
        // A negative value counts as unset here. With a hard limit of 3600, a soft limit of 7200
        // or -1 becomes 3600; with a negative hard limit the soft one is left as it is.
        if (hard >= 0 && (soft < 0 || soft > hard)) {
            soft = hard;
        }
    };
    adjust(l->step_cpu_hard, l->step_cpu_soft);
    adjust(l->wall_clock_hard, l->wall_clock_soft);
    adjust(l->ckpt_hard, l->ckpt_soft);
    return l;
}

void* Create_KZQ_SWITCH(Step*) {
    return nullptr;
}

// The machine record made here carries a name and nothing else, and exists only when the instance
// has a machine name, so readers must expect a null machine.
_kzq_task_inst* Create_KZQ_TASK_INST(TaskInstance* instance, _kzq_task* task) {
    if (instance == nullptr) {
        return nullptr;
    }
    auto* r = new_record<_kzq_task_inst>();
    r->task_id = instance->id();
    if (!instance->machineName().empty()) {
        r->machine = new_record<_kzq_mach>();
        r->machine->name = kzq_copy(instance->machineName().data());
    }
    r->cpu_count = 1;
    r->cpus = new_array<_kzq_task_cpu>(1);
    r->cpus[0] = Create_KZQ_TASK_CPU("");
    // A pointer back to the owner, which Free_KZQ_TASK_INST leaves alone: the task record frees
    // its instances, not the other way round.
    r->task = task;
    return r;
}

// Builds the instance records along with the task, each pointing back to t. The model's Task is
// kept as a bare pointer and no reference is taken on it.
_kzq_task* Create_KZQ_TASK(Task* task, _kzq_node* node) {
    if (task == nullptr) {
        return nullptr;
    }
    auto* t = new_record<_kzq_task>();
    t->task = task;
    t->task_type = task->taskType();
    t->executable = kzq_copy(task->taskVars()->executable().data());
    t->exec_args = kzq_copy(task->taskVars()->arguments().data());
    t->resources = resource_text(task->resourceReqs(), true);
    t->instance_count = task->instances().count();
    t->instances = new_array<_kzq_task_inst>(t->instance_count);
    ContextList<TaskInstance>::cursor_t cursor = nullptr;
    for (int i = 0; i < t->instance_count; ++i) {
        // The cursor carries the position from one call to the next, so the records keep the order
        // of the model's list.
        t->instances[i] = Create_KZQ_TASK_INST(task->instances().next(cursor), t);
    }
    t->node = node;
    return t;
}

// Mirrors Create_KZQ_TASK one level up: copies the texts, then builds the task records, which
// point back to n. Amounts are written in full here, without the memory abbreviation used for
// tasks.
_kzq_node* Create_KZQ_NODE(Node* node, KZQ_STEP* step_record, Step*) {
    if (node == nullptr) {
        return nullptr;
    }
    auto* n = new_record<_kzq_node>();
    n->name = kzq_copy(node->name().data());
    n->node_min = node->minInstances();
    n->node_max = node->maxInstances();
    n->node = node;
    // A node's resources: name(value) items, each once (a text already holding an item keeps it once).
    string harvest;
    ContextList<KzResourceReq>::cursor_t cursor = nullptr;
    for (KzResourceReq* r = node->resourceReqs().next(cursor); r != nullptr;
         r = node->resourceReqs().next(cursor)) {
        string item = r->name() + "(" + kz_format("%llu", static_cast<unsigned long long>(r->value())) + ")";
        if (std::strstr(harvest.data(), item.data()) != nullptr) {
            continue;
        }
        harvest = harvest.empty() ? item : harvest + " " + item;
    }
    n->resources = kzq_copy(harvest.data());
    n->task_count = node->tasks().count();
    n->tasks = new_array<_kzq_task>(n->task_count);
    ContextList<Task>::cursor_t tc = nullptr;
    for (int i = 0; i < n->task_count; ++i) {
        n->tasks[i] = Create_KZQ_TASK(node->tasks().next(tc), n);
    }
    n->step = step_record;
    return n;
}

// Neither argument may be null, since both are used at once. The job record must already have its
// job_number and job set, because they are read here.
KZQ_STEP* Create_KZQ_STEP(Step* step, KZQ_JOB* job) {
    auto* s = new_record<KZQ_STEP>();
    s->step = step;
    // The record keeps a raw Step pointer, so it takes a reference that Free_KZQ_STEP later
    // releases.
    step->get_ref(kStepLabel);
    s->job = job;
    s->job_number = job->job_number;
    s->step_number = step->number();
    // The step's own job is preferred; the job record's one serves a step that is not linked to a
    // job.
    Job* fjob = step->job() != nullptr ? step->job() : job->job;
    string id = fjob != nullptr ? fjob->id() : string();
    // The cut is at the last dot, to drop the job number and keep a host name that has dots
    // itself: "a.b.7" gives "a.b". An id without a dot is copied whole.
    const char* dot = std::strrchr(id.data(), '.');
    s->id_host =
        kzq_copy(dot != nullptr ? string(id.data(), static_cast<int>(dot - id.data())).data() : id.data());
    s->step_name = kzq_copy(step->name().data());
    s->step_type = step->jobType();
    s->dispatch_time = step->dispatchTime();
    s->completion_code = step->completionCode();
    s->state = step->state();
    // The time of the last state change is the completion time only once the step has ended;
    // before that, completion_date stays 0.
    if (final_state(s->state)) {
        s->completion_date = step->stateChangeTime();
    }
    s->machine_count = step->machineStatusList().count();
    s->machines = new_array<_kzq_mach>(s->machine_count);
    Step::MachineStatusList::cursor_t mc = nullptr;
    KzMachine* m = step->getFirstMachine(mc);
    for (int i = 0; i < s->machine_count; ++i) {
        // No step is passed, so these machine records have a name but no state name.
        s->machines[i] = Create_KZQ_MACH(m, nullptr, nullptr);
        // After a null machine the list is not asked again, so the rest of the array stays null
        // and free_array still finds its end.
        m = m != nullptr ? step->getNextMachine(mc) : nullptr;
    }
    s->bulk_transfer = (step->flags() & 0x1000) != 0 ? 1 : 0;
    s->preemptable = step->preemptable();
    s->rset = kzq_copy("RSET_NONE");
    StepVars* vars = step->stepVars();
    // Without step variables the fields below keep their zeroed values, and the flag code further
    // down then works on those zeros.
    if (vars != nullptr) {
        s->mpich = vars->flagIsSet(StepVars::MPICH) ? 1 : 0;
        s->dependency = kzq_copy(vars->dependency().data());
        s->account = kzq_copy(vars->account().data());
        s->blocking = kzq_copy("UNSPECIFIED");
        s->limits = Create_KZQ_LIMITS(vars);
        s->checkpoint = vars->checkpoint();
        s->class_name = kzq_copy(vars->className().data());
        s->err = kzq_copy(vars->error().data());
        s->iwd = kzq_copy(vars->initialDir().data());
        s->in = kzq_copy(vars->input().data());
        s->out = kzq_copy(vars->output().data());
        s->notification = vars->notification();
        s->node_usage = vars->nodeUsage();
        s->notify_user = kzq_copy(vars->notifyUser().data());
        s->restart = vars->flagIsSet(StepVars::RESTARTABLE) ? 1 : 0;
        s->restart_same_nodes = vars->flagIsSet(0x4) ? 1 : 0;
        s->restart_from_ckpt = vars->flagIsSet(StepVars::RESTART_FROM_CKPT) ? 1 : 0;
        string dir = vars->ckptDir();
        // Drops one trailing slash, so "/ckpt/" becomes "/ckpt". The length test keeps the root
        // directory "/" from turning into an empty text.
        if (dir.length() > 1 && dir[dir.length() - 1] == '/') {
            dir = string(dir.data(), dir.length() - 1);
        }
        s->ckpt_dir = kzq_copy(dir.data());
        s->ckpt_file = kzq_copy(vars->ckptFile().data());
        s->coschedule = vars->flagIsSet(StepVars::COSCHEDULE) ? 1 : 0;
    }
    s->switch_table = Create_KZQ_SWITCH(step);
    s->node_count = step->nodes().count();
    s->nodes = new_array<_kzq_node>(s->node_count);
    ContextList<Node>::cursor_t nc = nullptr;
    for (int i = 0; i < s->node_count; ++i) {
        s->nodes[i] = Create_KZQ_NODE(step->nodes().next(nc), s, step);
    }
    // The flag word is gathered in f from the step's own flags and from fields filled above, so
    // this part must come after them.
    int f = 0;
    if (step->flags() & 0x10) {
        f |= KZQ_USER_HOLD;
    }
    // Bit 0x2 counts as a system hold and, in the next test, as a move hold too, so such a step
    // gets both flags.
    if (step->flags() & (0x2 | 0x8 | 0x8000)) {
        f |= KZQ_SYSTEM_HOLD;
    }
    if (step->flags() & 0x2) {
        f |= KZQ_MOVE_HOLD;
    }
    // Checkpoint values other than 2, 3 and 5 set no bit.
    switch (s->checkpoint) {
        case 2:
            f |= 0x80;
            break;
        case 3:
            f |= 0x100;
            break;
        case 5:
            f |= 0x200;
            break;
        default:
            break;
    }
    switch (s->step_type) {
        case 0:
            f |= 0x400;
            break;
        case 1:
            f |= 0x800;
            break;
        case 2:
            f |= 0x1000;
            break;
        default:
            break;
    }
    f |= s->job_kind == 0 ? 0x8000 : s->job_kind == 1 ? KZQ_INTERACTIVE : 0;
    static const int usage_bits[] = {0x20000, 0x40000, 0x80000, KZQ_NOT_SHARED, KZQ_SLICE_NOT_SHARED};
    // The range test guards the table index; a usage outside 0 to 4 sets no usage bit.
    if (s->node_usage >= 0 && s->node_usage <= 4) {
        f |= usage_bits[s->node_usage];
    }
    f |= s->restart ? 0x400000 : 0x200000;
    if (step->checkpointing() != 0) {
        f |= KZQ_CHECKPOINTING;
    }
    if (vars != nullptr) {
        // The two flags exclude each other in the record: when both bits are set in the variables,
        // the first one wins.
        if (vars->flagIsSet(0x800)) {
            f |= KZQ_DSTG_FIRST;
        } else if (vars->flagIsSet(0x1000)) {
            f |= KZQ_DSTG_SECOND;
        }
    }
    s->flags = f;
    s->smt_required = vars != nullptr ? vars->smtRequest() : 0;
    // Made with new because the calloc'd record runs no constructors; Free_KZQ_STEP must therefore
    // use delete for it and not free.
    s->preempt_source = new string();
    s->polyfold_job_id = -1;
    return s;
}

// Builds the whole tree top down. The caller owns the result and releases it in two moves:
// Free_KZQ_JOB for the contents, then std::free for the record itself.
KZQ_JOB* Create_KZQ_JOB(Job* job) {
    auto* j = new_record<KZQ_JOB>();
    j->job = job;
    job->get_ref(kJobLabel);
    j->version = 10;
    // Has to be set before the steps are built, since Create_KZQ_STEP copies it.
    j->job_number = job->number();
    j->job_name = kzq_copy(job->name().data());
    j->schedd_host = kzq_copy(job->scheddHost().data());
    j->submit_host = kzq_copy(job->submitHost().data());
    j->queue_date = job->submitTime();
    // A job without a credential leaves owner and unix_group null.
    if (Credential* c = job->credential()) {
        j->owner = kzq_copy(c->userName().data());
        j->unix_group = kzq_copy(c->groupName().data());
    }
    j->step_count = job->stepCount();
    j->steps = new_array<KZQ_STEP>(j->step_count);
    JobStep::cursor_t cursor = nullptr;
    Step* s = job->getFirstStep(cursor);
    // Stops at whichever ends first, the count or the list; if the list is shorter, the remaining
    // slots stay null and still end the array properly.
    for (int i = 0; i < j->step_count && s != nullptr; ++i) {
        j->steps[i] = Create_KZQ_STEP(s, j);
        s = job->getNextStep(cursor);
    }
    j->scheduler_id = kzq_copy(job->schedulerId().data());
    return j;
}

void Free_KZQ_TASK_CPU(_kzq_task_cpu* cpu) {
    if (cpu != nullptr) {
        free_text(cpu->text);
    }
}

void Free_KZQ_MACH(_kzq_mach* machine) {
    if (machine == nullptr) {
        return;
    }
    free_text(machine->name);
    free_text(machine->state_name);
    free_array(machine->cpus, Free_KZQ_TASK_CPU);
}

void Free_KZQ_ADAPTER_REQ(_kzq_adapter_req* req) {
    if (req != nullptr) {
        free_text(req->name);
        free_text(req->text);
    }
}

void Free_KZQ_TASK_INST(_kzq_task_inst* instance) {
    if (instance == nullptr) {
        return;
    }
    free_text(instance->state_name);
    // This machine is a single record and not part of an array, so its contents and the record are
    // freed here by hand.
    if (instance->machine != nullptr) {
        Free_KZQ_MACH(instance->machine);
        std::free(instance->machine);
        instance->machine = nullptr;
    }
    free_array(instance->cpus, Free_KZQ_TASK_CPU);
}

void Free_KZQ_TASK(_kzq_task* task) {
    if (task == nullptr) {
        return;
    }
    free_text(task->executable);
    free_text(task->exec_args);
    free_text(task->resources);
    free_array(task->instances, Free_KZQ_TASK_INST);
}

void Free_KZQ_NODE(_kzq_node* node) {
    if (node == nullptr) {
        return;
    }
    free_text(node->name);
    free_text(node->requirements);
    free_text(node->preferences);
    free_text(node->resources);
    free_array(node->machines, Free_KZQ_MACH);
    free_array(node->tasks, Free_KZQ_TASK);
}

// Counterpart of Create_KZQ_SWITCH, which returns null and so leaves nothing to release.
void Free_KZQ_SWITCH(void*) {}

void Free_KZQ_STEP(KZQ_STEP* step) {
    if (step == nullptr) {
        return;
    }
    // The list holds the addresses of the fields, so free_text sets the record's own pointers to
    // null. A new text field of the step record must be added here too, or its copy leaks.
    for (char** t : {&step->id_host,
                     &step->step_name,
                     &step->dependency,
                     &step->data_stg_dependency,
                     &step->task_geometry,
                     &step->account,
                     &step->blocking,
                     &step->class_name,
                     &step->comment,
                     &step->err,
                     &step->iwd,
                     &step->shell,
                     &step->group,
                     &step->in,
                     &step->out,
                     &step->notify_user,
                     &step->ckpt_dir,
                     &step->ckpt_file,
                     &step->ckpt_execute_dir,
                     &step->rset,
                     &step->mcm_affinity,
                     &step->task_affinity,
                     &step->vip,
                     &step->cluster_option}) {
        free_text(*t);
    }
    free_array(step->machines, Free_KZQ_MACH);
    free_array(step->adapter_reqs, Free_KZQ_ADAPTER_REQ);
    free_array(step->nodes, Free_KZQ_NODE);
    // Create_KZQ_LIMITS puts just numbers into this record, so a plain free is enough.
    std::free(step->limits);
    step->limits = nullptr;
    delete step->preempt_source;
    step->preempt_source = nullptr;
    if (step->step != nullptr) {
        step->step->rel_ref("void Free_KZQ_STEP(KZQ_STEP*)");
        step->step = nullptr;
    }
}

// Releases what the record owns but not the record itself, as the other Free functions do.
void Free_KZQ_JOB(KZQ_JOB* job) {
    if (job == nullptr) {
        return;
    }
    for (char** t : {&job->job_name, &job->schedd_host, &job->submit_host, &job->owner, &job->unix_group,
                     &job->scheduler_id}) {
        free_text(*t);
    }
    // The steps go first, so their references on the model's steps are given back while this
    // record still holds its reference on the job.
    free_array(job->steps, Free_KZQ_STEP);
    if (job->job != nullptr) {
        job->job->rel_ref("void Free_KZQ_JOB(KZQ_JOB*)");
        job->job = nullptr;
    }
}

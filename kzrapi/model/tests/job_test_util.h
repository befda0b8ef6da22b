// Helpers of the job model's tests: objects with every field set, a text dump of every field (to compare a
// received object with the one sent), round trips through memory streams and a fixture that installs the
// makers.
#pragma once

#include "kzrapi/stream/NetRecordStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"

namespace job_test {

using Bytes = std::vector<unsigned char>;

// Dumps: one line per field, nested objects indented by their path.
inline void dump(std::ostream& o, const Rusage& r) {
    // Reads the counters as one run of 18 long longs starting at ru_utime_sec, the same walk
    // usage_numbered makes to fill them. If rusage64 gains or loses a counter, the 18 has to
    // change in both places, or the dump and the test data stop covering the same fields.
    const long long* v = &r.usage.ru_utime_sec;
    for (int i = 0; i < 18; ++i) {
        o << v[i] << ' ';
    }
    o << '\n';
}

inline void dump(std::ostream& o, const EventUsage& e) {
    o << "event " << e.event << ' ' << e.name.data() << ' ' << e.time << '\n';
    dump(o, e.starterUsage);
    dump(o, e.jobUsage);
}

// The two totals come first, starter before job, then the events in vector order. The number of
// events is not written, so a lost event shows as missing lines.
inline void dump(std::ostream& o, DispatchUsage& d) {
    o << "dispatch usage\n";
    dump(o, d.starterUsage());
    dump(o, d.jobUsage());
    for (int i = 0; i < d.events().size(); ++i) {
        dump(o, *d.events()[i]);
    }
}

inline void dump(std::ostream& o, const MachineUsage& m) {
    o << "machine usage " << m.machineName().data() << ' ' << m.dispatchUsages().size() << '\n';
    for (int i = 0; i < m.dispatchUsages().size(); ++i) {
        dump(o, *m.dispatchUsages()[i]);
    }
}

// Brackets and a space after each number keep different vectors apart: 1 and 2 give "[1 2 ]", 12
// gives "[12 ]", and an empty vector gives "[]".
inline void dump(std::ostream& o, const Vector<int>& v) {
    o << '[';
    for (int i = 0; i < v.size(); ++i) {
        o << v[i] << ' ';
    }
    o << "]\n";
}

inline void dump(std::ostream& o, const Credential& c) {
    o << "credential " << c.uid() << ' ' << c.gid() << ' ' << c.userName().data() << ' '
      << c.groupName().data() << ' ' << c.homeDir().data() << ' ' << c.securityIdentity().data() << ' '
      << c.exportedKind().data() << ' ' << c.exportedFile().data() << ' ';
    // The groups finish the credential's line, because the vector's dump supplies the newline.
    dump(o, c.groups());
}

inline void dump(std::ostream& o, const KzResourceReq& r) {
    o << "req " << r.name().data() << ' ' << r.value() << ' ' << r.mplCount() << ' ' << r.mplId() << '\n';
}

// Environment, notify user and dependency have to stay in this dump: the test with an older peer
// clears exactly these three in the sent step and then expects equal text. An empty environment
// leaves the bare word "env" at the end of the line.
inline void dump(std::ostream& o, const StepVars& v) {
    o << "vars " << v.flags() << ' ' << v.className().data() << ' ' << v.account().data() << ' '
      << v.initialDir().data() << ' ' << v.ckptDir().data() << ' ' << v.ckptFile().data() << ' '
      << v.input().data() << ' ' << v.output().data() << ' ' << v.error().data() << ' ' << v.checkpoint()
      << ' ' << v.holdKind() << ' ' << v.userPriority() << ' ' << v.notification() << ' ' << v.wallClockHard()
      << ' ' << v.wallClockSoft() << ' ' << v.jobCpuHard() << ' ' << v.jobCpuSoft() << ' ' << v.ckptTimeHard()
      << ' ' << v.ckptTimeSoft() << ' ' << v.notifyUser().data() << ' ' << v.dependency().data() << " env";
    for (int i = 0; i < v.environment().size(); ++i) {
        o << ' ' << v.environment()[i].data();
    }
    o << '\n';
}

inline void dump(std::ostream& o, const TaskVars& v) {
    o << "task vars " << v.executable().data() << ' ' << v.arguments().data() << ' '
      << v.taskExecutable().data() << ' ' << v.taskArguments().data() << ' ' << v.executableDir().data()
      << ' ' << v.executableName().data() << ' ' << v.taskExecutableDir().data() << ' '
      << v.taskExecutableName().data() << ' ' << v.executableSize() << ' ' << v.executableNumber() << '\n';
}

inline void dump(std::ostream& o, const TaskInstance& t) {
    o << "instance " << t.id() << ' ' << t.machineName().data() << ' ' << t.virtualAddress().data() << '\n';
}

// Declared ahead of dump_list, which calls dump on its elements. Ordinary lookup in a template
// sees only overloads declared before it, and argument-dependent lookup does not search job_test
// for a type that belongs to another namespace.
inline void dump(std::ostream& o, Task& t);
inline void dump(std::ostream& o, Node& n);

template <class T>
void dump_list(std::ostream& o, const ContextList<T>& list) {
    o << "list " << list.count() << '\n';
    // A null cursor starts the walk at the first element, and next moves it on until it returns
    // null. The count written above comes from the list itself, so a count that disagrees with its
    // links shows in the text.
    UiLink<T>* cursor = nullptr;
    for (T* e = list.next(cursor); e != nullptr; e = list.next(cursor)) {
        dump(o, *e);
    }
}

inline void dump(std::ostream& o, Task& t) {
    o << "task " << t.index() << ' ' << t.name().data() << ' ' << t.taskType() << ' '
      << t.instancesPerMachine() << ' ' << t.numTasks() << ' ';
    dump(o, t.taskIds());
    // Dereferenced without a check: a Task has its variables from construction on, which full_task
    // relies on as well.
    dump(o, *t.taskVars());
    dump_list(o, t.resourceReqs());
    dump_list(o, t.instances());
}

inline void dump(std::ostream& o, Node& n) {
    o << "node " << n.index() << ' ' << n.name().data() << ' ' << n.minInstances() << ' ' << n.maxInstances()
      << '\n';
    dump_list(o, n.resourceReqs());
    dump_list(o, n.tasks());
}

// Messages enter the dump by number only, so two statuses whose messages differ just in wording
// give the same text.
inline void dump(std::ostream& o, Status& s) {
    o << "status " << s.state() << ' ' << s.exitStatus() << ' ' << s.messages().size() << '\n';
}

// Writes values and names but no addresses and no link to the owning job. A sent and a received
// step are different objects, so anything tied to their place in memory would make equal steps
// look different.
inline void dump(std::ostream& o, Step& s) {
    string messages;
    s.getMessages(messages);
    o << "step " << s.name().data() << ' ' << s.number() << ' ' << s.id().data() << ' ' << s.jobKey() << ' '
      << s.jobType() << ' ' << s.flags() << ' ' << s.previousState() << ' ' << s.state() << ' '
      << s.stateCopy() << ' ' << s.stateChangeTime() << ' ' << s.flagValue(0) << ' ' << s.flagValue(1) << ' '
      << s.flagValue(2) << ' ' << s.dispatchCount() << ' ' << s.dispatchTime() << ' ' << s.dispatchStart()
      << ' ' << s.numberOfNetworks() << ' ' << s.preemptTimeStamp() << ' ' << s.preemptedTime() << ' '
      << s.machineCount() << ' ' << s.historyRecorded() << ' ' << s.reservationRequest().data() << ' '
      << s.reservationBound() << ' ' << messages.data() << ' ' << s.completionCode() << ' ' << s.priority()
      << ' ' << s.checkpointing() << ' ' << s.ckptApiPort() << ' ' << s.preemptingStepId().data() << ' '
      << s.adapterPreemptable() << ' ' << s.preemptable() << ' ' << s.nodeLevel() << '\n';
    // A step without variables adds no line, so variables lost on the way show as a missing "vars"
    // line rather than as a crash.
    if (s.stepVars() != nullptr) {
        dump(o, *s.stepVars());
    }
    Step::MachineStatusList::cursor_t cursor = nullptr;
    // Each association pairs a machine (object) with that machine's status for this step
    // (attribute). The machine is written by name only, since it belongs to the process's table
    // and not to the step.
    for (auto* a = s.machineStatusList().next(cursor); a != nullptr; a = s.machineStatusList().next(cursor)) {
        o << "machine " << a->object->name().data() << '\n';
        dump(o, *a->attribute);
    }
    dump_list(o, s.nodes());
    for (int i = 0; i < s.machineUsages().size(); ++i) {
        dump(o, *s.machineUsages()[i]);
    }
}

inline void dump(std::ostream& o, StepList& l) {
    o << "step list " << l.name().data() << ' ' << l.number() << ' ' << l.size() << '\n';
    JobStep::cursor_t cursor = nullptr;
    for (JobStep* s = l.getFirstJobStep(cursor); s != nullptr; s = l.getNextJobStep(cursor)) {
        // The list hands out JobStep pointers, and a step list may itself hold step lists.
        // Elements that are not a Step are passed over here.
        if (auto* step = dynamic_cast<Step*>(s)) {
            dump(o, *step);
        }
    }
}

inline void dump(std::ostream& o, Job& j) {
    o << "job " << j.id().data() << ' ' << j.fullId().data() << ' ' << j.number() << ' '
      << j.scheddHost().data() << ' ' << j.submitHost().data() << ' ' << j.name().data() << ' ' << j.apiFlag()
      << ' ' << j.apiPort() << ' ' << j.executableCount() << ' ' << j.schedulerId().data() << ' '
      << j.submitTime() << ' ' << j.completionTime() << '\n';
    // The arrow runs from local to remote for input files and from remote to local for output
    // files. With full_job the lines read "/home/user501/in.dat -> /scratch/in.dat" and
    // "/scratch/out.dat -> /home/user501/out.dat".
    for (const ClusterFile& f : j.clusterInputFiles()) {
        o << "cluster input " << f.local.data() << " -> " << f.remote.data() << '\n';
    }
    for (const ClusterFile& f : j.clusterOutputFiles()) {
        o << "cluster output " << f.remote.data() << " -> " << f.local.data() << '\n';
    }
    // Both credentials are written under the same word, owner first. In full_job their uids, 501
    // and 502, tell them apart, so an exchange of the two changes the text.
    if (j.credential() != nullptr) {
        dump(o, *j.credential());
    }
    if (j.submittingCredential() != nullptr) {
        dump(o, *j.submittingCredential());
    }
    if (const ClusterInfo* c = j.clusterInfo()) {
        // Every vector gets its own label and line, even when empty, so a name that lands in the
        // wrong path or list changes the text.
        auto names = [&o](const char* what, const Vector<string>& v) {
            o << what;
            for (int i = 0; i < v.size(); ++i) {
                o << ' ' << v[i].data();
            }
            o << '\n';
        };
        o << "cluster info " << c->name.data() << ' ' << c->submittingCluster.data() << ' '
          << c->sendingCluster.data() << ' ' << c->destinationCluster.data() << ' '
          << c->leavingCluster.data() << ' ' << c->requestingHost.data() << ' ' << c->sendingSchedd.data()
          << ' ' << c->homeScheddHost.data() << ' ' << c->submittingUser.data() << ' ' << c->metricRequest
          << ' ' << c->moveFlag << ' ' << c->returnPort << '\n';
        names("targets", c->targetClusters);
        names("outbound", c->outboundPath);
        names("inbound", c->inboundPath);
        names("hosts", c->hostList);
    }
    o << "steps " << j.steps().name().data() << ' ' << j.stepCount() << '\n';
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = j.getFirstStep(cursor); s != nullptr; s = j.getNextStep(cursor)) {
        dump(o, *s);
    }
}

template <class T>
std::string text_of(T& object) {
    // Picks the overload by the static type T. The parameter is not const because several
    // overloads, such as those for Job, Step and Task, take a plain reference; a temporary
    // therefore cannot be passed.
    std::ostringstream o;
    dump(o, object);
    return o.str();
}

// Objects with every field set to a value other than its default.
inline rusage64 usage_numbered(long long base) {
    rusage64 r{};
    long long* v = &r.ru_utime_sec;
    // Consecutive values make exchanged counters visible: base 40 fills the run with 40 to 57.
    for (int i = 0; i < 18; ++i) {
        v[i] = base + i;
    }
    // Set after the loop so that these values stand whatever the loop wrote: base 40 gives 1040
    // and 2040.
    r.ru_utime_usec = 1000 + base;
    r.ru_stime_usec = 2000 + base;
    return r;
}

// The caller owns the result: it either wraps it in a unique_ptr or hands it to a MachineUsage.
// The job usage starts 100 above the starter usage, so base 3 numbers them from 3 and from 103,
// and a mix-up of the two cannot go unnoticed.
inline DispatchUsage* full_dispatch_usage(long long base) {
    auto* d = new DispatchUsage();
    Rusage starter(usage_numbered(base));
    Rusage job(usage_numbered(base + 100));
    d->update_event(1, "started", 1700000000 + base);
    d->update_usage(2, "checkpointed", &starter, &job);
    return d;
}

inline void fill(Credential& c, int uid) {
    c.uid(uid);
    c.gid(uid + 1);
    c.userName(("user" + std::to_string(uid)).c_str());
    c.groupName("staff");
    c.homeDir("/home/user");
    // The negative group checks that the sign survives the wire.
    Vector<int> groups;
    groups.insert(10);
    groups.insert(-20);
    c.groups(groups);
    // The token copies its user from the credential, so userName has to be set before this point.
    // For uid 501 both are "user501".
    SecContextToken token;
    token.uid = uid;
    token.user = c.userName();
    token.host = "login.example";
    c.getZkAuthIdentity(&token);
    c.exportedKind("KRB5CCACHE");
    c.exportedFile("/var/spool/kelda/job000012.cred");
}

inline void fill(StepVars& v) {
    v.flags(StepVars::RESTARTABLE | StepVars::SCALE_ACROSS);
    v.className("long");
    v.account("acct");
    v.initialDir("/home/user/run");
    v.ckptDir("ckpt");
    v.ckptFile("job.ckpt");
    v.input("/dev/null");
    v.output("out.%s");
    v.error("err.%s");
    v.checkpoint(1);
    v.holdKind(1);
    v.userPriority(70);
    v.notification(1);
    // The two numbers of each pair of limits differ, so an exchange of them shows in the dump.
    v.wallClockLimits(7200, 3600);
    v.jobCpuLimits(600, 300);
    v.ckptTimeLimits(120, 60);
    Vector<string> environment;
    environment.insert("PATH=/usr/bin");
    environment.insert("OMP_NUM_THREADS=4");
    v.environment(environment);
    v.notifyUser("bob@login.example");
    v.dependency("prepare == 0 && (check != 1 || 2 <= 3)");
}

inline void fill(TaskVars& v) {
    v.executable("/usr/bin/sim");
    v.arguments("-n 4");
    v.taskExecutable("worker");
    v.taskArguments("--fast");
    // Needs more than 32 bits: 0x123456789 is 4886718345, and a cut to 32 bits would leave
    // 0x23456789.
    v.executableSize(0x123456789LL);
    v.executableNumber(3);
}

inline Task* full_task(int index, int type) {
    auto* t = new Task();
    t->index(index);
    t->name(("task" + std::to_string(index)).c_str());
    t->taskType(type);
    t->instancesPerMachine(2);
    t->numTasks(4);
    // The ids 7 and 8 match the two task instances added below.
    t->taskIds().insert(7);
    t->taskIds().insert(8);
    fill(*t->taskVars());
    t->addResourceReq("ConsumableCpus", 2);
    // 2 to the power 33, again beyond 32 bits. The LL matters, because shifting a 32-bit int by 33
    // is undefined.
    t->addResourceReq("ConsumableMemory", 1LL << 33);
    // This instance keeps its default virtual address while the second one sets it, so both cases
    // travel in every task.
    t->addTaskInstance(new TaskInstance(7, "m1.example"));
    auto* second = new TaskInstance(8, "m2.example");
    second->virtualAddress("10.0.0.8");
    t->addTaskInstance(second);
    return t;
}

inline Node* full_node(int index) {
    auto* n = new Node();
    n->index(index);
    n->name(("node" + std::to_string(index)).c_str());
    n->instances(2, 3);
    // insert_last demands a cursor; its value is not used afterwards.
    UiLink<KzResourceReq>* cursor = nullptr;
    n->resourceReqs().insert_last(new KzResourceReq("ConsumableDisk", 500, 1), cursor);
    n->addTask(full_task(0, Task::MASTER_TASK));
    n->addTask(full_task(1, Task::PLAIN_TASK));
    return n;
}

// A step with every field set, one machine of the process table in its machine status list (with a Status
// holding a dispatch usage), two nodes and two machine usages.
inline Step* full_step(int number, const char* machine = "m1.example") {
    auto* s = new Step();
    s->name(std::to_string(number).c_str());
    s->number(number);
    s->id(("sched.example.12." + std::to_string(number)).c_str());
    s->jobKey(44);
    s->jobType(Step::PARALLEL_JOB);
    s->restoreState(Step::STATE_RUNNING, Step::STATE_STARTING, 1700000123);
    // The last value is 2 to the power 32, which would read as 0 if any part of the route kept
    // only 32 bits.
    s->setFlags(Step::USER_HOLD | Step::NO_ALLOCATE, 11, 12, 0x100000000LL);
    s->dispatchCount(2);
    s->dispatchTime(1700000100);
    s->dispatchStart(1700000101);
    s->numberOfNetworks(1);
    s->preemptTimeStamp(1700000200);
    s->preemptedTime(30);
    s->machineCount(1);
    s->historyRecorded(1);
    s->reservationRequest("MAKERES");
    s->reservationBound(1);
    s->messages("first line\n");
    s->completionCode(256);
    s->priority(90);
    s->checkpointing(1);
    s->ckptApiPort(9700);
    s->preemptingStepId("other.3.0");
    s->adapterPreemptable(1);
    s->preemptable(1);
    s->nodeLevel(210);
    fill(*s->stepVars());
    // With a null machine the status list stays empty, while nodes and machine usages are added
    // all the same. full_job builds its second step this way, so one job covers both cases.
    if (machine != nullptr) {
        Machine* m = Machine::find_machine(machine, 1);
        // The association needs a KzMachine and the cast is not checked, so the machine makers
        // must be installed before this runs, as JobModelTest::SetUp does.
        auto* km = dynamic_cast<KzMachine*>(m);
        auto* a = new Step::MachineStatusList::AttributedAssociation(*km);
        a->attribute->state(Status::STATE_RUNNING);
        a->attribute->exitStatus(3);
        a->attribute->setMessage("running", 1);
        Step::MachineStatusList::cursor_t cursor = nullptr;
        s->machineStatusList().insert_last(a, cursor);
        // Gives back the reference find_machine took, once the association is in the list. Without
        // this each full step would leave one more reference on the machine, and the truncation
        // test compares such counts.
        m->rel_ref("test");
    }
    s->addNode(full_node(0));
    s->addNode(full_node(1));
    MachineUsage* mu = s->getMachineUsage("m1.example");
    DispatchUsage* d = full_dispatch_usage(5);
    mu->addDispatchUsage(d);  // the machine usage keeps the only reference
    // Called for its effect: asking for an unknown name adds a machine usage to the step. This one
    // has no dispatch usages and dumps as "machine usage m2.example 0".
    s->getMachineUsage("m2.example");
    return s;
}

// The caller owns the job, and the job owns what is added to it here.
inline Job* full_job() {
    auto* j = new Job();
    j->id("sched.example.12");
    j->fullId("sched.example.12@sched.example");
    j->number(12);
    j->scheddHost("sched.example");
    j->submitHost("login.example");
    j->name("simulation");
    j->apiFlag(1);
    j->apiPort(9650);
    j->executableCount(2);
    j->schedulerId("external");
    j->submitTime(1700000000);
    j->completionTime(1700009999);
    auto* owner = new Credential();
    fill(*owner, 501);
    // The job takes the only reference on the new credential and frees it when it is replaced or
    // the job ends, so nothing here may delete it.
    j->credential(*owner);
    auto* submitter = new Credential();
    fill(*submitter, 502);
    j->submittingCredential(*submitter);
    j->addStep(full_step(0));
    j->addStep(full_step(1, nullptr));
    j->clusterInputFiles({ClusterFile{"/home/user501/in.dat", "/scratch/in.dat"},
                          ClusterFile{"/home/user501/same", "/home/user501/same"}});
    j->clusterOutputFiles({ClusterFile{"/home/user501/out.dat", "/scratch/out.dat"}});
    auto* info = new ClusterInfo();
    info->name = "east";
    info->submittingCluster = "west";
    info->sendingCluster = "west";
    info->destinationCluster = "east";
    info->leavingCluster = "north";
    info->requestingHost = "login.example";
    info->sendingSchedd = "out.west.example";
    info->homeScheddHost = "sched.west.example";
    info->submittingUser = "user501";
    info->metricRequest = 1;
    info->moveFlag = 1;
    info->returnPort = 40123;
    info->targetClusters.insert("east");
    info->targetClusters.insert("south");
    info->outboundPath.insert("out.west.example");
    info->inboundPath.insert("in.east.example");
    info->hostList.insert("login.example");
    j->clusterInfo(info);
    return j;
}

// The payload (record marks removed) of what fn writes on a fresh stream.
template <class Fn>
Bytes payload_of(Fn fn, unsigned int command = 0) {
    MemoryStream s;
    // Set before fn runs, so that fn writes under this command.
    s.set_command(command);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns Bytes.
    EXPECT_TRUE(fn(s));
    // Closes the record; only then are the bytes complete enough for payload to strip the marks.
    EXPECT_TRUE(s.endofrecord(1));
    return MemoryStream::payload(s.bytes());
}

// A decoding stream over one record holding the first cut bytes of a payload.
inline void load(MemoryStream& s, const Bytes& payload, size_t cut) {
    // route_bytes serves both directions and takes a writable pointer. The stream is still writing
    // here, so the payload is only read, which is why the const_cast does no harm. The cut must
    // not exceed the payload's size; 0 gives an empty record.
    s.route_bytes(const_cast<unsigned char*>(payload.data()), static_cast<unsigned>(cut));
    s.endofrecord(1);
    // Turns the stream from writing to reading, at the start of the record.
    s.rewind();
}

// Writes the object in the tagged form (its type first) or the fast form.
template <class T>
Bytes encode(T& object, bool fast) {
    // The fast form carries no leading type, so its reader has to know T beforehand.
    return payload_of([&](KzStream& s) { return fast ? object.routeFastPath(s) : object.route(s); });
}

// Reads an object of type T from the first cut bytes of a payload: the tagged form through the factory,
// the fast form into a new T. Null when the read fails.
template <class T>
std::unique_ptr<T> decode(const Bytes& payload, bool fast, size_t cut) {
    MemoryStream s;
    load(s, payload, cut);
    if (fast) {
        auto made = std::make_unique<T>();
        // On failure the half-filled object is destroyed with its unique_ptr. The explicit move is
        // needed because the conditional expression is not a plain return of a local.
        return made->routeFastPath(s) ? std::move(made) : nullptr;
    }
    // Null asks route_decode to build the object from the type on the wire; a non-null target
    // would be updated in place instead.
    Element* made = nullptr;
    if (!Element::route_decode(s, made)) {
        return nullptr;
    }
    T* typed = dynamic_cast<T*>(made);
    // The type on the wire decides the class, so a corrupt body may yield a valid object that is
    // not a T. It is deleted here and the caller gets null, the same as for a failed read.
    if (typed == nullptr) {
        delete made;
    }
    return std::unique_ptr<T>(typed);
}

template <class T>
std::unique_ptr<T> decode(const Bytes& payload, bool fast) {
    return decode<T>(payload, fast, payload.size());
}

// Installs the makers of the model and empties the machine table after each test.
class JobModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before every test, but the thread stays adopted from the first one on, hence
        // the check.
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
        register_machine_allocators();
        register_status_allocators();
        register_job_allocators();
    }
    // Runs after the test body has returned, so jobs and steps held in its locals are already gone
    // when the table is emptied. Machines and their counts thus do not carry over into the next
    // test.
    void TearDown() override { Machine::clear_table(); }
};

}  // namespace job_test

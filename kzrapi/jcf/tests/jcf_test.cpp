// The job command file parser: the job a good file gives (values, defaults, inheritance, path resolution,
// the model's allocator hooks) and the fault a bad file gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Task.h"

namespace {

// The parser hands its job over without a reference on it, so a plain delete ends it and no
// release call is needed. Step, Task and Node pointers read out of the job are borrowed and must
// not be used once the JobPtr is gone.
struct JobDeleter {
    void operator()(Job* j) const { delete j; }
};
using JobPtr = std::unique_ptr<Job, JobDeleter>;

// The submitter that the expected values in the tests are worked out from: cwd "/home/alice/sim"
// is the default initial directory, home stands in for "~", and the name is the default notify
// user. HOME is left out of the environment, since a test below names $HOME and expects no entry
// for it; adding it here would break that test.
JcfUser alice() {
    JcfUser u;
    u.name = "alice";
    u.uid = 1001;
    u.gid = 100;
    u.group = "staff";
    u.home = "/home/alice";
    u.cwd = "/home/alice/sim";
    u.environment.insert("PATH=/usr/bin:/bin");
    u.environment.insert("LANG=C");
    return u;
}

// Runs the parser and checks on the way that its return code and its job pointer tell the same
// story, so the tests need only look at the JobPtr: null means a fault. The submitter defaults to
// a fresh alice() for each call, so a test that changes its own copy does not affect another.
JobPtr parse(const std::string& text, JcfError* error = nullptr, const std::string& file = "run.cmd",
             const JcfUser& user = alice()) {
    // The pointer starts as a non-null value that is no real job. If the parser answered -1
    // without setting the pointer to null, this value would still be there and the comparison
    // below would fail; starting from null would let that pass unnoticed.
    Job* job = reinterpret_cast<Job*>(0x1);
    JcfError e;
    // The text goes in with its length, so a NUL character inside it reaches the parser. Built
    // from a plain C string, it would end at the NUL, and the row that expects the NUL fault would
    // see a shorter file instead.
    int rc = parse_job_command_file(file.c_str(), string(text.data(), static_cast<int>(text.size())), user,
                                    &job, &e);
    // The error is copied on success too, so a JcfError used for several calls in one test holds
    // what the last call left and never an older fault.
    if (error != nullptr) {
        *error = e;
    }
    // Both sides are true for a good file and both are false for a fault. Return code 0 with a
    // null job, or -1 with the pointer untouched, makes them differ.
    EXPECT_EQ(rc == 0, job != nullptr) << "a result and a job that disagree";
    // The job is taken over only when the return code is 0. After a fault the pointer may still be
    // the 0x1 from above, and handing that to the deleter would crash the test program instead of
    // failing one test.
    return JobPtr(rc == 0 ? job : nullptr);
}

// Collects the steps in the order the job gives them, which the tests take as the order of the
// "queue" directives: element 0 is the first block. The cursor belongs to the caller; getFirstStep
// sets it and getNextStep moves it on, so both calls must be given the same one.
std::vector<Step*> steps_of(Job& job) {
    std::vector<Step*> out;
    JobStep::cursor_t c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        out.push_back(s);
    }
    return out;
}

// Flattens the tasks of the step's nodes into one list. The tests lean on the order: element 0 is
// the master task, and a parallel step has the program's task at element 1.
std::vector<Task*> tasks_of(Step& step) {
    std::vector<Task*> out;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step.nodes().next(nc); n != nullptr; n = step.nodes().next(nc)) {
        // The task cursor is declared inside the node loop so that each node's list is walked from
        // its start. Kept from one node to the next, it would carry a position in another node's
        // list.
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            out.push_back(t);
        }
    }
    return out;
}

// A null cursor makes next() answer the first node, or null when the step has none. One Node
// stands for all machines of the step: "node = 2" gives a single Node with minInstances 2 and
// maxInstances 2, not two of them.
Node* node_of(Step& step) {
    UiLink<Node>* c = nullptr;
    return step.nodes().next(c);
}

// The two-step example of docs/job-command-file.md.
const char* kExample =
    "#!/bin/sh\n"
    "# Step \"prepare\" runs this script: it builds the input data.\n"
    "# Step \"run\" runs the simulation on 2 nodes with 4 tasks each, once \"prepare\" succeeded.\n"
    "#\n"
    "#KZ job_name         = simulation\n"
    "#KZ step_name        = prepare\n"
    "#KZ class            = small\n"
    "#KZ output           = prepare.out\n"
    "#KZ error            = prepare.err\n"
    "#KZ notification     = error\n"
    "#KZ wall_clock_limit = 30:00\n"
    "#KZ environment      = COPY_ALL; OMP_NUM_THREADS=1\n"
    "#KZ queue\n"
    "#\n"
    "#KZ step_name        = run\n"
    "#KZ dependency       = prepare == 0\n"
    "#KZ executable       = bin/simulate\n"
    "#KZ arguments        = --input data/input.dat \\\n"
    "#KZ                    --steps 1000\n"
    "#KZ output           = run.out\n"
    "#KZ error            = run.err\n"
    "#KZ notification     = complete\n"
    "#KZ node             = 2\n"
    "#KZ tasks_per_node   = 4\n"
    "#KZ wall_clock_limit = 2:00:00, 1:50:00\n"
    "#KZ queue\n"
    "\n"
    "make -C src data\n";

// Follows one file through to the model: job values, then the first step with mostly default
// counts, then a parallel step that inherits the class and depends on the first.
TEST(JobCommandFile, TwoStepExampleGivesTwoStepsWithTheirValues) {
    JcfError e;
    JobPtr job = parse(kExample, &e);
    // ASSERT and not EXPECT, because the lines below dereference the job. On a failure the
    // parser's own message, with its line and reason, is printed.
    ASSERT_TRUE(job) << e.text().data();
    EXPECT_STREQ(job->name().data(), "simulation");
    ASSERT_NE(job->credential(), nullptr);
    EXPECT_STREQ(job->owner().data(), "alice");
    EXPECT_EQ(job->credential()->uid(), 1001);
    EXPECT_EQ(job->credential()->gid(), 100);
    EXPECT_STREQ(job->credential()->homeDir().data(), "/home/alice");

    std::vector<Step*> steps = steps_of(*job);
    ASSERT_EQ(steps.size(), 2u);
    Step& prepare = *steps[0];
    Step& run = *steps[1];
    EXPECT_EQ(prepare.job(), job.get());

    EXPECT_STREQ(prepare.name().data(), "prepare");
    EXPECT_EQ(prepare.number(), 0);
    StepVars& pv = *prepare.stepVars();
    EXPECT_STREQ(pv.className().data(), "small");
    EXPECT_STREQ(pv.initialDir().data(), "/home/alice/sim");
    EXPECT_STREQ(pv.input().data(), "/dev/null");
    EXPECT_STREQ(pv.output().data(), "/home/alice/sim/prepare.out");
    EXPECT_STREQ(pv.error().data(), "/home/alice/sim/prepare.err");
    // The word is kept as a number: "error" gives 1 here and "complete" gives 4 in the second
    // step.
    EXPECT_EQ(pv.notification(), 1);
    // 30:00 is 30 minutes, 30 * 60 = 1800 seconds. With one value given, the soft limit takes the
    // hard limit's value.
    EXPECT_EQ(pv.wallClockHard(), 1800);
    EXPECT_EQ(pv.wallClockSoft(), 1800);
    EXPECT_EQ(pv.holdKind(), 0);
    EXPECT_FALSE(prepare.isHeld());
    // Without node or task counts the step is serial, and its master task is the one that runs the
    // program.
    EXPECT_EQ(prepare.jobType(), Step::SERIAL_JOB);
    std::vector<Task*> pt = tasks_of(prepare);
    ASSERT_EQ(pt.size(), 1u);
    EXPECT_TRUE(pt[0]->isMaster());
    // No executable was set, so the step runs the script itself. The bare file name run.cmd is
    // made absolute with the submitting directory.
    EXPECT_STREQ(pt[0]->taskVars()->executable().data(), "/home/alice/sim/run.cmd");
    EXPECT_STREQ(pt[0]->taskVars()->arguments().data(), "");

    EXPECT_STREQ(run.name().data(), "run");
    EXPECT_EQ(run.number(), 1);
    StepVars& rv = *run.stepVars();
    EXPECT_STREQ(rv.className().data(), "small");  // inherited
    EXPECT_STREQ(rv.initialDir().data(), "/home/alice/sim");
    EXPECT_STREQ(rv.output().data(), "/home/alice/sim/run.out");
    EXPECT_STREQ(rv.error().data(), "/home/alice/sim/run.err");
    EXPECT_EQ(rv.notification(), 4);
    // 2:00:00 is 7200 seconds and 1:50:00 is 3600 + 3000 = 6600; the first value is the hard
    // limit, the second the soft one.
    EXPECT_EQ(rv.wallClockHard(), 7200);
    EXPECT_EQ(rv.wallClockSoft(), 6600);
    EXPECT_EQ(run.jobType(), Step::PARALLEL_JOB);
    Node* node = node_of(run);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->minInstances(), 2);
    EXPECT_EQ(node->maxInstances(), 2);
    std::vector<Task*> rt = tasks_of(run);
    // A parallel step has two Task entries however many processes it asks for: the master, counted
    // once, and the program's task, which holds 4 instances per machine. Over 2 nodes that makes 4
    // * 2 = 8.
    ASSERT_EQ(rt.size(), 2u);
    EXPECT_TRUE(rt[0]->isMaster());
    EXPECT_EQ(rt[0]->numTasks(), 1);
    EXPECT_FALSE(rt[1]->isMaster());
    EXPECT_EQ(rt[1]->instancesPerMachine(), 4);
    EXPECT_EQ(rt[1]->numTasks(), 8);
    // Both tasks carry the same program and arguments. The arguments were written over two lines:
    // the backslash, the line end, the second "#KZ" and the blanks around them come out as one
    // blank before "--steps".
    for (Task* t : rt) {
        EXPECT_STREQ(t->taskVars()->executable().data(), "/home/alice/sim/bin/simulate");
        EXPECT_STREQ(t->taskVars()->arguments().data(), "--input data/input.dat --steps 1000");
    }

    // The dependency puts "run" in the successor list of "prepare".
    EXPECT_EQ(prepare.successors().count(), 1);
    // The list holds the step itself and not a copy, so the comparison is by address.
    UiLink<Step>* c = nullptr;
    EXPECT_EQ(prepare.successors().next(c), &run);
    EXPECT_EQ(run.successors().count(), 0);
}

// Three blocks show what is set, what is inherited and what is replaced. Within a block the order
// of directives does not matter: output stands before initialdir in the first block and is still
// resolved against it. The "#kz" line would give a class if it were read as a directive, so the
// empty class name below shows that it is not.
TEST(JobCommandFile, DefaultsInheritanceAndPathResolution) {
    JcfError e;
    // Submitted as a relative file name from /home/alice/sim; the first block sets the initial directory
    // after the paths it resolves, the second inherits the resolved paths but moves the initial directory.
    JobPtr job = parse(
        "#KZ output = out/a.log\n"
        "#KZ initialdir = runs/./one/\n"
        "#KZ input = ~/data.in\n"
        "#KZ hold = user\n"
        "#KZ tasks_per_node = 3\n"
        "#KZ node = 2,5\n"
        "#kz class = lower-case-prefix-is-a-comment\n"
        "#KZ   queue\n"
        "#KZ initialdir = /scratch\n"
        "#KZ error = e.log\n"
        "#KZ total_tasks = 6\n"
        "#KZ node = 4\n"
        "#KZ queue\n"
        "#KZ hold = none\n"
        "#KZ queue\n",
        &e, "jobs/j.cmd");
    ASSERT_TRUE(job) << e.text().data();
    // Without job_name the job is called after the file with its directory left off: "jobs/j.cmd"
    // gives "j.cmd".
    EXPECT_STREQ(job->name().data(), "j.cmd");
    std::vector<Step*> steps = steps_of(*job);
    ASSERT_EQ(steps.size(), 3u);

    StepVars& a = *steps[0]->stepVars();
    // A step without step_name is named by its number, counted from 0. A dependency can use that
    // name.
    EXPECT_STREQ(steps[0]->name().data(), "0");
    // The relative directory is joined to the submitting directory and tidied: "runs/./one/" loses
    // its "." part and its trailing slash.
    EXPECT_STREQ(a.initialDir().data(), "/home/alice/sim/runs/one");
    EXPECT_STREQ(a.output().data(), "/home/alice/sim/runs/one/out/a.log");
    EXPECT_STREQ(a.input().data(), "/home/alice/data.in");
    EXPECT_STREQ(a.error().data(), "/dev/null");
    EXPECT_STREQ(a.className().data(), "");
    EXPECT_EQ(a.notification(), 4);
    EXPECT_EQ(a.wallClockHard(), StepVars::NO_LIMIT);
    EXPECT_EQ(a.holdKind(), 1);
    EXPECT_TRUE(steps[0]->flags() & Step::USER_HOLD);
    EXPECT_EQ(node_of(*steps[0])->minInstances(), 2);
    EXPECT_EQ(node_of(*steps[0])->maxInstances(), 5);
    std::vector<Task*> t0 = tasks_of(*steps[0]);
    ASSERT_EQ(t0.size(), 2u);
    EXPECT_EQ(t0[1]->instancesPerMachine(), 3);
    // The total is reckoned with the largest node count of the range: 3 tasks on each of up to 5
    // nodes is 15.
    EXPECT_EQ(t0[1]->numTasks(), 15);
    // The default executable is resolved against the submitting directory, not against the initial
    // directory "runs/one", because the script lies where the user submitted it from.
    EXPECT_STREQ(t0[0]->taskVars()->executable().data(), "/home/alice/sim/jobs/j.cmd");

    StepVars& b = *steps[1]->stepVars();
    EXPECT_STREQ(steps[1]->name().data(), "1");
    EXPECT_STREQ(b.initialDir().data(), "/scratch");
    EXPECT_STREQ(b.output().data(), "/home/alice/sim/runs/one/out/a.log");
    // This path is set in the second block, so it follows that block's own initial directory
    // /scratch. The inherited output above was already absolute and is not resolved a second time.
    EXPECT_STREQ(b.error().data(), "/scratch/e.log");
    EXPECT_EQ(b.holdKind(), 1);
    // total_tasks set here replaces the inherited tasks_per_node: 6 tasks over 4 nodes, at most 2 on one.
    std::vector<Task*> t1 = tasks_of(*steps[1]);
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[1]->numTasks(), 6);
    EXPECT_EQ(t1[1]->instancesPerMachine(), 2);

    // "hold = none" takes back the hold inherited from the first block. The node count and
    // total_tasks are still passed on, which the 6 tasks below show.
    EXPECT_EQ(steps[2]->stepVars()->holdKind(), 0);
    EXPECT_FALSE(steps[2]->isHeld());
    EXPECT_EQ(tasks_of(*steps[2])[1]->numTasks(), 6);
}

// The job's cluster input files: from any block, as often as given, in file order, both names absolute.
TEST(JobCommandFile, ClusterInputFilesBelongToTheJob) {
    JcfError e;
    JobPtr job = parse(
        "#KZ cluster_input_file = ~/data.in, /scratch/data.in\n"
        "#KZ queue\n"
        "#KZ cluster_input_file = tables/t1 ,  /scratch/t1\n"
        "#KZ cluster_input_file = /same, /same\n"
        "#KZ queue\n",
        &e);
    ASSERT_TRUE(job) << e.text().data();
    // The reference reads from the job held at this point. The assignment to job further down
    // deletes that job, so files must not be used after it.
    const std::vector<ClusterFile>& files = job->clusterInputFiles();
    // One directive in the first block and two in the second give three entries in one list.
    // Unlike most keywords, this one may be repeated inside a block, and a later block adds to the
    // list.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_STREQ(files[0].local.data(), "/home/alice/data.in");
    EXPECT_STREQ(files[0].remote.data(), "/scratch/data.in");
    EXPECT_STREQ(files[1].local.data(), "/home/alice/sim/tables/t1");
    EXPECT_STREQ(files[1].remote.data(), "/scratch/t1");
    EXPECT_STREQ(files[2].local.data(), "/same");
    // cluster_output_file takes the same form, kept apart from the input files; a pair without its
    // second name is refused.
    job = parse("#KZ cluster_output_file = result, /scratch/result\n#KZ queue\n", &e);
    ASSERT_TRUE(job) << e.text().data();
    // The first job had three input files and this one has none, so the two kinds of list are
    // filled independently.
    EXPECT_TRUE(job->clusterInputFiles().empty());
    ASSERT_EQ(job->clusterOutputFiles().size(), 1u);
    EXPECT_STREQ(job->clusterOutputFiles()[0].local.data(), "/home/alice/sim/result");
    EXPECT_STREQ(job->clusterOutputFiles()[0].remote.data(), "/scratch/result");
    EXPECT_FALSE(parse("#KZ cluster_output_file = result\n#KZ queue\n", &e));
    // Only the keyword is looked for here; the exact wording of this kind of fault is pinned for
    // cluster_input_file in the table of bad files.
    EXPECT_NE(std::string(e.text().data()).find("cluster_output_file"), std::string::npos) << e.text().data();
}

// cluster_list names the job's target cluster: the job then carries its cluster information, a job
// without it none.
TEST(JobCommandFile, ClusterListGivesTheJobItsTargetCluster) {
    JcfError e;
    // The directive stands in the second block, yet the cluster information is found on the job,
    // since it is not a value of one step.
    JobPtr job = parse("#KZ queue\n#KZ cluster_list = B\n#KZ queue\n", &e);
    ASSERT_TRUE(job) << e.text().data();
    ASSERT_NE(job->clusterInfo(), nullptr);
    ASSERT_EQ(job->clusterInfo()->targetClusters.size(), 1);
    EXPECT_STREQ(job->clusterInfo()->targetClusters[0].data(), "B");
    // With one name there is nothing to choose, so metricRequest is 0. The list of three names
    // below gives 1.
    EXPECT_EQ(job->clusterInfo()->metricRequest, 0);
    // The temporary job lives until the end of this statement, so the pointer is compared while
    // its job still exists.
    EXPECT_EQ(parse("#KZ queue\n")->clusterInfo(), nullptr);
    // Several names: the cluster_metric exit chooses among them, in their order.
    job = parse("#KZ cluster_list = B\tC  D\n#KZ queue\n", &e);
    ASSERT_TRUE(job) << e.text().data();
    // The names are separated by a tab and by two blanks; either counts as one separator and gives
    // no empty name.
    ASSERT_EQ(job->clusterInfo()->targetClusters.size(), 3);
    EXPECT_STREQ(job->clusterInfo()->targetClusters[2].data(), "D");
    EXPECT_EQ(job->clusterInfo()->metricRequest, 1);
}

// These two add nothing to their bases. They exist so that dynamic_cast can tell an object made by
// the hook from one made in another way.
struct MadeJob : Job {};
struct MadeStep : Step {};

// The hooks are static members shared by the whole test program, so they are saved first, replaced
// for one parse and put back. The lambdas capture nothing, which is what lets them convert to
// plain function pointers.
TEST(JobCommandFile, MakesJobAndStepsThroughTheAllocatorHooks) {
    Job* (*old_job)() = Job::_allocFcn;
    Step* (*old_step)() = Step::_allocFcn;
    Job::_allocFcn = []() -> Job* { return new MadeJob(); };
    Step::_allocFcn = []() -> Step* { return new MadeStep(); };
    JobPtr job = parse("#KZ queue\n#KZ queue\n");
    // The hooks go back before the first ASSERT. A failed ASSERT leaves the function at once, and
    // later tests would then go on making MadeJob and MadeStep objects.
    Job::_allocFcn = old_job;
    Step::_allocFcn = old_step;
    ASSERT_TRUE(job);
    EXPECT_NE(dynamic_cast<MadeJob*>(job.get()), nullptr);
    for (Step* s : steps_of(*job)) {
        EXPECT_NE(dynamic_cast<MadeStep*>(s), nullptr);
    }
}

// One accepted limit: the text as written after "=", and the hard and soft limits expected in
// seconds, where -1 stands for unlimited.
struct LimitCase {
    const char* value;
    long long hard;
    long long soft;
};

TEST(JobCommandFile, WallClockLimits) {
    // The first field may be larger than 59: 90:00 is 90 * 60 = 5400, and 100:59:59 is 360000 +
    // 3540 + 59 = 363599. The word "unlimited" is taken in either case, a soft limit may stand
    // under an unlimited hard one, and a soft limit equal to the hard one is accepted.
    const LimitCase good[] = {
        {"90", 90, 90},
        {"1:30", 90, 90},
        {"90:00", 5400, 5400},
        {"2:00:00", 7200, 7200},
        {"100:59:59", 363599, 363599},
        {"unlimited", -1, -1},
        {"UNLIMITED, 10", -1, 10},
        {"1:00:00 , 59:59", 3600, 3599},
        {"10, 10", 10, 10},
    };
    for (const LimitCase& c : good) {
        JcfError e;
        JobPtr job = parse(std::string("#KZ wall_clock_limit = ") + c.value + "\n#KZ queue\n", &e);
        ASSERT_TRUE(job) << c.value << ": " << e.text().data();
        // The vector from steps_of is gone after this line, but the step belongs to the job, so v
        // stays valid for the rest of the loop body.
        StepVars& v = *steps_of(*job)[0]->stepVars();
        EXPECT_EQ(v.wallClockHard(), c.hard) << c.value;
        EXPECT_EQ(v.wallClockSoft(), c.soft) << c.value;
    }
}

// The node usage and SMT request reach the step variables (the second step inherits the first's), and
// survive the tagged wire form.
TEST(JobCommandFile, NodeUsageAndSmtReachTheStepVariables) {
    JcfError e;
    JobPtr job = parse(
        "#KZ node_usage = NOT_SHARED\n#KZ smt = no\n#KZ queue\n#KZ queue\n"
        "#KZ node_usage = slice_not_shared\n#KZ smt = yes\n#KZ queue\n#KZ queue\n",
        &e);
    ASSERT_TRUE(job) << e.text().data();
    // Blocks 0 and 2 set both keywords; blocks 1 and 3 are empty and exist to take over the values
    // of the block before.
    std::vector<Step*> steps = steps_of(*job);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]->stepVars()->nodeUsage(), StepVars::NOT_SHARED);
    EXPECT_EQ(steps[0]->stepVars()->smtRequest(), StepVars::SMT_NO);
    EXPECT_EQ(steps[1]->stepVars()->nodeUsage(), StepVars::NOT_SHARED);
    EXPECT_EQ(steps[1]->stepVars()->smtRequest(), StepVars::SMT_NO);
    EXPECT_EQ(steps[2]->stepVars()->nodeUsage(), StepVars::SLICE_NOT_SHARED);
    EXPECT_EQ(steps[2]->stepVars()->smtRequest(), StepVars::SMT_YES);
    JobPtr plain = parse("#KZ queue\n", &e);
    ASSERT_TRUE(plain);
    EXPECT_EQ(steps_of(*plain)[0]->stepVars()->nodeUsage(), StepVars::SHARED);
    EXPECT_EQ(steps_of(*plain)[0]->stepVars()->smtRequest(), StepVars::SMT_AS_IS);

    // Both values are fetched from the third step as elements and inserted into fresh step
    // variables under the same specification. That step is used because its values differ from
    // what a plain file gives. fetch must not answer null, and insert must answer non-zero.
    StepVars copy;
    for (KZ_Specification spec : {41025, 41026}) {
        Element* value = steps[2]->stepVars()->fetch(spec);
        ASSERT_NE(value, nullptr);
        EXPECT_NE(copy.insert(spec, value), 0);
    }
    EXPECT_EQ(copy.nodeUsage(), StepVars::SLICE_NOT_SHARED);
    EXPECT_EQ(copy.smtRequest(), StepVars::SMT_YES);
}

// The checkpoint keywords reach the step variables: a checkpointing step is restartable, a relative
// checkpoint directory lies in the initial directory, the file is kept as written.
TEST(JobCommandFile, CheckpointKeywordsReachTheStepVariables) {
    JcfError e;
    JobPtr job = parse(
        "#KZ checkpoint = interval\n#KZ ckpt_dir = ckpts\n#KZ ckpt_file = state\n"
        "#KZ ckpt_time_limit = 1:00, 30\n#KZ restart_from_ckpt = yes\n#KZ queue\n"
        "#KZ checkpoint = no\n#KZ queue\n",
        &e);
    ASSERT_TRUE(job) << e.text().data();
    std::vector<Step*> steps = steps_of(*job);
    ASSERT_EQ(steps.size(), 2u);
    const StepVars& v = *steps[0]->stepVars();
    // The modes are kept as numbers too: "interval" gives 5 here, and "YES", in any case, gives 3
    // at the end of the test.
    EXPECT_EQ(v.checkpoint(), 5);
    EXPECT_TRUE(v.flagIsSet(StepVars::CHECKPOINT));
    EXPECT_TRUE(v.flagIsSet(StepVars::RESTARTABLE));
    EXPECT_TRUE(v.flagIsSet(StepVars::RESTART_FROM_CKPT));
    EXPECT_EQ(std::string(v.ckptDir().data()), std::string(v.initialDir().data()) + "/ckpts");
    EXPECT_STREQ(v.ckptFile().data(), "state");
    // The checkpoint time limit takes the same form as wall_clock_limit: "1:00, 30" is a hard
    // limit of 60 seconds and a soft limit of 30.
    EXPECT_EQ(v.ckptTimeHard(), 60);
    EXPECT_EQ(v.ckptTimeSoft(), 30);
    const StepVars& off = *steps[1]->stepVars();
    // The second block would inherit checkpointing from the first. "checkpoint = no" must
    // therefore clear both flags as well as the mode, or the step would still be marked
    // restartable.
    EXPECT_EQ(off.checkpoint(), StepVars::CKPT_NOT_ENABLED);
    EXPECT_FALSE(off.flagIsSet(StepVars::CHECKPOINT));
    EXPECT_FALSE(off.flagIsSet(StepVars::RESTARTABLE));
    JobPtr yes = parse("#KZ checkpoint = YES\n#KZ queue\n", &e);
    ASSERT_TRUE(yes) << e.text().data();
    EXPECT_EQ(steps_of(*yes)[0]->stepVars()->checkpoint(), 3);
}

// One set of count directives and the step it should give. For a serial row, marked by per_machine
// 0, the total is not compared; the test checks the job type and the single task instead.
struct CountCase {
    const char* directives;
    int node_min;
    int node_max;
    int per_machine;  // of the program's task; 0: a serial step (the master task alone)
    int total;
};

TEST(JobCommandFile, NodeAndTaskCounts) {
    // One node with one task is still serial, written out or not. A range multiplies by its
    // maximum: 2 tasks on up to 4 nodes is 8. total_tasks is shared out and rounded up: 7 over 3
    // nodes is 3 on one machine at most. It may stand before node, so the counts are combined when
    // the block is complete. "007" is decimal 7, and 2147483647 is the largest int.
    const CountCase cases[] = {
        {"", 1, 1, 0, 1},
        {"#KZ node = 1\n#KZ tasks_per_node = 1\n", 1, 1, 0, 1},
        {"#KZ tasks_per_node = 4\n", 1, 1, 4, 4},
        {"#KZ node = 3\n", 3, 3, 1, 3},
        {"#KZ node = 2 , 4\n#KZ tasks_per_node = 2\n", 2, 4, 2, 8},
        {"#KZ node = 3\n#KZ total_tasks = 7\n", 3, 3, 3, 7},
        {"#KZ total_tasks = 3\n#KZ node = 3\n", 3, 3, 1, 3},
        {"#KZ node = 007\n", 7, 7, 1, 7},
        {"#KZ tasks_per_node = 2147483647\n", 1, 1, 2147483647, 2147483647},
    };
    for (const CountCase& c : cases) {
        JcfError e;
        JobPtr job = parse(std::string(c.directives) + "#KZ queue\n", &e);
        ASSERT_TRUE(job) << c.directives << e.text().data();
        Step& s = *steps_of(*job)[0];
        EXPECT_EQ(node_of(s)->minInstances(), c.node_min) << c.directives;
        EXPECT_EQ(node_of(s)->maxInstances(), c.node_max) << c.directives;
        std::vector<Task*> tasks = tasks_of(s);
        if (c.per_machine == 0) {
            EXPECT_EQ(s.jobType(), Step::SERIAL_JOB) << c.directives;
            ASSERT_EQ(tasks.size(), 1u) << c.directives;
        } else {
            EXPECT_EQ(s.jobType(), Step::PARALLEL_JOB) << c.directives;
            ASSERT_EQ(tasks.size(), 2u) << c.directives;
            // Element 0 is the master task, so the counts asked for are found on element 1.
            EXPECT_EQ(tasks[1]->instancesPerMachine(), c.per_machine) << c.directives;
            EXPECT_EQ(tasks[1]->numTasks(), c.total) << c.directives;
        }
    }
}

// One faulty file and the whole message it must give. The text is a std::string so that a row can
// hold a NUL character; such a row states its length by hand (26 for the one below), and the
// number must change with the text.
struct BadCase {
    std::string text;
    const char* expected;  // JcfError::text()
};

TEST(JobCommandFile, BadFilesGiveFileLineAndReasonAndNoJob) {
    // Each row pins the line as well as the wording. A keyword set twice is reported at its second
    // place and names the first; a broken continuation is reported where the directive began; a
    // file without any step has no line. When an inherited total_tasks clashes with a later node
    // count, the line is that of the later node directive, here 3, not that of the value
    // inherited.
    const BadCase cases[] = {
        // Directive syntax.
        {"#!/bin/sh\n#KZ clas = small\n#KZ queue\n", "run.cmd:2: unknown keyword \"clas\""},
        {"#KZ class small\n#KZ queue\n", "run.cmd:1: missing \"=\" after class"},
        {"#KZ = small\n", "run.cmd:1: expected \"keyword = value\" or \"queue\""},
        {"#KZ queue now\n", "run.cmd:1: \"queue\" takes no value"},
        {"#KZ input =\n#KZ queue\n", "run.cmd:1: missing value for input"},
        {"#KZ arguments = -a \\\necho\n#KZ queue\n",
         "run.cmd:1: the continued directive goes on in a line that is not a #KZ line"},
        {"#KZ queue\n#KZ arguments = -a \\", "run.cmd:2: the continued directive has no next line"},
        {std::string("#KZ class = a\0b\n#KZ queue\n", 26), "run.cmd:1: the directive holds a NUL character"},
        // Keywords set twice.
        {"#KZ class = a\n#KZ CLASS = b\n#KZ queue\n",
         "run.cmd:2: class is set twice in this step (first at line 1)"},
        {"#KZ job_name = a\n#KZ queue\n#KZ job_name = b\n#KZ queue\n",
         "run.cmd:3: job_name is set twice (first at line 1)"},
        // Values.
        {"#KZ notification = sometimes\n#KZ queue\n",
         "run.cmd:1: bad value for notification: expected always, error, start, never or complete"},
        {"#KZ hold = system\n#KZ queue\n", "run.cmd:1: bad value for hold: expected user or none"},
        {"#KZ node_usage = exclusive\n#KZ queue\n",
         "run.cmd:1: bad value for node_usage: expected shared, not_shared or slice_not_shared"},
        {"#KZ smt = off\n#KZ queue\n", "run.cmd:1: bad value for smt: expected yes, no or as_is"},
        {"#KZ checkpoint = sometimes\n#KZ queue\n",
         "run.cmd:1: bad value for checkpoint: expected yes, interval or no"},
        {"#KZ restart_from_ckpt = maybe\n#KZ queue\n",
         "run.cmd:1: bad value for restart_from_ckpt: expected yes or no"},
        {"#KZ ckpt_file = two words\n#KZ queue\n",
         "run.cmd:1: bad value for ckpt_file: expected a path without blanks"},
        {"#KZ step_name = 1st\n#KZ queue\n",
         "run.cmd:1: bad value for step_name: expected a letter or '_' followed by letters, digits, '_', '.' "
         "and '-'"},
        {"#KZ class = two words\n#KZ queue\n",
         "run.cmd:1: bad value for class: expected letters, digits, '_', '.' and '-'"},
        {"#KZ output = ~bob/out\n#KZ queue\n",
         "run.cmd:1: bad value for output: \"~NAME\" is not supported; write the path"},
        {"#KZ environment = A=1; 2B=x\n#KZ queue\n",
         "run.cmd:1: bad value for environment: \"2B=x\" is not NAME=value, $NAME or COPY_ALL"},
        {"#KZ cluster_input_file = /in.dat\n#KZ queue\n",
         "run.cmd:1: bad value for cluster_input_file: expected \"local name, remote name\""},
        {"#KZ cluster_input_file = a, b, c\n#KZ queue\n",
         "run.cmd:1: bad value for cluster_input_file: expected \"local name, remote name\""},
        {"#KZ cluster_input_file = ~bob/in, /x\n#KZ queue\n",
         "run.cmd:1: bad value for cluster_input_file: \"~NAME\" is not supported; write the path"},
        {"#KZ cluster_list = B\n#KZ queue\n#KZ cluster_list = C\n#KZ queue\n",
         "run.cmd:3: cluster_list is set twice (first at line 1)"},
        {"#KZ cluster_list = a;b\n#KZ queue\n",
         "run.cmd:1: bad value for cluster_list: expected letters, digits, '_', '.' and '-'"},
        {"#KZ notify_user = bob smith\n#KZ queue\n",
         "run.cmd:1: bad value for notify_user: expected a user name or user@host"},
        // Limits.
        {"#KZ wall_clock_limit = 10:00, 20:00\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: the soft limit is above the hard limit"},
        {"#KZ wall_clock_limit = 10, unlimited\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: the soft limit is above the hard limit"},
        {"#KZ wall_clock_limit = 0\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: a limit must be more than 0 seconds"},
        {"#KZ wall_clock_limit = 1:60\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: minutes and seconds after a larger unit must be below "
         "60"},
        {"#KZ wall_clock_limit = 1:2:3:4\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: expected seconds, minutes:seconds, "
         "hours:minutes:seconds or unlimited"},
        {"#KZ wall_clock_limit = -5\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: expected seconds, minutes:seconds, "
         "hours:minutes:seconds or unlimited"},
        {"#KZ wall_clock_limit = 10,\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: expected seconds, minutes:seconds, "
         "hours:minutes:seconds or unlimited"},
        {"#KZ wall_clock_limit = 1,2,3\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: expected \"hard\" or \"hard, soft\""},
        {"#KZ wall_clock_limit = 9999999999999\n#KZ queue\n",
         "run.cmd:1: bad value for wall_clock_limit: the time is too long"},
        // Counts.
        {"#KZ node = 0\n#KZ queue\n", "run.cmd:1: bad value for node: must be at least 1"},
        {"#KZ node = 4,2\n#KZ queue\n", "run.cmd:1: bad value for node: the minimum is above the maximum"},
        {"#KZ node = 2147483648\n#KZ queue\n", "run.cmd:1: bad value for node: the number is too large"},
        {"#KZ tasks_per_node = +2\n#KZ queue\n",
         "run.cmd:1: bad value for tasks_per_node: expected a whole number of at least 1"},
        {"#KZ tasks_per_node = 2\n#KZ total_tasks = 4\n#KZ queue\n",
         "run.cmd:2: tasks_per_node and total_tasks cannot both be set in one step (tasks_per_node at line "
         "1)"},
        {"#KZ total_tasks = 8\n#KZ node = 2,4\n#KZ queue\n",
         "run.cmd:1: total_tasks needs a node count, not a range"},
        {"#KZ node = 4\n#KZ total_tasks = 2\n#KZ queue\n",
         "run.cmd:2: total_tasks (2) is below the node count (4)"},
        // An inherited total_tasks checked against the node count of a later block.
        {"#KZ total_tasks = 2\n#KZ queue\n#KZ node = 3\n#KZ queue\n",
         "run.cmd:3: total_tasks (2) is below the node count (3)"},
        {"#KZ tasks_per_node = 2147483647\n#KZ node = 2\n#KZ queue\n",
         "run.cmd:1: tasks_per_node times the node count is too large"},
        // Steps.
        {"#KZ step_name = a\n#KZ queue\n#KZ step_name = a\n#KZ queue\n",
         "run.cmd:3: duplicate step name \"a\" (first at line 1)"},
        {"#KZ queue\n#KZ class = x\n", "run.cmd:2: directives after the last \"queue\" belong to no step"},
        {"#!/bin/sh\necho hello\n", "run.cmd: no \"queue\" directive: the file describes no step"},
        {"#!/bin/sh\n#KZ class = x\n", "run.cmd: no \"queue\" directive: the file describes no step"},
        {"", "run.cmd: no \"queue\" directive: the file describes no step"},
        // Dependencies.
        {"#KZ step_name = a\n#KZ queue\n#KZ dependency = b == 0\n#KZ queue\n",
         "run.cmd:3: dependency names unknown step \"b\""},
        {"#KZ step_name = a\n#KZ dependency = a == 0\n#KZ queue\n",
         "run.cmd:2: dependency names step \"a\", which does not come before this step"},
        {"#KZ dependency = later != 0\n#KZ queue\n#KZ step_name = later\n#KZ queue\n",
         "run.cmd:1: dependency names step \"later\", which does not come before this step"},
        {"#KZ queue\n#KZ dependency = 0 ==\n#KZ queue\n",
         "run.cmd:2: bad value for dependency: expected an exit value from 0 to 255 in the condition on "
         "\"0\""},
        {"#KZ queue\n#KZ dependency = 0 == 256\n#KZ queue\n",
         "run.cmd:2: bad value for dependency: expected an exit value from 0 to 255 in the condition on "
         "\"0\""},
        {"#KZ queue\n#KZ dependency = 0 = 1\n#KZ queue\n",
         "run.cmd:2: bad value for dependency: unexpected \"=\""},
        {"#KZ queue\n#KZ dependency = (0 == 1\n#KZ queue\n",
         "run.cmd:2: bad value for dependency: missing \")\""},
        {"#KZ queue\n#KZ dependency = 0 == 1 &&\n#KZ queue\n",
         "run.cmd:2: bad value for dependency: expected a step name at the end"},
        {"#KZ queue\n#KZ dependency = 0 == 1 0 == 1\n#KZ queue\n",
         "run.cmd:2: bad value for dependency: unexpected \"0\""},
    };
    // EXPECT keeps the loop going after a failure, so one run lists every row that differs, each
    // with its file text.
    for (const BadCase& c : cases) {
        JcfError e;
        JobPtr job = parse(c.text, &e);
        EXPECT_FALSE(job) << c.text;
        EXPECT_EQ(std::string(e.text().data()), c.expected) << c.text;
    }
}

TEST(JobCommandFile, DependenciesOnEarlierStepsLinkTheSteps) {
    JcfError e;
    // The second step has no name, so the condition calls it by its number: in "1 != 3" the 1 is
    // the step and the 3 is the exit value. The last group is written without blanks, which the
    // operators do not need.
    JobPtr job = parse(
        "#KZ step_name = a\n#KZ queue\n"
        "#KZ queue\n"
        "#KZ dependency = (a == 0 && 1 != 3) || (a>=2&&a<=9)\n#KZ queue\n",
        &e);
    ASSERT_TRUE(job) << e.text().data();
    std::vector<Step*> s = steps_of(*job);
    ASSERT_EQ(s.size(), 3u);
    // Named once each, whatever the number of conditions on them.
    EXPECT_EQ(s[0]->successors().count(), 1);
    EXPECT_EQ(s[1]->successors().count(), 1);
    EXPECT_EQ(s[2]->successors().count(), 0);
}

// Copies the entries into standard strings so that a test can compare the whole environment at
// once, including its order.
std::vector<std::string> environment_of(Step& step) {
    std::vector<std::string> out;
    const Vector<string>& e = step.stepVars()->environment();
    for (int i = 0; i < e.size(); ++i) {
        out.emplace_back(e[i].data(), e[i].length());
    }
    return out;
}

TEST(JobCommandFile, EnvironmentNotifyUserAndDependencyReachTheStepVariables) {
    JcfError e;
    // Four blocks: the defaults, one that sets everything, one that inherits, and one that sets
    // the environment and the notify user again.
    JobPtr job = parse(
        "#KZ step_name = a\n"
        "#KZ queue\n"
        "#KZ environment = COPY_ALL; LANG=de_DE; $HOME; $PATH; X = 1\n"
        "#KZ notify_user = bob@login.example\n"
        "#KZ dependency = a == 0 || a > 3\n"
        "#KZ queue\n"
        "#KZ queue\n"
        "#KZ environment =\n"
        "#KZ notify_user = carol\n"
        "#KZ queue\n",
        &e);
    ASSERT_TRUE(job) << e.text().data();
    std::vector<Step*> s = steps_of(*job);
    ASSERT_EQ(s.size(), 4u);

    // Defaults: no variables, mail to the owner, no condition.
    EXPECT_TRUE(environment_of(*s[0]).empty());
    EXPECT_STREQ(s[0]->stepVars()->notifyUser().data(), "alice");
    EXPECT_STREQ(s[0]->stepVars()->dependency().data(), "");

    // The submitting environment, a replaced variable in its first place, an unset $NAME left out.
    const std::vector<std::string> set = {"PATH=/usr/bin:/bin", "LANG=de_DE", "X=1"};
    // COPY_ALL brings in PATH and LANG=C, then LANG=de_DE takes LANG's place. $PATH names a
    // variable that is already there and adds no second entry, and "X = 1" loses the blanks around
    // its "=".
    EXPECT_EQ(environment_of(*s[1]), set);
    EXPECT_STREQ(s[1]->stepVars()->notifyUser().data(), "bob@login.example");
    // The condition is kept as text, as the user wrote it, besides linking the steps.
    EXPECT_STREQ(s[1]->stepVars()->dependency().data(), "a == 0 || a > 3");

    // Inherited, except the dependency; an empty environment sets none.
    EXPECT_EQ(environment_of(*s[2]), set);
    EXPECT_STREQ(s[2]->stepVars()->notifyUser().data(), "bob@login.example");
    EXPECT_STREQ(s[2]->stepVars()->dependency().data(), "");
    // "environment =" with nothing after it is accepted and empties the inherited list, whereas an
    // empty value for input is a fault.
    EXPECT_TRUE(environment_of(*s[3]).empty());
    EXPECT_STREQ(s[3]->stepVars()->notifyUser().data(), "carol");
}

TEST(JobCommandFile, RefusesAMissingSubmittingDirectoryOrJobPointer) {
    JcfUser u = alice();
    u.cwd = "relative";
    JcfError e;
    EXPECT_FALSE(parse("#KZ queue\n", &e, "run.cmd", u));
    // The bad directory comes from the submitter and not from a directive, so the message carries
    // no line number.
    EXPECT_STREQ(e.text().data(), "run.cmd: the submitting directory \"relative\" is not an absolute path");

    // Starting again from alice() restores the good cwd, which leaves the empty home directory as
    // the one thing wrong.
    u = alice();
    u.home = "";
    EXPECT_FALSE(parse("#KZ initialdir = ~\n#KZ queue\n", &e, "run.cmd", u));
    EXPECT_STREQ(e.text().data(),
                 "run.cmd:1: bad value for initialdir: the submitting user has no home directory for \"~\"");

    // The parser is called directly because parse() always passes a pointer to fill. A null one
    // must give -1 and not be written through.
    EXPECT_EQ(parse_job_command_file("run.cmd", "#KZ queue\n", alice(), nullptr, &e), -1);
}

}  // namespace

namespace {

// Turns each usage into its text and adds " placed" when it was not requested by the job file.
// Comparing two such lists checks values, order and origin in one step.
std::vector<std::string> usages_of(Step& step) {
    std::vector<std::string> out;
    const Vector<KzNetworkUsage*>& u = step.networkUsages();
    for (int i = 0; i < u.size(); ++i) {
        string text;
        out.push_back(std::string(u[i]->to_string(text).data()) + (u[i]->requested() ? "" : " placed"));
    }
    return out;
}

TEST(JobCommandFile, NetworkUsagesOnePerDirectiveReplacingTheInheritedOnes) {
    JcfError e;
    JobPtr job = parse(
        "#KZ network = 7, shared, 2\n"
        "#KZ network = 0, NOT_SHARED, 1, 3, eth\n"
        "#KZ network = 18446744073709551615, shared\n"
        "#KZ queue\n"
        "#KZ queue\n"
        "#KZ network = 9, not_shared, 0, 1024, ml\n"
        "#KZ queue\n",
        &e);
    ASSERT_TRUE(job) << e.text().data();
    std::vector<Step*> steps = steps_of(*job);
    ASSERT_EQ(steps.size(), 3u);
    // Fields left out at the end take defaults: "7, shared, 2" gets class 0 and switch, and
    // "shared" alone also gets 1 instance. The last id is 2^64 - 1, so ids use the full unsigned
    // 64-bit range.
    const std::vector<std::string> first = {"network 7 shared instances 2 class 0 switch",
                                            "network 0 not_shared instances 1 class 3 eth",
                                            "network 18446744073709551615 shared instances 1 class 0 switch"};
    EXPECT_EQ(usages_of(*steps[0]), first);
    // The empty second block inherits all three usages.
    EXPECT_EQ(usages_of(*steps[1]), first);
    // A block with a network directive of its own starts a new list: the three inherited usages
    // are dropped and not added to.
    EXPECT_EQ(usages_of(*steps[2]),
              (std::vector<std::string>{"network 9 not_shared instances 0 class 1024 ml"}));
    const KzNetworkUsage& u = *steps[0]->networkUsages()[1];
    EXPECT_EQ(u.adapterFamily(), 1);
    EXPECT_EQ(u.usageFlag(), 0);
    EXPECT_EQ(u.tableClass(), 3);
    EXPECT_EQ(u.index(), 1);
    EXPECT_EQ(std::string(u.usageText().data()), "network 0 not_shared instances 1 class 3 eth");
    // Requested usages outlive the dispatch data; placed ones do not.
    auto* placed = new KzNetworkUsage();
    steps[0]->addNetworkUsage(placed);
    // The usage added above was not requested by the file, so this call must take it off the list
    // while the three requested ones keep their order. The placed pointer must not be used after
    // this.
    steps[0]->removeDispatchData();
    EXPECT_EQ(usages_of(*steps[0]), first);
}

TEST(JobCommandFile, BadNetworkUsagesNameWhatIsWrong) {
    // The rows stand just outside the accepted ranges: 18446744073709551616 is one more than the
    // largest id, 65536 one more than the largest instance count. One field is too few and six are
    // too many. For a bad field the message quotes what was written, so the user can tell which of
    // the five is meant.
    const BadCase cases[] = {
        {"#KZ network = 7\n#KZ queue\n",
         "run.cmd:1: bad value for network: expected \"network id, shared or not_shared, instances, class, "
         "eth, ml "
         "or switch\""},
        {"#KZ network = 7, shared, 1, 0, switch, 4\n#KZ queue\n",
         "run.cmd:1: bad value for network: expected \"network id, shared or not_shared, instances, class, "
         "eth, ml "
         "or switch\""},
        {"#KZ network = -7, shared\n#KZ queue\n",
         "run.cmd:1: bad value for network: the network id \"-7\" is not a number (0 for every network)"},
        {"#KZ network = 18446744073709551616, shared\n#KZ queue\n",
         "run.cmd:1: bad value for network: the network id \"18446744073709551616\" is not a number (0 for "
         "every "
         "network)"},
        {"#KZ network = 7, sometimes\n#KZ queue\n",
         "run.cmd:1: bad value for network: expected shared or not_shared, not \"sometimes\""},
        {"#KZ network = 7, shared, 65536\n#KZ queue\n",
         "run.cmd:1: bad value for network: the instances \"65536\" are not a number from 0 to 65535"},
        {"#KZ network = 7, shared, 1, -1\n#KZ queue\n",
         "run.cmd:1: bad value for network: the class \"-1\" is not a number of 0 or more"},
        {"#KZ network = 7, shared, 1, 0, ib\n#KZ queue\n",
         "run.cmd:1: bad value for network: expected eth, ml or switch, not \"ib\""},
        {"#KZ network =\n#KZ queue\n", "run.cmd:1: missing value for network"},
        {"#KZ queue\n#KZ network = 7, shared\n",
         "run.cmd:2: directives after the last \"queue\" belong to no step"},
    };
    for (const BadCase& c : cases) {
        JcfError e;
        JobPtr job = parse(c.text, &e);
        EXPECT_FALSE(job) << c.text;
        EXPECT_EQ(std::string(e.text().data()), c.expected) << c.text;
    }
}

}  // namespace

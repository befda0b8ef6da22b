// kzrq's records and listings on jobs built in the test: the category keywords, the sort of the standard
// listing, the id, time and task-instance texts, the state names and holds, the records' edge cases, the raw
// lines, the host tree and the summary.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Node.h"

namespace {

// Builds a job with one step per entry of states, numbered from 0, with ids such as "n.1.0" for
// the first step of job "n.1". The submit time grows with the job number, so a lower number means
// an earlier queue date, which the sorting tests count on. Owner "alice" and the schedd host are
// the same for all jobs, and flags go unchanged to each step.
Job* make_job(const char* id, int number, const std::vector<int>& states, int flags = 0) {
    Job* job = Job::_allocFcn();
    job->id(id);
    job->number(number);
    job->scheddHost("sched.example.com");
    job->name("job");
    job->submitTime(1700000000 + number);
    job->credential(*new Credential(0, 0, "alice", "staff"));
    for (size_t i = 0; i < states.size(); ++i) {
        Step* s = Step::_allocFcn();
        s->id((string(id) + "." + std::to_string(i).c_str()));
        s->number(static_cast<int>(i));
        s->restoreState(static_cast<Step::state_code>(states[i]), Step::STATE_IDLE, 1700000100);
        s->flags(flags);
        auto* vars = new StepVars();
        vars->className("small");
        s->stepVars(vars);
        job->addStep(s);
    }
    return job;
}

// The listing code keeps its state in globals, so the fixture puts those back before each test;
// printed() is how the tests read what a listing writes.
class KzrqTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_model_allocators();
        MyName = "kzrq";
    }
    // first_trip and the display records are changed by a listing, and query_status_lines may
    // still hold lines of an earlier test. Each line's text is freed before the line, and the list
    // is cleared last so that no freed pointer stays in it.
    void SetUp() override {
        init_default_disp_recs();
        W_option = 0;
        first_trip = 1;
        query_all_jobs = 1;
        for (int i = 0; i < query_status_lines.size(); ++i) {
            std::free(query_status_lines[i]->text);
            std::free(query_status_lines[i]);
        }
        query_status_lines.clear();
    }
    // The lines printed while f runs.
    std::vector<std::string> printed(const std::function<void()>& f) {
        // Catches the output for as long as it lives, so f must run, and the lines must be read,
        // inside this scope.
        LogCapture log(D_ALWAYS);
        f();
        return log.lines();
    }
};

// An unknown keyword gives -1 and sets the bit to -1 as well. "JN" is among them because the match
// is case-sensitive, and so is the empty keyword.
TEST_F(KzrqTest, CategoryKeywordsAreExactAndEachOnce) {
    struct Case {
        const char* keyword;
        int rc;
        int bit;
    } cases[] = {{"jn", 0, 0x1}, {"dc", 0, 0x100}, {"h", 0, 0x80000},
                 {"", -1, -1},   {"JN", -1, -1},   {"Xu", -1, -1}};
    for (const Case& c : cases) {
        int bit = 0;
        EXPECT_EQ(CheckUserFormat(c.keyword, nullptr, 0, &bit), c.rc) << c.keyword;
        EXPECT_EQ(bit, c.bit) << c.keyword;
    }
    // 0x10 is the bit of "st", so asking for "st" again is a duplicate: the result is -2, but the
    // bit is still reported.
    int chosen[] = {0x1, 0x10};
    int bit = 0;
    EXPECT_EQ(CheckUserFormat("st", chosen, 2, &bit), -2);
    EXPECT_EQ(bit, 0x10);
    // No keyword has 0x80 or 0x8000.
    for (const char* k : {"jn", "sn", "id", "o", "st", "dq", "dd", "dc", "dh", "cc", "is", "jt", "nh", "nw",
                          "gl", "gu", "a", "h"}) {
        CheckUserFormat(k, nullptr, 0, &bit);
        EXPECT_NE(bit, 0x80);
        EXPECT_NE(bit, 0x8000);
    }
}

// The larger order comes first, and lines of equal order go by the earlier queue date.
TEST_F(KzrqTest, StandardLinesSortRunningFirstCompletedLastAndByQueueDate) {
    KZQ_STATUS_LINE lines[] = {{status_line_order(8), 10, nullptr}, {status_line_order(3), 30, nullptr},
                               {status_line_order(0), 5, nullptr},  {status_line_order(3), 20, nullptr},
                               {status_line_order(10), 1, nullptr}, {status_line_order(2), 99, nullptr}};
    KZQ_STATUS_LINE* p[6];
    for (int i = 0; i < 6; ++i) {
        p[i] = &lines[i];
    }
    // The array holds pointers, so Comp_QS_Lines is handed pointers to pointers to lines.
    std::qsort(p, 6, sizeof p[0], Comp_QS_Lines);
    std::vector<std::pair<int, long long>> got;
    for (KZQ_STATUS_LINE* l : p) {
        got.emplace_back(l->order, l->queue_date);
    }
    // State 3 has order 15, state 2 has 14, state 0 has 12, state 10 has 2 and state 8 has 1. The
    // two lines of state 3 were entered with dates 30 and 20 and come out as 20, 30.
    EXPECT_EQ(got, (std::vector<std::pair<int, long long>>{
                       {15, 20}, {15, 30}, {14, 99}, {12, 5}, {2, 1}, {1, 10}}));
}

// The first id has 15 characters and fits the 24-wide column unchanged. With the wide option the
// long host and schedd names are printed whole, whatever the widths passed in.
TEST_F(KzrqTest, StepIdsAreCutToTheColumnUnlessWide) {
    KZQ_JOB job{};
    KZQ_STEP step{};
    step.job = &job;
    struct Case {
        const char* host;
        const char* schedd;
        int number;
        int wide;
        const char* id;
    } cases[] = {
        {"node1.example.com", "node1", 5, 0, "node1.5.0@node1"},
        // 7 + 19 characters: the tail is cut to 24 - 7 - 1, the last one a "-".
        {"host123", "sched.example.com", 12, 0, "host123.12.0@sched.exam-"},
        // Both too long: 18 + 1 + 10 characters, of which the 24-wide column shows the first 24.
        {"averyveryverylonghostname", "anotherlongschedd", 1, 0, "averyveryverylong-.1.0@anoth-"},
        {"averyveryverylonghostname", "anotherlongschedd", 1, 1,
         "averyveryverylonghostname.1.0@anotherlongschedd"},
    };
    for (const Case& c : cases) {
        W_option = c.wide;
        // The records' text fields are plain char pointers, so the names are copied to writable
        // local buffers. These records are not passed to a Free function, which would try to free
        // the buffers.
        char host[64];
        char schedd[64];
        std::strcpy(host, c.host);
        std::strcpy(schedd, c.schedd);
        step.id_host = host;
        job.schedd_host = schedd;
        step.job_number = c.number;
        // The arguments are the column width, then the shares for the host part and the tail. In
        // the third case the host becomes 17 characters and a "-", and the tail ".1.0@anoth-" is 1
        // + 10, which makes 29 in all.
        std::string id = CreateIdString(&step, 24, 18, 10);
        EXPECT_EQ(id, c.id);
    }
    // The time chosen lies well away from a new year, so the local time zone can shift the day and
    // hour but not the year looked for. Leaving the year out shortens the text by 5 characters,
    // from 16 to 11.
    std::string with_year = CreateTimeString(1700000000, 1);
    std::string without = CreateTimeString(1700000000, 0);
    EXPECT_EQ(with_year.size(), 16u) << with_year;
    EXPECT_NE(with_year.find("/2023 "), std::string::npos) << with_year;
    EXPECT_EQ(without.size(), 11u) << without;
}

// Holds change the text of an idle step but not its count: it still counts as idle. State 17 is a
// hold of its own and counts as neither running nor idle.
TEST_F(KzrqTest, StateNamesAndHolds) {
    struct Case {
        int state;
        int flags;
        const char* brief;
        const char* full;
        int running;
        int idle;
    } cases[] = {
        {0, 0, "I", "Idle", 0, 1},
        {0, KZQ_USER_HOLD, "H", "User Hold", 0, 1},
        {15, KZQ_SYSTEM_HOLD, "S", "System Hold", 0, 1},
        {0, KZQ_USER_HOLD | KZQ_SYSTEM_HOLD | KZQ_MOVE_HOLD, "HS", "User & System Hold (Move Job)", 0, 1},
        {17, 0, "H", "Hold", 0, 0},
        {3, 0, "R", "Running", 1, 0},
        {3, KZQ_CHECKPOINTING, "CK", "Checkpointing", 1, 0},
        {2, 0, "ST", "Starting", 1, 0},
        {9, 0, "X", "Rejected", 0, 0},
        {20, 0, "E", "Preempted (user-initiated)", 0, 0},
        {22, 0, "MP", "Resume Pending", 0, 0},
        {23, 0, "?", "Unknown", 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that the call writes both counters, also when the answer is 0.
        int running = -1;
        int idle = -1;
        // Mode 2 asks for the brief name and mode 1 for the full one; the counters are checked
        // after the first call.
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 2, &running, &idle, string()), c.brief) << c.state;
        EXPECT_EQ(running, c.running) << c.state;
        EXPECT_EQ(idle, c.idle) << c.state;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 1, &running, &idle, string()), c.full) << c.state;
    }
    // For state 20 the last argument decides the wording: an empty text means the user preempted
    // the step, and a step name means the system did so for that step.
    int running = 0;
    int idle = 0;
    EXPECT_STREQ(GetStepStatus(20, 0, 1, &running, &idle, string("step a.1.0")),
                 "Preempted (system-initiated-step a.1.0)");
}

// Covers a job without steps, the texts cut or joined while records are built, and the formatters
// on overlong or null input.
TEST_F(KzrqTest, RecordsOfTheEdgeCases) {
    Ref<Job> none(make_job("nodot", 3, {}), "test");
    // With no steps, new_array returns null, and Free_KZQ_JOB must cope with that null array.
    KZQ_JOB* j = Create_KZQ_JOB(none.get());
    EXPECT_EQ(j->step_count, 0);
    EXPECT_EQ(j->steps, nullptr);
    Free_KZQ_JOB(j);
    // Free_KZQ_JOB releases just the contents, so the record is freed separately.
    std::free(j);

    Ref<Job> job(make_job("a.b.c", 7, {0}), "test");
    JobStep::cursor_t cur = nullptr;
    Step* step = job->getFirstStep(cur);
    // Given with a trailing slash to show that the record drops it.
    step->stepVars()->ckptDir("/ckpt/");
    auto* node = new Node();
    ContextList<KzResourceReq>::cursor_t rc = nullptr;
    // The order of insertion matters for the result expected below: xcpu has to be in the text
    // before cpu is looked at.
    node->resourceReqs().insert_last(new KzResourceReq("xcpu", 1, 1), rc);
    node->resourceReqs().insert_last(new KzResourceReq("cpu", 1, 1), rc);
    auto* task = new Task();
    task->addResourceReq("ConsumableCpus", 2);
    // 1 << 20 is 1048576, two divisions by 1024, hence the "1 mb" expected in the task's
    // resources.
    task->addResourceReq("ConsumableMemory", 1 << 20);
    node->addTask(task);
    step->addNode(node);
    KZQ_JOB* r = Create_KZQ_JOB(job.get());
    KZQ_STEP* s = r->steps[0];
    EXPECT_STREQ(s->id_host, "a.b");
    EXPECT_STREQ(s->ckpt_dir, "/ckpt");
    EXPECT_STREQ(r->owner, "alice");
    ASSERT_NE(s->nodes, nullptr);
    // The node's harvest compares by substring: cpu(1) is part of xcpu(1).
    EXPECT_STREQ(s->nodes[0]->resources, "xcpu(1)");
    EXPECT_STREQ(s->nodes[0]->tasks[0]->resources, "ConsumableCpus(2) ConsumableMemory(1 mb)");
    EXPECT_EQ(s->flags & 0x400, 0x400);  // serial
    Free_KZQ_JOB(r);
    std::free(r);

    // Built on the stack with borrowed text, so these records are just formatted and not freed.
    _kzq_task_inst inst{};
    _kzq_mach m{};
    std::string sixty(60, 'h');
    m.name = sixty.data();
    inst.machine = &m;
    inst.task_id = 4;
    // A machine name of 60 characters is cut to 48, of which the last is the "-"; the task id
    // follows between colons.
    EXPECT_EQ(std::string(FormatTaskInstance(&inst)), std::string(47, 'h') + "-:4:");
    EXPECT_STREQ(FormatTaskInstance(nullptr), "");

    _kzq_adapter_req req{};
    std::string long_text(1500, 'x');
    req.text = long_text.data();
    _kzq_adapter_req* reqs[] = {&req, nullptr};
    std::string joined = FormatAdapterReqList(reqs, 1);
    // The 1500 characters are cut to 1019 and closed with "...)", 1023 in all.
    EXPECT_EQ(joined, std::string(1019, 'x') + "...)");
    EXPECT_STREQ(FormatAdapterReqList(nullptr, 0), "");
}

// The record's node-usage flag and SMT request come from the step variables.
TEST_F(KzrqTest, NodeUsageAndSmtComeFromTheStepVariables) {
    struct Case {
        int usage;
        int smt;
        int flag;
    } cases[] = {
        {StepVars::SHARED, StepVars::SMT_AS_IS, 0x20000},
        {StepVars::NOT_SHARED, StepVars::SMT_NO, KZQ_NOT_SHARED},
        {StepVars::SLICE_NOT_SHARED, StepVars::SMT_YES, KZQ_SLICE_NOT_SHARED},
    };
    // Each case gets a fresh job, so no flag is carried over from the case before.
    for (const Case& c : cases) {
        Ref<Job> job(make_job("a.b.c", 7, {0}), "test");
        JobStep::cursor_t cur = nullptr;
        Step* step = job->getFirstStep(cur);
        step->stepVars()->nodeUsage(c.usage);
        step->stepVars()->smtRequest(c.smt);
        KZQ_JOB* r = Create_KZQ_JOB(job.get());
        // The mask covers the three usage bits of the table, so the check also proves that the two
        // other bits are clear.
        EXPECT_EQ(r->steps[0]->flags & (0x20000 | KZQ_NOT_SHARED | KZQ_SLICE_NOT_SHARED), c.flag) << c.usage;
        EXPECT_EQ(r->steps[0]->smt_required, c.smt);
        Free_KZQ_JOB(r);
        std::free(r);
    }
}

// The raw listing puts a "!" between the chosen categories and prints no header: three steps give
// exactly three lines. With one category there is no separator at all.
TEST_F(KzrqTest, RawLinesAndTheSummaryOfWhatIsCounted) {
    Ref<Job> job(make_job("n.1", 1, {8, 10, 3}), "test");
    Job* jobs[] = {job.get(), nullptr};
    int cats[] = {0x4, 0x10, 0x400};
    std::vector<std::string> raw = printed([&] { DisplayJobInfo(jobs, 1, cats, 3, 8, 1); });
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], "n.1.0@sched.example.com!C!0");
    EXPECT_EQ(raw[1], "n.1.1@sched.example.com!RM!0");
    // A running step has no completion code: its last value is empty.
    EXPECT_EQ(raw[2], "n.1.2@sched.example.com!R!");
    int one[] = {0x10};
    EXPECT_EQ(printed([&] { DisplayJobInfo(jobs, 1, one, 1, 8, 1); })[0], "C");

    // Only live steps are counted: the completed and removed ones are listed but not in the total.
    first_trip = 1;
    std::vector<std::string> standard = printed([&] { DisplayJobInfo(jobs, 1, nullptr, 0, 2, 1); });
    ASSERT_FALSE(standard.empty());
    EXPECT_EQ(standard.back(),
              "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted");
    // Two header lines, one line for each of the three steps, and two closing lines of which the
    // last is the summary.
    EXPECT_EQ(standard.size(), 2u + 3u + 2u);
    FreeStatusLines();
}

// Steps that arrive in the listing's order, each in a record of its own, print the lines and the summary
// the sorted listing of the whole jobs prints; a step of a state that cannot be named is left out of both.
TEST_F(KzrqTest, AStreamedListingPrintsWhatTheSortedOnePrints) {
    // State 23 is the one without a name, so n.1.2 is expected in neither listing.
    Ref<Job> first(make_job("n.1", 1, {0, 3, 23}), "test");
    Ref<Job> second(make_job("n.2", 2, {3, 8}), "test");
    Job* jobs[] = {first.get(), second.get(), nullptr};
    // The sorted listing provides the expected text, so the streamed one is compared with real
    // output and not with fixed strings.
    std::vector<std::string> sorted = printed([&] { DisplayJobInfo(jobs, 2, nullptr, 0, 2, 1); });
    FreeStatusLines();

    // What a sorted answer brings: n.1.1 and n.2.0 running, n.1.0 idle, n.2.1 completed, n.1.2 (state 23).
    std::vector<Ref<Job>> records;
    // The pairs are job number and state, in the order in which the sorted listing prints them.
    // StreamJobInfo gets them one at a time and cannot reorder them, so this order is part of the
    // test.
    for (auto [number, state] : {std::pair{1, 3}, {2, 3}, {1, 0}, {2, 8}, {1, 23}}) {
        const std::string id = "n." + std::to_string(number);
        Ref<Job> one(make_job(id.c_str(), number, {state}), "test");
        // The step keeps its number and id in its own job.
        const int step = number == 1 ? (state == 3 ? 1 : state == 0 ? 0 : 2) : (state == 3 ? 0 : 1);
        JobStep::cursor_t cursor = nullptr;
        Step* s = one->getFirstStep(cursor);
        // make_job numbers its single step 0, so number and id are overwritten to match the step's
        // place in the whole job.
        s->number(step);
        s->id((id + "." + std::to_string(step)).c_str());
        records.push_back(std::move(one));
    }
    // The sorted listing has used up the first trip; without this reset the headers of the two
    // listings would not match.
    first_trip = 1;
    std::vector<std::string> streamed = printed([&] {
        for (Ref<Job>& r : records) {
            StreamJobInfo(r.get(), 1);
        }
        EXPECT_TRUE(EndStreamedJobInfo());
    });
    EXPECT_EQ(streamed, sorted);
    // Five steps go in and four lines come out, between two header and two closing lines. The
    // total of 3 leaves out the completed step as well.
    ASSERT_EQ(streamed.size(), 2u + 4u + 2u);
    EXPECT_EQ(streamed.back(),
              "3 job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted");
    // Nothing came: no listing, and the caller says there is nothing to report.
    EXPECT_TRUE(printed([&] { EXPECT_FALSE(EndStreamedJobInfo()); }).empty());
}

// The standard listing shows each id whole: the sorted listing widens its id column to the longest id,
// the header and every line aligned; a streamed listing's column is as wide as the first id and grows
// when a longer one comes.
TEST_F(KzrqTest, TheStandardListingShowsWholeIds) {
    // 25 characters of host, 5 for ".12.0", the "@" and 17 of schedd host make 48. The job's id
    // carries the host's domain, which the listing drops.
    const std::string long_id = "averyveryverylonghostname.12.0@sched.example.com";
    Ref<Job> short_job(make_job("node01.1", 1, {3}), "test");
    Ref<Job> long_job(make_job("averyveryverylonghostname.example.com.12", 12, {0}), "test");
    Job* jobs[] = {short_job.get(), long_job.get(), nullptr};
    std::vector<std::string> sorted = printed([&] { DisplayJobInfo(jobs, 2, nullptr, 0, 2, 1); });
    FreeStatusLines();
    ASSERT_EQ(sorted.size(), 2u + 2u + 2u);
    const size_t owner_at = sorted[0].find("Owner");
    // One blank separates the columns, so "Owner" starts at position 49, counted from 0.
    EXPECT_EQ(owner_at, long_id.size() + 1) << sorted[0];
    // The second header line underlines the columns, so its first blank shows the width of the id
    // column.
    EXPECT_EQ(sorted[1].find(' '), long_id.size()) << sorted[1];
    // rfind with position 0 tests for a prefix. The running step is listed before the idle one, so
    // the short id comes first.
    EXPECT_EQ(sorted[2].rfind("node01.1.0@sched.example.com ", 0), 0u) << sorted[2];
    EXPECT_EQ(sorted[3].rfind(long_id + " ", 0), 0u) << sorted[3];
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(sorted[i].find("alice"), owner_at) << sorted[i];
    }

    // Brings the display records back to their defaults, as the sorted listing has widened the id
    // column.
    init_default_disp_recs();
    first_trip = 1;
    std::vector<std::string> streamed = printed([&] {
        StreamJobInfo(short_job.get(), 1);
        StreamJobInfo(long_job.get(), 1);
        EndStreamedJobInfo();
    });
    ASSERT_EQ(streamed.size(), 2u + 2u + 2u);
    // The header is written when the first step comes, so it follows the short id: 28 characters
    // plus a blank puts "Owner" at 29.
    EXPECT_EQ(streamed[0].find("Owner"), std::string("node01.1.0@sched.example.com").size() + 1)
        << streamed[0];
    EXPECT_EQ(streamed[2].find("alice"), streamed[0].find("Owner")) << streamed[2];
    // The longer id arrives after the header, so its line is wider than the header, with the owner
    // still one blank behind the id.
    EXPECT_EQ(streamed[3].rfind(long_id + " alice", 0), 0u) << streamed[3];
}

// With a fan-out of 2, h1 and h2 hang below h0. The expected order has h3 right after h1 and h4
// after h2, so the next level is dealt out in turn and h1 does not take both.
TEST_F(KzrqTest, TheHostTreeIsPrintedInPreorder) {
    const char* names[] = {"h0", "h1", "h2", "h3", "h4"};
    std::vector<_kzq_mach> machines(5);
    for (int i = 0; i < 5; ++i) {
        machines[static_cast<size_t>(i)].name = const_cast<char*>(names[i]);
        // The global list stores pointers into the vector, which is sized beforehand so that its
        // elements do not move.
        step_all_machines.insert(&machines[static_cast<size_t>(i)]);
    }
    hic_fan_out = 2;
    std::vector<std::string> lines = printed([] { DisplayStepHTreePreorder(0, 0, 1, nullptr); });
    std::vector<std::string> hosts;
    for (const std::string& l : lines) {
        // Host lines are the ones with four blanks before the name; other lines of the tree are
        // skipped.
        if (l.rfind("    h", 0) == 0) {
            hosts.push_back(l.substr(4, 2));
        }
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"h0", "h1", "h3", "h2", "h4"}));
    // The list outlives this test and SetUp does not clear it, so the pointers must go before the
    // vector does.
    step_all_machines.clear();
}

}  // namespace

namespace {

// kzrq -l lists the usages the job command file asked for; a step without any shows an empty line.
TEST_F(KzrqTest, TheLongListingShowsTheStepsNetworkUsages) {
    // Two steps, of which just the first gets usages; the second provides the empty line expected
    // at the end.
    Ref<Job> job(make_job("n.2", 2, {0, 0}), "test");
    JobStep::cursor_t cur = nullptr;
    Step* step = job->getFirstStep(cur);
    // Instances run 2, 1, 0 and the families 0 and 1 show as "switch" and "eth". The third usage
    // has its requested mark at 0 and must not appear.
    for (int i = 0; i < 3; ++i) {
        auto* u = new KzNetworkUsage();
        u->networkId(i == 0 ? 7 : 0);
        u->value16(2 - i);
        u->sharedFlag(i == 0 ? 1 : 0);
        u->tableClass(i);
        u->adapterFamily(i);
        // The last one an external scheduler placed: not the user's request.
        u->requested(i < 2 ? 1 : 0);
        step->addNetworkUsage(u);
    }
    Job* jobs[] = {job.get(), nullptr};
    std::vector<std::string> lines;
    for (const std::string& l : printed([&] { DisplayJobInfo(jobs, 1, nullptr, 0, 1, 1); })) {
        // The long listing prints much more for each step, so just the lines with this label are
        // kept, one per step.
        if (l.find("Network Usages:") != std::string::npos) {
            lines.push_back(l);
        }
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "     Network Usages: network 7 shared instances 2 class 0 switch, network 0 not_shared "
                  "instances 1 class 1 eth",
                  "     Network Usages: "}));
}

}  // namespace

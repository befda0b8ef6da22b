// The run policy after a reconfiguration: the classes of the new configuration take over the starters in
// use, the drained marks and the steps of the old ones; a class left with more starters in use than it
// now allows drains partially; a dropped class stays, unconfigured, while steps of it run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "tests/harness/harness.h"

namespace {

// The class stanzas, then text; false (with the parser's error) when it does not parse.
bool configure(const std::string& text) {
    std::string all;
    for (const char* name : {"small", "big", "stage", "gone", "idle"}) {
        all += std::string("class ") + name + " {\n}\n";
    }
    all += text;
    KzConfigParser parser;
    KzStanzaSet set;
    if (parser.parseText(all.c_str(), "test.conf", set) != 0) {
        ADD_FAILURE() << parser.errorText().data();
        return false;
    }
    KzConfig::install(set);
    return true;
}

TEST(RunpolicyMerge, NewClassesTakeOverTheOldOnesState) {
    Startd::installFactories();
    KzConfig::set_local_host_name("node7");
    ASSERT_TRUE(configure("machine node7 {\n    CLASS = small(4) big(2) stage(1) gone(1) idle(1)\n}\n"));
    Startd daemon;
    StartdMachine* machine = StartdMachine::local();
    ASSERT_NE(machine, nullptr);
    auto first = Ref<KzRunpolicy>::adopt(machine->runpolicyFromConfig(), "test");
    machine->setCurrentRunpolicy(first.get());
    first->startersInUse(6);
    first->get_runclass("small")->startersInUse(3);
    first->get_runclass("small")->steps().insert(string("n.1.0"));
    first->get_runclass("big")->flags(KzRunclass::RC_DRAINED);
    first->get_runclass("gone")->startersInUse(2);

    ASSERT_TRUE(configure("machine node7 {\n    CLASS = small(2) big(2) stage(1)\n}\n"));
    LogCapture log(D_STEP);
    daemon.merge_runpolicy();
    KzRunpolicy* now = machine->getCurrentRunpolicy();
    ASSERT_NE(now, first.get());
    EXPECT_EQ(now->startersInUse(), 6);
    struct Case {
        const char* name;
        int in_use;
        int max;
        int flags;
    };
    const Case cases[] = {
        {"small", 3, 2, KzRunclass::RC_DRAINING_PARTIALLY},
        {"big", 0, 2, KzRunclass::RC_DRAINED},
        {"stage", 0, 1, 0},
        {"gone", 2, 0, KzRunclass::RC_UNCONFIGURED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KzRunclass* rc = now->get_runclass(c.name);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->startersInUse(), c.in_use);
        EXPECT_EQ(rc->maxStarters(), c.max);
        EXPECT_EQ(rc->flags(), c.flags);
    }
    // A dropped class without starters in use goes.
    EXPECT_EQ(now->get_runclass("idle"), nullptr);
    ASSERT_EQ(now->get_runclass("small")->steps().size(), 1);
    EXPECT_EQ(now->get_runclass("small")->steps()[0], "n.1.0");
    EXPECT_TRUE(
        log.contains("class \"small\" is draining partially(class used starters 3, class max starters 2, "
                     "machine max starters "))
        << log.text();
    KzConfig::set_local_host_name("");
    KzConfig::initialize();
}

}  // namespace

namespace {

// One step's policy evaluation, by state and expressions: what it asks of the pass (1 with a request bit),
// the order it gives at once, and the forced end of a step that stays in the being-killed state.
TEST(RunpolicyPass, EachStateLooksAtItsOwnExpressions) {
    Startd::installFactories();
    KzConfig::set_local_host_name("node7");
    ASSERT_TRUE(configure("machine node7 {\n}\n"));
    Startd daemon;
    StartdMachine* machine = StartdMachine::local();
    ASSERT_NE(machine, nullptr);
    auto policy = Ref<KzRunpolicy>::adopt(machine->runpolicyFromConfig(), "test");
    machine->setCurrentRunpolicy(policy.get());
    std::vector<std::string> orders;
    StartdStep::PolicyOrders saved = StartdStep::policyOrders();
    StartdStep::policyOrders() = {
        [&](StartdStep&) { orders.push_back("suspend"); }, [&](StartdStep&) { orders.push_back("resume"); },
        [&](StartdStep&) { orders.push_back("kill"); }, [&](StartdStep&) { orders.push_back("vacate"); }};
    struct Case {
        int state;
        const char* suspend;
        const char* cont;
        const char* vacate;
        const char* kill;
        int answer;
        int flag;
        const char* order;
    };
    const Case cases[] = {
        {StartdStep::STARTD_JOB_VACATED, "T", "T", "T", "T", 1, StartdStep::KILL_REQUESTED, ""},
        {StartdStep::STARTD_JOB_VACATED, "T", "T", "T", "F", 0, 0, ""},
        {StartdStep::STARTD_JOB_SUSPENDED, "T", "T", "T", "T", 1, StartdStep::VACATE_REQUESTED, ""},
        {StartdStep::STARTD_JOB_SUSPENDED, "T", "T", "F", "T", 0, 0, "resume"},
        {StartdStep::STARTD_JOB_SUSPENDED, "T", "F", "F", "T", 0, 0, ""},
        {StartdStep::STARTD_JOB_RUNNING, "T", "T", "T", "T", 0, 0, "suspend"},
        {StartdStep::STARTD_JOB_RUNNING, "F", "T", "T", "T", 0, 0, ""},
        {StartdStep::STARTD_JOB_PENDING, "T", "T", "T", "T", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + c.suspend + c.cont + c.vacate + c.kill);
        policy->expressions("T", c.suspend, c.cont, c.vacate, c.kill);
        StartdStep step;
        step.change_state(c.state);
        orders.clear();
        EXPECT_EQ(step.evaluate_situation(machine), c.answer);
        EXPECT_EQ(step.flagWord() & (StartdStep::KILL_REQUESTED | StartdStep::VACATE_REQUESTED), c.flag);
        EXPECT_EQ(orders, std::string(c.order).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.order});
    }
    // An expression that cannot be evaluated counts as false, logged once however often it is evaluated;
    // the daemon goes on.
    {
        LogCapture log(D_ALWAYS);
        policy->expressions("T", "LoadAvg > \"x\"", "T", "F", "F");
        StartdStep running;
        running.change_state(StartdStep::STARTD_JOB_RUNNING);
        orders.clear();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(running.evaluate_situation(machine), 0);
        }
        EXPECT_TRUE(orders.empty());
        const std::string line =
            "Can't evaluate machine boolean \"SUSPEND\" (SUSPEND = LoadAvg > \"x\"); it "
            "is taken as false.";
        EXPECT_EQ(log.count(line.c_str()), 1) << log.text();
    }

    // Being killed: SIGKILL to the starter only past 240 seconds.
    policy->expressions("T", "F", "T", "F", "F");
    pid_t starter = ::fork();
    if (starter == 0) {
        ::pause();
        _exit(0);
    }
    StartdStep killed;
    killed.change_state(StartdStep::STARTD_JOB_KILLED);
    killed.starterPid(starter);
    EXPECT_EQ(killed.evaluate_situation(machine, killed.stateTime() + 240), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(starter, &status, WNOHANG), 0);
    EXPECT_EQ(killed.evaluate_situation(machine, killed.stateTime() + 241), 0);
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    killed.starterPid(0);
    StartdStep::policyOrders() = saved;
}

}  // namespace

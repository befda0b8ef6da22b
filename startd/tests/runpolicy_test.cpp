// The run policy after a reconfiguration: the classes of the new configuration take over the starters in
// use, the drained marks and the steps of the old ones; a class left with more starters in use than it
// now allows drains partially; a dropped class stays, unconfigured, while steps of it run.
#include <gtest/gtest.h>

#include <string>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "startd/Startd.h"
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
    StartdMachine* machine = daemon.localMachine();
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
    EXPECT_TRUE(log.contains("class \"small\" is draining partially(class used starters 3, class max starters 2, "
                             "machine max starters "))
        << log.text();
    KzConfig::set_local_host_name("");
    KzConfig::initialize();
}

}  // namespace

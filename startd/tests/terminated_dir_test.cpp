// The terminated directory's check when the directory cannot be opened: at start-up the daemon cannot run
// without it and ends (exit code 1); from the hourly timer, with steps running, it logs and goes on until
// the next hour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "startd/Startd.h"

namespace {

TEST(TerminatedDirectory, AnUnopenableOneEndsOnlyTheStartUp) {
    // The ending runs in a fresh copy of this program: a fork of a process with the other tests' threads
    // would see their memory as leaked when it exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Startd::installFactories();
    KzConfig::set_local_host_name("node7");
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText("machine node7 {\n}\n", "test.conf", set), 0) << parser.errorText().data();
    KzConfig::install(set);
    Startd daemon;
    // No start-up scan ran: the daemon knows no terminated directory, and none can be opened.
    {
        LogCapture log(D_ALWAYS);
        daemon.terminatedSteps().check_terminated_dir(60);
        EXPECT_TRUE(log.contains("It is checked again in an hour.")) << log.text();
    }
    EXPECT_EXIT(daemon.terminatedSteps().check_terminated_dir(0, true), ::testing::ExitedWithCode(1), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    KzConfig::set_local_host_name("");
    KzConfig::initialize();
}

}  // namespace

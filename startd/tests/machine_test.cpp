// The execution daemon's machine object: its setters and change bits, its state text, the report's
// encoding of the changes, the memory evaluation on fixture readings, the START expression, the custom
// metric command and the keyboard idle time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <utmp.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "startd/ShutdownControl.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StarterTable.h"
#include "tests/harness/harness.h"

namespace {

class FakeHost : public StartdMachine::Host {
public:
    FakeHost() : table(shutdown, {}) {}
    void forceMachineReport() override { ++forced; }
    void wakeContextTimer() override { ++woken; }
    bool isShuttingDown() const override { return false; }
    StarterTable* starterTable() override { return &table; }
    string executeDirectory() override { return "/tmp"; }
    double machineSpeed() override { return 2.5; }
    ShutdownControl shutdown;
    StarterTable table;
    int forced = 0;
    int woken = 0;
};

// A machine that notes the attributes it is given.
class Recorder : public KzMachine {
public:
    int decode(KZ_Specification specification, KzStream& stream) override {
        seen.push_back(specification);
        return KzMachine::decode(specification, stream);
    }
    std::vector<int> seen;
};

class StartdMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        ::mkdir(root.file("proc").c_str(), 0755);
        ::mkdir(root.file("dev").c_str(), 0755);
        ::mkdir(root.file("var").c_str(), 0755);
        ::mkdir(root.file("var/run").c_str(), 0755);
        std::ofstream(root.file("proc/stat")) << "swap 0 0\n";
        std::ofstream(root.file("proc/meminfo")) << "MemTotal:  4194304 kB\nMemFree:  1536 kB\n";
        std::ofstream(root.file("proc/loadavg")) << "0.25 0.20 0.10 1/1 1\n";
        std::ofstream(root.file("var/run/utmp")).close();
        kz_set_system_root(root.path().c_str());
        kz_set_clock(&clock);
        StartdMachine::setHost(&host);
        machine = new StartdMachine(string("localhost"));
        machine->get_ref("test");
    }
    void TearDown() override {
        machine->rel_ref("test");
        StartdMachine::setHost(nullptr);
        kz_set_clock(nullptr);
        kz_set_system_root("");
    }
    // The specifications a report's encoding of the machine writes, read back into a machine that notes
    // them.
    std::vector<int> encodedChanges(unsigned int word) {
        MemoryStream out;
        out.set_command(word);
        Element* e = machine;
        EXPECT_TRUE(out.route(e) && out.endofrecord(1));
        out.rewind();
        Recorder got;
        Element* target = &got;
        EXPECT_TRUE(Element::route_decode(out, target));
        return got.seen;
    }
    void touchDevice(const char* name, long long seconds_ago) {
        std::string path = root.file(std::string("dev/") + name);
        std::ofstream(path).close();
        struct timeval times[2];
        times[0].tv_sec = static_cast<time_t>(kz_now() - seconds_ago);
        times[0].tv_usec = 0;
        times[1] = times[0];
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    void login(const char* line) {
        struct utmp u {};
        u.ut_type = USER_PROCESS;
        std::strncpy(u.ut_line, line, sizeof u.ut_line);
        std::ofstream(root.file("var/run/utmp"), std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(&u), sizeof u);
    }

    harness::TempDir root{"kelda-machine"};
    TestClock clock{1700000000LL * 1000000LL};
    FakeHost host;
    StartdMachine* machine = nullptr;
};

TEST_F(StartdMachineTest, SettersConvertAndMarkOnlyChanges) {
    struct Memory {
        long kb;
        long mb;
    };
    for (Memory m : {Memory{1536, 2}, Memory{1535, 1}, Memory{0, 0}, Memory{-5, 0}}) {
        machine->set_free_real_memory(m.kb);
        EXPECT_EQ(machine->get_free_real_memory(), m.mb) << m.kb;
    }
    struct Delay {
        double stored;
        double next;
        double result;
    };
    for (Delay d : {Delay{0, 4, 4}, Delay{4, 2, 3}, Delay{4, -10, 0}}) {
        StartdMachine m(string("m"));
        m.KzMachine::set_hierarchical_level_delay(d.stored);
        m.set_hierarchical_level_delay(d.next);
        EXPECT_DOUBLE_EQ(m.get_hierarchical_level_delay(), d.result) << d.stored << " " << d.next;
    }
    machine->clear_changebits();
    machine->set_free_real_memory(1024);
    machine->set_free_real_memory(1100);  // still 1 MB
    machine->set_load_average(machine->get_load_average());
    EXPECT_TRUE(machine->is_changed(KZ_MACHINE_FREE_REAL_MEMORY));
    EXPECT_FALSE(machine->is_changed(KZ_MACHINE_LOAD_AVERAGE));
    machine->set_feature_list(nullptr);
    EXPECT_TRUE(machine->is_changed(KZ_MACHINE_FEATURES));
    // Outside the machine's range nothing is marked.
    machine->setChangebit(99999);
    EXPECT_EQ(machine->changebits().bits().count(), 2);
}

TEST_F(StartdMachineTest, StateTextFromThePolicyAndTheTable) {
    struct Case {
        int max;
        int used;
        const char* state;
    };
    for (Case c : {Case{0, 3, "None"}, Case{2, 2, "Busy"}, Case{2, 1, "Running"}, Case{2, 0, "Idle"}}) {
        KzRunpolicy* p = machine->getCurrentRunpolicy();
        p->maxStarters(c.max);
        p->startersInUse(c.used);
        EXPECT_EQ(machine->stateText(), c.state);
    }
    host.table.drain(StarterTable::DRAIN_PLAIN);
    EXPECT_EQ(machine->stateText(), "Drain");
}

TEST_F(StartdMachineTest, ReportsCarryTheStandardSetAndTheChanges) {
    // A new machine (without a machine group) has the standard set and the feature list marked.
    std::vector<int> first = encodedChanges(StartdMachine::kContextToCollector);
    EXPECT_EQ(first.size(), 28u);
    EXPECT_NE(std::find(first.begin(), first.end(), KZ_MACHINE_FEATURES), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), KZ_MACHINE_RUN_POLICY), first.end());
    // In ascending order, whatever the order of marking.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));

    machine->clear_changebits();
    machine->set_total_real_memory(4096);
    machine->set_cpus(8);
    EXPECT_EQ(encodedChanges(StartdMachine::kContextToResourceManager),
              (std::vector<int>{KZ_MACHINE_CPUS, KZ_MACHINE_TOTAL_REAL_MEMORY}));
    // Any other stream gets the whole machine.
    EXPECT_GT(encodedChanges(0x23000013).size(), 40u);

    // Peers at 140 and later get both SMT attributes after the changes, whatever their bits say.
    Thread::adopt("machine test");
    auto* peer = new KzMachine(string("collector"));
    peer->get_ref("test");
    Thread::current()->set_peer_machine(peer);
    peer->setVersion(139);
    EXPECT_EQ(encodedChanges(StartdMachine::kContextToCollector).size(), 2u);
    peer->setVersion(140);
    EXPECT_EQ(encodedChanges(StartdMachine::kContextToCollector),
              (std::vector<int>{KZ_MACHINE_CPUS, KZ_MACHINE_TOTAL_REAL_MEMORY, KZ_MACHINE_SMT_ORIGINAL_STATE,
                                KZ_MACHINE_SMT_STATE}));
    Thread::current()->set_peer_machine(nullptr);
    peer->rel_ref("test");
}

TEST_F(StartdMachineTest, ResetTakesTheReadingsAndDefaultsAMissingTotal) {
    machine->reset();
    EXPECT_EQ(machine->get_real_memory(), 4096);
    EXPECT_EQ(machine->get_total_real_memory(), 4096);
    EXPECT_EQ(machine->get_free_real_memory(), 2);
    EXPECT_EQ(machine->get_custom_metric(), 1);
    EXPECT_EQ(machine->get_subnet(), "127.0.0");
    std::ofstream(root.file("proc/meminfo")) << "MemTotal:  0 kB\n";
    clock.advance(1);
    machine->reset();
    EXPECT_EQ(machine->get_real_memory(), 16);
    EXPECT_EQ(machine->get_total_real_memory(), 16);
}

// The machine stanza's ARCH and OPSYS, each on its own; what it leaves out comes from uname.
TEST_F(StartdMachineTest, ResetReportsArchitectureAndSystem) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    KzConfig::set_local_host_name("localhost");
    struct Case {
        const char* stanza;
        std::string arch, opsys;
    } cases[] = {
        {"", names.machine, names.sysname},
        {"    ARCH = ppc64\n", "ppc64", names.sysname},
        {"    ARCH = ppc64\n    OPSYS = AIX72\n", "ppc64", "AIX72"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("machine localhost {\n") + c.stanza + "}\n";
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(text.c_str(), "test.conf", set), 0) << parser.errorText().data();
        KzConfig::install(set);
        machine->reset();
        EXPECT_EQ(std::string(machine->get_architecture().data()), c.arch) << c.stanza;
        EXPECT_EQ(std::string(machine->get_opsys().data()), c.opsys) << c.stanza;
        EXPECT_TRUE(machine->is_changed(KZ_MACHINE_ARCHITECTURE));
    }
    KzConfig::set_local_host_name("");
}

TEST_F(StartdMachineTest, StartExpressionChangesForceAReport) {
    KzRunpolicy* p = new KzRunpolicy();
    p->expressions("LoadAvg < 1", "F", "T", "F", "F");
    machine->setCurrentRunpolicy(p);
    // The first evaluation never evaluates START.
    machine->evaluateLoad();
    EXPECT_EQ(host.forced, 0);
    EXPECT_FALSE(machine->firstEvaluation());
    machine->evaluateLoad();
    EXPECT_EQ(host.forced, 0);
    EXPECT_EQ(machine->get_load_average(), 0.25);

    LogCapture log(D_SCHEDULER);
    std::ofstream(root.file("proc/loadavg")) << "3.00 0.20 0.10 1/1 1\n";
    machine->evaluateLoad();
    EXPECT_TRUE(log.contains("START expression evaluation changes from TRUE to FALSE\n")) << log.text();
    EXPECT_EQ(host.forced, 1);
    EXPECT_EQ(machine->lastStartResult(), 0);
    machine->evaluateLoad();
    EXPECT_EQ(host.forced, 1);

    KzRunpolicy* bad = new KzRunpolicy();
    bad->expressions("NoSuchAttribute > 1", "F", "T", "F", "F");
    machine->setCurrentRunpolicy(bad);
    machine->evaluateLoad();
    EXPECT_TRUE(log.contains("Can't evaluate START expression, forcing an update"));
    EXPECT_EQ(host.forced, 2);
    EXPECT_EQ(machine->lastStartResult(), 0);
}

// Within the readings' life the load is read once: the polls that step starts and ends force take the
// same reading, and the START expression is still evaluated at each; a new life reads at once.
TEST_F(StartdMachineTest, TheLoadIsReadOncePerReadingsLife) {
    KzRunpolicy* p = new KzRunpolicy();
    p->expressions("LoadAvg < 1", "F", "T", "F", "F");
    machine->setCurrentRunpolicy(p);
    machine->loadReadingsLife(3600 * 1000);
    machine->evaluateLoad();
    EXPECT_EQ(machine->get_load_average(), 0.25);
    std::ofstream(root.file("proc/loadavg")) << "3.00 0.20 0.10 1/1 1\n";
    machine->evaluateLoad();
    EXPECT_EQ(machine->get_load_average(), 0.25);
    KzRunpolicy* never = new KzRunpolicy();
    never->expressions("F", "F", "T", "F", "F");
    machine->setCurrentRunpolicy(never);
    machine->evaluateLoad();
    EXPECT_EQ(machine->lastStartResult(), 0);
    EXPECT_EQ(host.forced, 1);
    machine->loadReadingsLife(0);
    machine->evaluateLoad();
    EXPECT_EQ(machine->get_load_average(), 3.0);
}

TEST_F(StartdMachineTest, CustomMetricIsTheCommandsExitCode) {
    ProcessMgr::install();
    auto script = [&](const char* name, const char* body) {
        std::string path = root.file(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    };
    EXPECT_EQ(StartdMachine::forkCustomMetric(script("seven", "exit 7").c_str()), 7);
    EXPECT_EQ(StartdMachine::forkCustomMetric(script("killed", "kill -9 $$").c_str()), 1);
    EXPECT_EQ(StartdMachine::forkCustomMetric(root.file("missing").c_str()), 1);
    EXPECT_EQ(StartdMachine::forkCustomMetric("   "), 1);
}

TEST_F(StartdMachineTest, KeyboardIdleTime) {
    machine->reset();
    // Nobody logged in, no devices, no keyboard event: the idle time runs on from a day.
    clock.advance(60);
    EXPECT_EQ(machine->userIdleTime(), 86460);
    // A terminal used 12 s ago; 5 s later, without activity, at most 17.
    touchDevice("tty9", 12);
    login("tty9");
    EXPECT_EQ(machine->userIdleTime(), 12);
    clock.advance(5);
    EXPECT_EQ(machine->userIdleTime(), 17);
    // A device used in the future counts as used now; one that is missing is logged and does not count.
    touchDevice("tty8", -30);
    login("tty8");
    {
        LogCapture log(D_SCHEDULER);
        login("nosuchtty");
        EXPECT_EQ(machine->userIdleTime(), 0);
        EXPECT_TRUE(log.contains("Error on stat(")) << log.text();
    }
    // A keyboard event 3 s before the evaluation, whatever the terminals say.
    ::unlink(root.file("var/run/utmp").c_str());
    std::ofstream(root.file("var/run/utmp")).close();
    machine->xEvent(static_cast<int>(kz_now()) - 3);
    EXPECT_LE(machine->userIdleTime(), 3);
    // Without utmp: the largest int, and the idle bookkeeping stays.
    ::unlink(root.file("var/run/utmp").c_str());
    LogCapture log;
    EXPECT_EQ(machine->userIdleTime(), INT_MAX);
    EXPECT_TRUE(log.contains("fopen failure of /var/run/utmp\n"));
    EXPECT_TRUE(log.contains("Cannot calculate user idle time\n"));
}

}  // namespace

// The CPU topology, SMT control and the switch-adapter refresh of the execution daemon's machine, read from
// (and, for SMT, written into) a fixture tree of /sys and /proc under the system root: two NUMA nodes of
// four cores of two hardware threads each.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CpuTopology.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/MachineContextReport.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "startd/links/SendContextOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/machine/StartdCpuTopology.h"
#include "startd/machine/StartdMachine.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

// A node of sockets x cores x threads under a fresh root: the firmware's core entries, one cpuN directory per
// logical CPU (physical_id N, online 1) with non-CPU entries beside them, and one NUMA node per socket
// whose cpuN entries link to the CPU directories.
class Fixture {
public:
    Fixture(int sockets, int cores, int threads) {
        char tmpl[] = "/tmp/kelda-topology-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::path cpu = root / "sys/devices/system/cpu";
        fs::create_directories(cpu / "cpuidle");
        fs::create_directories(cpu / "cpufreq");
        fs::create_directories(root / "proc/device-tree/cpus/l2-cache@0");
        int per_socket = cores * threads;
        for (int k = 0; k < sockets * cores; ++k) {
            fs::create_directories(root / ("proc/device-tree/cpus/PowerPC,POWER9@" + std::to_string(k * 8)));
        }
        for (int s = 0; s < sockets; ++s) {
            fs::path node = root / ("sys/devices/system/node/node" + std::to_string(s));
            write(node / "meminfo",
                  "Node " + std::to_string(s) + " MemTotal:       16384 kB\nNode 0 MemFree: 1 kB\n");
            for (int i = 0; i < per_socket; ++i) {
                int n = s * per_socket + i;
                write(cpu / ("cpu" + std::to_string(n)) / "physical_id", std::to_string(n) + "\n");
                write(cpu / ("cpu" + std::to_string(n)) / "online", "1\n");
                fs::create_symlink("../../cpu/cpu" + std::to_string(n), node / ("cpu" + std::to_string(n)));
            }
        }
        write(root / "sys/devices/system/node/online", "0-" + std::to_string(sockets - 1) + "\n");
        kz_set_system_root(string(root.c_str()));
    }
    ~Fixture() {
        kz_set_system_root(string());
        fs::remove_all(root);
    }
    fs::path online(int cpu) const {
        return root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "online";
    }
    void set_online(int cpu, bool on) const { write(online(cpu), on ? "1\n" : "0\n"); }
    // The CPUs whose online file reads 1.
    std::string online_cpus(int n) const {
        std::string out;
        for (int c = 0; c < n; ++c) {
            out += read(online(c)) == "1" ? '1' : '0';
        }
        return out;
    }
    fs::path root;
};

class Topology : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        register_startd_topology_allocators();
        machine = new StartdMachine(string("node1"));
        machine->get_ref("test");
    }
    void TearDown() override { machine->rel_ref("test"); }

    // One evaluation of the topology, as evaluateConfig makes it: the bits it marked.
    std::vector<KZ_Specification> evaluate() {
        machine->clear_changebits();
        machine->lockWrite("test");
        machine->evaluateCPU();
        machine->evaluateMCM();
        machine->evaluatePCore();
        machine->evaluateSMT();
        machine->unlock("test");
        std::vector<KZ_Specification> marked;
        for (KZ_Specification s : {KZ_MACHINE_CPU_MANAGER, KZ_MACHINE_MCM_MANAGER, KZ_MACHINE_PCORE_MANAGER,
                                   KZ_MACHINE_SMT_STATE}) {
            if (machine->is_changed(s)) {
                marked.push_back(s);
            }
        }
        return marked;
    }
    std::string available() { return machine->cpuManager()->availCpusBArray().to_string().data(); }
    std::vector<std::string> mcms() {
        std::vector<std::string> out;
        for (KzMcm* m : machine->mcmManager()->mcms()) {
            out.push_back(std::to_string(m->mcmId()) + "/" + std::to_string(m->getPhysicalId()) + ":" +
                          m->cpus().to_string().data());
        }
        return out;
    }
    std::vector<std::string> cores() {
        std::vector<std::string> out;
        for (KzPCore* c : machine->pcoreManager()->cores()) {
            out.push_back(std::to_string(c->coreId()) + ":" + c->cpus().to_string().data());
        }
        return out;
    }
    void record_smt(int state) { machine->set_smt_state(state); }

    StartdMachine* machine = nullptr;
};

TEST_F(Topology, TwoSocketsOfFourCoresOfTwoThreads) {
    Fixture fx(2, 4, 2);
    int smt = -1;
    machine->buildSmtOrigState(&smt);
    EXPECT_EQ(smt, 1);
    record_smt(smt);

    using V = std::vector<KZ_Specification>;
    EXPECT_EQ(evaluate(), (V{KZ_MACHINE_CPU_MANAGER, KZ_MACHINE_MCM_MANAGER, KZ_MACHINE_PCORE_MANAGER}));
    EXPECT_EQ(available(), "0-15");
    EXPECT_EQ(mcms(), (std::vector<std::string>{"0/0:0-7", "1/1:8-15"}));
    EXPECT_EQ(cores(), (std::vector<std::string>{"0:0-1", "1:2-3", "2:4-5", "3:6-7", "4:8-9", "5:10-11",
                                                 "6:12-13", "7:14-15"}));
    EXPECT_EQ(StartdLinuxPCoreManager::findNumCores(), 8);
    EXPECT_EQ(StartdLinuxPCoreManager::findNumCpus(), 16);
    // Nothing changed: nothing is marked.
    EXPECT_EQ(evaluate(), V{});

    // A thread taken offline leaves every set; the node sees it as an outside SMT change (one core at one
    // thread: SMT off).
    fx.set_online(5, false);
    LogCapture log(D_SCHEDULER);
    EXPECT_EQ(evaluate(), (V{KZ_MACHINE_CPU_MANAGER, KZ_MACHINE_MCM_MANAGER, KZ_MACHINE_PCORE_MANAGER,
                             KZ_MACHINE_SMT_STATE}));
    EXPECT_EQ(available(), "0-4,6-15");
    EXPECT_EQ(mcms()[0], "0/0:0-4,6-7");
    EXPECT_EQ(cores()[2], "2:4");
    EXPECT_EQ(machine->get_smt_state(), 0);
    EXPECT_TRUE(log.contains("SMT state changed to SMT_DISABLED from SMT_ENABLED outside of Keldane!"));
    fx.set_online(5, true);
    evaluate();

    // A node without memory: its CPUs leave the usable set, its MCM keeps the set it had (and reports no
    // change), its cores lose their threads.
    write(fx.root / "sys/devices/system/node/node1/meminfo", "Node 1 MemTotal:       0 kB\n");
    EXPECT_EQ(evaluate(), (V{KZ_MACHINE_PCORE_MANAGER}));
    EXPECT_EQ(available(), "0-7");
    EXPECT_EQ(mcms()[1], "1/1:8-15");
    EXPECT_EQ(cores()[5], "5:");

    // A node that disappears takes its MCM with it.
    fs::remove_all(fx.root / "sys/devices/system/node/node1");
    EXPECT_EQ(evaluate(), (V{KZ_MACHINE_CPU_MANAGER, KZ_MACHINE_MCM_MANAGER, KZ_MACHINE_PCORE_MANAGER}));
    EXPECT_EQ(mcms(), (std::vector<std::string>{"0/0:0-7"}));
}

// With a life set (the daemon's report interval), the topology's files are read once for every evaluation
// within it: an outside change waits for the life's end; forgetting, a new life or an SMT switch of the
// daemon's own reads them anew.
TEST_F(Topology, ReadingsAreKeptForTheirLifeAndReadAnewAfterAnSmtSwitch) {
    Fixture fx(1, 4, 2);
    record_smt(1);
    struct Life {
        ~Life() { set_cpu_readings_life(0); }
    } life;
    set_cpu_readings_life(3600 * 1000);
    using V = std::vector<KZ_Specification>;
    evaluate();
    EXPECT_EQ(available(), "0-7");
    fx.set_online(5, false);
    EXPECT_EQ(evaluate(), V{});
    EXPECT_EQ(available(), "0-7");
    forget_cpu_readings();
    EXPECT_EQ(evaluate(), (V{KZ_MACHINE_CPU_MANAGER, KZ_MACHINE_MCM_MANAGER, KZ_MACHINE_PCORE_MANAGER,
                             KZ_MACHINE_SMT_STATE}));
    EXPECT_EQ(available(), "0-4,6-7");
    fx.set_online(5, true);
    EXPECT_EQ(evaluate(), V{});
    // The switch sees the files as they are, and the next evaluation what it wrote.
    EXPECT_EQ(StartdLinuxPCoreManager::disableSMT(), 1);
    EXPECT_EQ(fx.online_cpus(8), "10101010");
    evaluate();
    EXPECT_EQ(available(), "0,2,4,6");
    EXPECT_EQ(StartdLinuxPCoreManager::findSmtState(), 0);
    // Without a life every evaluation reads the files.
    set_cpu_readings_life(0);
    fx.set_online(7, true);
    evaluate();
    EXPECT_EQ(available(), "0,2,4,6-7");
}

TEST_F(Topology, CpuLimitTakesThePreferredSetOrTheLowestCpus) {
    Fixture fx(1, 4, 2);
    record_smt(1);
    fx.set_online(1, false);
    CpuManager* cpus = machine->cpuManager();
    struct Case {
        int limit;
        std::vector<int> preferred;
        const char* available;
    };
    const Case cases[] = {
        {-1, {}, "0,2-7"},
        {0, {}, "0,2-7"},
        {4, {}, "0,2-4"},
        // Exactly four preferred: those, less the ones offline.
        {4, {1, 5, 6, 7}, "5-7"},
        // Not four: the lowest four online.
        {4, {5, 6}, "0,2-4"},
    };
    for (const Case& c : cases) {
        cpus->cpuLimit(c.limit);
        BitArray preferred;
        for (int p : c.preferred) {
            preferred.set(p);
        }
        cpus->preferredCpus(preferred);
        cpus->evaluate();
        EXPECT_EQ(available(), c.available) << "limit " << c.limit;
    }
}

TEST_F(Topology, NodeWithoutFirmwareCoresNumbersItsCpusByName) {
    Fixture fx(1, 2, 2);
    fs::remove_all(fx.root / "proc/device-tree");
    for (int c = 0; c < 4; ++c) {
        fs::remove(fx.root / ("sys/devices/system/cpu/cpu" + std::to_string(c)) / "physical_id");
    }
    fx.set_online(3, false);
    int smt = -1;
    machine->buildSmtOrigState(&smt);
    EXPECT_EQ(smt, 2);
    record_smt(smt);
    evaluate();
    // The names give the ids; the CPU manager does not read the online files on this path, the MCM does.
    EXPECT_EQ(available(), "0-3");
    EXPECT_EQ(mcms(), (std::vector<std::string>{"0/0:0-2"}));
    EXPECT_TRUE(cores().empty());
    // Nothing is switched on such a node, and the outside-change check is skipped.
    EXPECT_EQ(StartdLinuxPCoreManager::disableSMT(), 1);
    EXPECT_EQ(fx.online_cpus(4), "1110");
    EXPECT_FALSE(machine->is_changed(KZ_MACHINE_SMT_STATE));
}

// An x86 node: no firmware device tree and no physical_id files; the kernel's topology directories name
// each CPU's core and its siblings, which it numbers apart (n and n + cores). CPU 0 has no online file.
void make_x86(const Fixture& fx, const std::vector<std::string>& siblings) {
    fs::remove_all(fx.root / "proc/device-tree");
    for (size_t c = 0; c < siblings.size(); ++c) {
        fs::path cpu = fx.root / ("sys/devices/system/cpu/cpu" + std::to_string(c));
        fs::remove(cpu / "physical_id");
        write(cpu / "topology/thread_siblings_list", siblings[c] + "\n");
    }
    fs::remove(fx.online(0));
}

TEST_F(Topology, X86CoresAndThreadsComeFromTheKernelsSiblingLists) {
    Fixture fx(1, 4, 2);
    make_x86(fx, {"0,4", "1,5", "2,6", "3,7", "0,4", "1,5", "2,6", "3,7"});
    EXPECT_EQ(StartdLinuxPCoreManager::findNumCores(), 4);
    EXPECT_EQ(StartdLinuxPCoreManager::findNumCpus(), 8);
    EXPECT_EQ(StartdLinuxPCoreManager::findSmtState(), 1);
    record_smt(1);
    evaluate();
    EXPECT_EQ(available(), "0-7");
    EXPECT_EQ(cores().size(), 4u);
    EXPECT_EQ(
        cores().front(), "0:" + [] {
            BitArray b;
            b.set(0);
            b.set(4);
            return std::string(b.to_string().data());
        }());

    // SMT off takes the second thread of each core (4-7) offline, never a core's first thread.
    LogCapture log;
    EXPECT_EQ(StartdLinuxPCoreManager::disableSMT(), 1);
    EXPECT_EQ(read(fx.online(1)), "1");
    for (int c = 4; c < 8; ++c) {
        EXPECT_EQ(read(fx.online(c)), "0") << c;
    }
    EXPECT_EQ(StartdLinuxPCoreManager::findSmtState(), 0);
    // A CPU taken offline may lose its topology directory: its core is still known.
    fs::remove_all(fx.root / "sys/devices/system/cpu/cpu7/topology");
    EXPECT_EQ(StartdLinuxPCoreManager::enableSMT(1), 1);
    for (int c = 1; c < 8; ++c) {
        EXPECT_EQ(read(fx.online(c)), "1") << c;
    }
    EXPECT_EQ(StartdLinuxPCoreManager::findSmtState(), 1);
    evaluate();
    EXPECT_EQ(available(), "0-7");
    EXPECT_FALSE(log.contains("Cannot open file"));
}

TEST_F(Topology, X86HalfStateOnCoresOfFourThreads) {
    Fixture fx(1, 2, 4);
    make_x86(fx, {"0,2,4,6", "1,3,5,7", "0,2,4,6", "1,3,5,7", "0,2,4,6", "1,3,5,7", "0,2,4,6", "1,3,5,7"});
    EXPECT_EQ(StartdLinuxPCoreManager::enableSMT(3), 1);
    EXPECT_EQ(fx.online_cpus(8).substr(1), "1110000");
    EXPECT_EQ(StartdLinuxPCoreManager::findSmtState(), 3);
}

// A topology file this kind of node lacks is logged once per run, not at every reading.
TEST_F(Topology, AMissingTopologyFileIsLoggedOncePerRun) {
    Fixture fx(1, 2, 2);
    fs::remove_all(fx.root / "proc/device-tree");
    for (int c = 0; c < 4; ++c) {
        fs::remove(fx.root / ("sys/devices/system/cpu/cpu" + std::to_string(c)) / "physical_id");
    }
    record_smt(2);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        evaluate();
        StartdLinuxPCoreManager::findSmtState();
    }
    int always = 0;
    for (const LogCapture::Message& m : log.messages()) {
        if (m.flags == D_ALWAYS && m.text.find("cpu1/physical_id") != std::string::npos) {
            ++always;
        }
    }
    EXPECT_EQ(always, 1) << log.text();
    EXPECT_EQ(log.count("Cannot open file /proc/device-tree/cpus"), 1) << log.text();
}

TEST(DeviceMcm, TheAssociativityPropertyOfTheDeviceGivesItsMcm) {
    Fixture fx(1, 1, 2);
    struct Case {
        const char* device;
        std::vector<uint32_t> cells;  // empty: no property
        int mcm;
    };
    const Case cases[] = {
        {"ib0", {4, 0, 0, 1, 1}, 1},
        {"ib1", {3, 0, 0, 7}, 7},
        {"ib2", {2, 0, 5}, -1},
        {"ib3", {}, -1},
        {"eth9", {}, -1},  // no devspec at all
    };
    for (const Case& c : cases) {
        std::string spec = std::string("/pci@8000000200") + c.device;
        if (std::string(c.device) != "eth9") {
            write(fx.root / "sys/class/net" / c.device / "device/devspec", " " + spec + "\n");
        }
        if (!c.cells.empty()) {
            fs::path prop = fx.root / ("proc/device-tree" + spec) / "qxv,associativity";
            fs::create_directories(prop.parent_path());
            std::ofstream out(prop, std::ios::binary);
            for (uint32_t cell : c.cells) {
                uint32_t be = htonl(cell);
                out.write(reinterpret_cast<const char*>(&be), sizeof be);
            }
        }
    }
    StartdLinuxMcmManager manager;
    LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(manager.getDeviceMcmId(c.device), c.mcm) << c.device;
    }
    EXPECT_TRUE(log.contains("The MCM id is not found in associativity_vector"));
}

TEST(SmtControl, SwitchesWriteTheOnlineFilesOfEachCore) {
    struct Case {
        int cores;
        int threads;
        const char* what;
        int state;
        const char* online;  // CPU 0 first
        int found;
    };
    const Case cases[] = {
        {2, 4, "half", 3, "11001100", 3},
        {2, 2, "half", 3, "1010", 0},
        {2, 4, "off", 0, "10001000", 0},
        {2, 4, "on", 1, "11111111", 1},
    };
    for (const Case& c : cases) {
        Fixture fx(1, c.cores, c.threads);
        int n = c.cores * c.threads;
        // Start from SMT off so that every switch has something to write.
        for (int cpu = 0; cpu < n; ++cpu) {
            fx.set_online(cpu, cpu % c.threads == 0);
        }
        int ok = c.state == 0 ? StartdLinuxPCoreManager::disableSMT()
                              : StartdLinuxPCoreManager::enableSMT(c.state);
        EXPECT_EQ(ok, 1) << c.what;
        EXPECT_EQ(fx.online_cpus(n), c.online) << c.what << " " << c.cores << "x" << c.threads;
        EXPECT_EQ(StartdLinuxPCoreManager::findSmtState(), c.found) << c.what;
    }
}

TEST(SmtControl, AnOnlineFileThatCannotBeOpenedFailsTheSwitch) {
    Fixture fx(1, 2, 2);
    fs::remove(fx.online(3));
    LogCapture log;
    EXPECT_EQ(StartdLinuxPCoreManager::disableSMT(), 0);
    EXPECT_EQ(fx.online_cpus(3), "101");
    EXPECT_TRUE(log.contains("Cannot open file /sys/devices/system/cpu/cpu3/online"));
}

// The configuration of a one-machine cluster of node7, for a daemon made in the test.
void configure_node7() {
    Startd::installFactories();
    KzConfig::set_local_host_name("node7");
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText("machine node7 {\n}\n", "test.conf", set), 0);
    KzConfig::install(set);
}

TEST(SmtControl, StepSwitchRecordsTheStateOrPutsTheOldOneBack) {
    ASSERT_NO_FATAL_FAILURE(configure_node7());
    Startd daemon;
    StartdMachine* machine = StartdMachine::local();
    ASSERT_NE(machine, nullptr);
    Fixture fx(1, 2, 2);
    machine->set_smt_state(1);
    Ref<StartdStep> step(new StartdStep(), "test");

    EXPECT_EQ(step->disableSMT(), 0);
    EXPECT_EQ(fx.online_cpus(4), "1010");
    EXPECT_EQ(machine->get_smt_state(), 0);
    EXPECT_EQ(step->enableSMT(1), 0);
    EXPECT_EQ(fx.online_cpus(4), "1111");
    EXPECT_EQ(machine->get_smt_state(), 1);

    // A thread whose online file cannot be opened: the switch fails, the recorded state stays and the node
    // is put back into it.
    fs::remove(fx.online(3));
    LogCapture log;
    EXPECT_EQ(step->disableSMT(), -1);
    EXPECT_EQ(machine->get_smt_state(), 1);
    EXPECT_EQ(fx.online_cpus(3), "111");
    EXPECT_TRUE(log.contains("int StartdStep::disableSMT(): Failed to disable SMT."));
    EXPECT_TRUE(log.contains("Try restoring the SMT state to SMT_ENABLED after above failure."));

    machine->set_smt_state(0);
    fx.set_online(1, false);
    EXPECT_EQ(step->enableSMT(1), -1);
    EXPECT_EQ(machine->get_smt_state(), 0);
    EXPECT_EQ(fx.online_cpus(3), "101");
    EXPECT_TRUE(log.contains("Try restoring the SMT state to SMT_DISABLED after above failure."));
}

// A not-shared parallel step's SMT request is carried out before it starts and the boot state put back at its
// end, on an x86 node (siblings n and n + 4); a shared step's request is ignored.
TEST(SmtControl, AStepsSmtRequestHoldsWhileItRuns) {
    ASSERT_NO_FATAL_FAILURE(configure_node7());
    Startd daemon;
    StartdMachine* machine = StartdMachine::local();
    ASSERT_NE(machine, nullptr);
    auto make_step = [](int usage, int smt) {
        Ref<StartdStep> step(new StartdStep(), "test");
        step->id(string("node7.1.0"));
        step->jobType(Step::PARALLEL_JOB);
        auto* vars = new StepVars();
        vars->nodeUsage(usage);
        vars->smtRequest(smt);
        step->stepVars(vars);
        return step;
    };
    {
        Fixture fx(1, 4, 2);
        make_x86(fx, {"0,4", "1,5", "2,6", "3,7", "0,4", "1,5", "2,6", "3,7"});
        machine->set_smt_original_state(1);
        machine->set_smt_state(1);
        LogCapture log;
        Ref<StartdStep> step = make_step(StepVars::NOT_SHARED, StepVars::SMT_NO);
        step->applySmtRequest();
        EXPECT_EQ(fx.online_cpus(8).substr(1), "1110000");
        EXPECT_EQ(machine->get_smt_state(), 0);
        step->restoreSmt();
        EXPECT_EQ(fx.online_cpus(8).substr(1), "1111111");
        EXPECT_EQ(machine->get_smt_state(), 1);
        EXPECT_TRUE(log.contains("Restore SMT original state for step node7.1.0"));
        // Restored once: a second end writes nothing.
        fx.set_online(5, false);
        step->restoreSmt();
        EXPECT_EQ(read(fx.online(5)), "0");

        // A recovery starter takes the step over (its starter is gone): the boot state is put back.
        fx.set_online(5, true);
        step->applySmtRequest();
        EXPECT_EQ(machine->get_smt_state(), 0);
        step->reapplySmtRequest();
        EXPECT_EQ(fx.online_cpus(8).substr(1), "1111111");
        EXPECT_EQ(machine->get_smt_state(), 1);
        EXPECT_TRUE(
            log.contains("SMT is not requested for step node7.1.0. SMT original state=SMT_ENABLED. SMT "
                         "state=SMT_DISABLED."));

        Ref<StartdStep> shared = make_step(StepVars::SHARED, StepVars::SMT_NO);
        fx.set_online(5, true);
        shared->applySmtRequest();
        EXPECT_EQ(fx.online_cpus(8).substr(1), "1111111");
        EXPECT_TRUE(log.contains("The SMT request is ignored."));
    }
    {
        // Booted half (2 cores of 4 threads, two on each): on while the step runs, half again after it.
        Fixture fx(1, 2, 4);
        make_x86(fx,
                 {"0,2,4,6", "1,3,5,7", "0,2,4,6", "1,3,5,7", "0,2,4,6", "1,3,5,7", "0,2,4,6", "1,3,5,7"});
        ASSERT_EQ(StartdLinuxPCoreManager::enableSMT(3), 1);
        machine->set_smt_original_state(3);
        machine->set_smt_state(3);
        Ref<StartdStep> step = make_step(StepVars::NOT_SHARED, StepVars::SMT_YES);
        step->applySmtRequest();
        EXPECT_EQ(fx.online_cpus(8).substr(1), "1111111");
        EXPECT_EQ(machine->get_smt_state(), 1);
        step->restoreSmt();
        EXPECT_EQ(fx.online_cpus(8).substr(1), "1110000");
        EXPECT_EQ(machine->get_smt_state(), 3);
    }
}

TEST_F(Topology, ReportCarriesTheCpuListsToTheCollector) {
    Fixture fx(2, 4, 2);
    record_smt(1);
    Ref<KzMachineGroupInstance> instance(new KzMachineGroupInstance(), "test");
    instance->name("default.0");
    instance->add_machine(machine);
    machine->set_machine_group_instance(instance.get());
    evaluate();
    SendContextOutboundTransaction t(SendContextOutboundTransaction::TO_COLLECTOR, machine, nullptr);
    ASSERT_TRUE(t.encoded());
    MachineContextReport report;
    ASSERT_EQ(decode_machine_context(t.buffer(), report), 1);
    KzMachine* got = report.machine;
    EXPECT_EQ(got->cpuManager()->availCpusBArray().to_string(), "0-15");
    ASSERT_EQ(got->mcmManager()->mcms().size(), 2u);
    EXPECT_EQ(got->mcmManager()->mcms()[1]->getPhysicalId(), 1);
    EXPECT_EQ(got->mcmManager()->mcms()[1]->cpus().to_string(), "8-15");
    ASSERT_EQ(got->pcoreManager()->cores().size(), 8u);
    EXPECT_EQ(got->pcoreManager()->cores()[7]->cpus().to_string(), "14-15");
    machine->set_machine_group_instance(nullptr);
}

// A switch adapter whose refresh fails.
class FailingSwitch : public KzSwitchAdapter {
public:
    using KzSwitchAdapter::KzSwitchAdapter;
    int record_status(string& error) override {
        error = "sw1: the adapter does not answer";
        return 1;
    }
};

TEST_F(Topology, SwitchAdapterRefreshMarksTheAdaptersOnlyWhenItsStateChanged) {
    Ref<KzSwitchAdapter> sw(new KzSwitchAdapter(string("sw0")), "test");
    Ref<KzSwitchAdapter> dead(new FailingSwitch(string("sw1")), "test");
    sw->configure(4, 7, 1);
    UiLink<KzAdapter>* cursor = nullptr;
    machine->adapters().insert_last(sw.get(), cursor);
    machine->adapters().insert_last(dead.get(), cursor);
    auto refresh = [this] {
        machine->clear_changebits();
        machine->evaluateSwitch();
        return machine->is_changed(KZ_MACHINE_ADAPTERS);
    };
    LogCapture log;
    EXPECT_TRUE(refresh());  // the first refresh finds the configured windows
    EXPECT_EQ(sw->availableWindows(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(refresh());
    SimpleVector<int> failed(0, 5);
    failed.insert(2);
    sw->windowFailure(failed, string("unload failed"));
    EXPECT_TRUE(refresh());
    EXPECT_EQ(sw->availableWindows(), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(sw->resourceValue(2), 0);
    EXPECT_FALSE(refresh());
    // The failing adapter's reason is logged at every check, and it never marks anything.
    EXPECT_EQ(log.count("sw1: the adapter does not answer"), 4);
    machine->adapters().clearList();
}

}  // namespace

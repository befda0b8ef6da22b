// The CPU affinity table on this host's own CPUs: units reserved for steps, starters (child processes
// here) bound to them with the kernel's affinity calls, released, and found again after a restart.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/config/KzConfig.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"

namespace {

bool configure(const char* mode) {
    std::string text = std::string("CPU_AFFINITY_MODE = ") + mode + "\nmachine node7 {\n}\n";
    KzConfigParser parser;
    KzStanzaSet set;
    if (parser.parseText(text.c_str(), "test.conf", set) != 0) {
        ADD_FAILURE() << parser.errorText().data();
        return false;
    }
    KzConfig::set_local_host_name("node7");
    KzConfig::install(set);
    return true;
}

// A stand-in starter: a child that waits to be killed.
class Child {
public:
    Child() {
        pid = ::fork();
        if (pid == 0) {
            for (;;) {
                ::pause();
            }
        }
    }
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::set<int> cpus() const {
        cpu_set_t m;
        CPU_ZERO(&m);
        std::set<int> out;
        if (::sched_getaffinity(pid, sizeof m, &m) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &m)) {
                    out.insert(c);
                }
            }
        }
        return out;
    }
    pid_t pid;
};

// The CPUs this process may run on, lowest first: the daemon hands out only those (a node's daemon may be
// confined to some of the machine's CPUs, as a test run under taskset is).
std::vector<int> usable_cpus() {
    std::vector<int> out;
    cpu_set_t m;
    CPU_ZERO(&m);
    if (::sched_getaffinity(0, sizeof m, &m) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &m)) {
                out.push_back(c);
            }
        }
    }
    return out;
}

int online() {
    return static_cast<int>(usable_cpus().size());
}

TEST(CpuAffinity, LogicalUnitsAreHandedOutInOrderAndFreedOnce) {
    ASSERT_TRUE(configure("LOGICAL"));
    int n = online();
    if (n < 2) {
        GTEST_SKIP() << "needs two online CPUs";
    }
    StartdLinuxCpuAffinity table;
    EXPECT_EQ(table.total(), -1);
    EXPECT_EQ(table.reserveCpu("node7.1.0"), n - 1);
    EXPECT_EQ(table.total(), n);
    EXPECT_EQ(table.reserveCpu("node7.2.0"), n - 2);
    Child first, second;
    EXPECT_EQ(table.setAffinity("node7.1.0", first.pid), 0);
    EXPECT_EQ(table.setAffinity("node7.2.0", second.pid), 0);
    const std::vector<int> cpus = usable_cpus();
    EXPECT_EQ(first.cpus(), std::set<int>{cpus[0]});
    EXPECT_EQ(second.cpus(), std::set<int>{cpus[1]});
    EXPECT_EQ(table.table()[1].pid, second.pid);

    // A recovery starter takes over the first step's tasks: the unit is its; the old starter holds none.
    Child recovery;
    EXPECT_EQ(table.moveAffinity("node7.1.0", first.pid, recovery.pid), 0);
    EXPECT_EQ(table.table()[0].pid, recovery.pid);
    EXPECT_EQ(table.moveAffinity("node7.1.0", first.pid, recovery.pid), -1);
    EXPECT_EQ(table.available(), n - 2);
    EXPECT_EQ(table.moveAffinity("node7.1.0", recovery.pid, first.pid), 0);

    // The step's entry goes, then its starter is reaped: the unit is freed once.
    EXPECT_EQ(table.clearAffinity("node7.1.0", first.pid), n - 1);
    EXPECT_EQ(table.clearAffinity("UNSPEC", first.pid), -1);
    EXPECT_EQ(table.available(), n - 1);
    // A rejected step gives its reservation back without a unit.
    EXPECT_EQ(table.reserveCpu("node7.3.0"), n - 2);
    EXPECT_EQ(table.releaseCpu("node7.3.0"), n - 1);

    // Every unit reserved: the next reservation is refused (the step is rejected).
    for (int i = 0; i < n - 1; ++i) {
        EXPECT_GE(table.reserveCpu("node7.9.0"), 0);
    }
    EXPECT_EQ(table.reserveCpu("node7.10.0"), -1);

    // After a restart the running starter is found again by its mask, and the next one gets the first
    // free unit.
    StartdLinuxCpuAffinity restarted;
    EXPECT_EQ(restarted.reserveCpu("node7.2.0"), n - 1);
    EXPECT_EQ(restarted.recoverCpu("node7.2.0", second.pid), n - 1);
    EXPECT_EQ(restarted.table()[1].pid, second.pid);
    EXPECT_EQ(restarted.reserveCpu("node7.4.0"), n - 2);
    Child third;
    EXPECT_EQ(restarted.setAffinity("node7.4.0", third.pid), 0);
    EXPECT_EQ(third.cpus(), std::set<int>{cpus[0]});
}

TEST(CpuAffinity, FailedBindingFreesItsUnit) {
    ASSERT_TRUE(configure("LOGICAL"));
    StartdLinuxCpuAffinity table;
    int n = online();
    EXPECT_EQ(table.reserveCpu("node7.1.0"), n - 1);
    pid_t gone;
    {
        Child c;
        gone = c.pid;
    }
    EXPECT_EQ(table.setAffinity("node7.1.0", gone), -1);
    EXPECT_EQ(table.available(), n);
    EXPECT_EQ(table.table()[0].pid, 0);
    EXPECT_EQ(table.clearAffinity("UNSPEC", gone), -1);
    EXPECT_EQ(table.available(), n);
}

TEST(CpuAffinity, PhysicalUnitsAreWholePackages) {
    ASSERT_TRUE(configure("PHYSICAL"));
    StartdLinuxCpuAffinity table;
    int left = table.reserveCpu("node7.1.0");
    int units = table.total();
    if (units < 0) {
        GTEST_SKIP() << "the processor's packages cannot be told (neither Intel nor AMD)";
    }
    EXPECT_EQ(left, units - 1);
    // The units' masks share out the online CPUs, each to one package.
    std::set<int> seen;
    std::set<int> packages;
    for (const auto& e : table.table()) {
        EXPECT_TRUE(CPU_ISSET(e.lcpu, &e.mask));
        packages.insert(e.pcpu);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &e.mask)) {
                EXPECT_TRUE(seen.insert(c).second) << "CPU " << c << " in two units";
            }
        }
    }
    EXPECT_EQ(static_cast<int>(packages.size()), units);
    EXPECT_EQ(static_cast<int>(seen.size()), online());
}

TEST(CpuAffinity, OtherModesBindNothing) {
    ASSERT_TRUE(configure("NONE"));
    StartdLinuxCpuAffinity table;
    EXPECT_EQ(table.reserveCpu("node7.1.0"), -1);
    EXPECT_EQ(table.available(), -1);
    Child c;
    EXPECT_EQ(table.setAffinity("node7.1.0", c.pid), -2);
    EXPECT_EQ(table.available(), -1);
}

TEST(CpuAffinity, MaskTextRunsFromTheTotalDownToCpuZero) {
    ASSERT_TRUE(configure("LOGICAL"));
    StartdLinuxCpuAffinity table;
    cpu_set_t m;
    CPU_ZERO(&m);
    CPU_SET(0, &m);
    EXPECT_EQ(std::string(table.printCpuMask(m).data()), "");
    table.reserveCpu("node7.1.0");
    std::string text = table.printCpuMask(m).data();
    EXPECT_EQ(static_cast<int>(text.size()), table.total() + 1);
    EXPECT_EQ(text.back(), '1');
    EXPECT_EQ(text.find('1'), text.size() - 1);
}

// The identification instruction of a made-up machine: the vendor's name, and on leaf 1 an APIC id that is
// the number of the CPU the caller runs on, with packages of `per_package` logical CPUs.
class FakeCpuId : public CpuIdentification {
public:
    FakeCpuId(uint32_t vendor, uint32_t per_package) : vendor_(vendor), per_package_(per_package) {}
    void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) override {
        *eax = *ecx = *edx = 0;
        if (leaf == 0) {
            *ebx = vendor_;
            return;
        }
        uint32_t apic = static_cast<uint32_t>(::sched_getcpu());
        *ebx = (apic << 24) | (per_package_ << 16);
    }

private:
    uint32_t vendor_;
    uint32_t per_package_;
};

constexpr uint32_t kIntel = 0x756e6547;

// Runs the calling thread on the CPUs given for the scope (a daemon started under taskset).
class ThreadMask {
public:
    explicit ThreadMask(const std::set<int>& cpus) {
        CPU_ZERO(&saved_);
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t m;
        CPU_ZERO(&m);
        for (int c : cpus) {
            CPU_SET(c, &m);
        }
        ok = ::sched_setaffinity(0, sizeof m, &m) == 0;
    }
    ~ThreadMask() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok = false;

private:
    cpu_set_t saved_;
};

// A system root whose kernel lists the given CPUs online ("" writes no list at all).
class OnlineFixture {
public:
    explicit OnlineFixture(const std::string& online) {
        char tmpl[] = "/tmp/affinity-root-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/sys/devices/system/cpu");
        if (!online.empty()) {
            FILE* f = std::fopen((root_ + "/sys/devices/system/cpu/online").c_str(), "w");
            std::fprintf(f, "%s\n", online.c_str());
            std::fclose(f);
        }
        kz_set_system_root(root_.c_str());
    }
    ~OnlineFixture() {
        kz_set_system_root("");
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
};

std::vector<int> unit_cpus(const StartdLinuxCpuAffinity& table) {
    std::vector<int> out;
    for (const auto& e : table.table()) {
        out.push_back(e.lcpu);
    }
    return out;
}

// The units are the CPUs both online and in the daemon's own mask: an offline CPU or a CPU outside a
// taskset is left out (and costs no step a rejection), whatever the count of online processors says.
TEST(CpuAffinity, UnitsAreTheOnlineCpusOfTheDaemonsMask) {
    ASSERT_TRUE(configure("LOGICAL"));
    if (online() < 4) {
        GTEST_SKIP() << "needs four online CPUs";
    }
    struct Case {
        const char* what;
        std::string online;
        std::set<int> mask;
        std::vector<int> units;
    } cases[] = {
        {"taskset 0,2,3, all online", "0-" + std::to_string(online() - 1), {0, 2, 3}, {0, 2, 3}},
        {"CPU 1 offline, taskset 0-3", "0,2-3", {0, 1, 2, 3}, {0, 2, 3}},
        {"no online list: the mask alone", "", {1, 3}, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnlineFixture root(c.online);
        ThreadMask mask(c.mask);
        ASSERT_TRUE(mask.ok);
        StartdLinuxCpuAffinity table;
        EXPECT_EQ(table.reserveCpu("node7.1.0"), static_cast<int>(c.units.size()) - 1);
        EXPECT_EQ(unit_cpus(table), c.units);
        // Every unit can be reserved and bound; the next step is refused.
        for (size_t i = 1; i < c.units.size(); ++i) {
            EXPECT_GE(table.reserveCpu("node7.2.0"), 0);
        }
        EXPECT_EQ(table.reserveCpu("node7.3.0"), -1);
        Child child;
        EXPECT_EQ(table.setAffinity("node7.1.0", child.pid), 0);
        EXPECT_EQ(child.cpus(), std::set<int>{c.units.front()});
        // The mask text runs from the highest CPU of the table down to CPU 0.
        std::string text = table.printCpuMask(table.table().back().mask).data();
        EXPECT_EQ(text.size(), static_cast<size_t>(c.units.back() + 1));
        EXPECT_EQ(text.front(), '1');
    }
}

// PHYSICAL mode on a made-up machine of two packages of four: two units, each its package's mask; a
// processor of an unknown vendor builds no table and every step is refused.
TEST(CpuAffinity, PhysicalUnitsFollowTheIdentificationInstruction) {
    ASSERT_TRUE(configure("PHYSICAL"));
    if (online() < 8) {
        GTEST_SKIP() << "needs eight online CPUs";
    }
    OnlineFixture root("0-7");
    ThreadMask mask({0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_TRUE(mask.ok);
    {
        FakeCpuId intel(kIntel, 4);
        StartdLinuxCpuAffinity table(&intel);
        EXPECT_EQ(table.reserveCpu("node7.1.0"), 1);
        std::vector<StartdLinuxCpuAffinity::_cpu_map> units = table.table();
        ASSERT_EQ(units.size(), 2u);
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(units[static_cast<size_t>(p)].pcpu, p);
            EXPECT_EQ(units[static_cast<size_t>(p)].lcpu, 4 * p);
            for (int c = 0; c < 8; ++c) {
                EXPECT_EQ(CPU_ISSET(c, &units[static_cast<size_t>(p)].mask) != 0, c / 4 == p) << c;
            }
        }
        Child child;
        EXPECT_EQ(table.setAffinity("node7.1.0", child.pid), 0);
        EXPECT_EQ(child.cpus(), (std::set<int>{0, 1, 2, 3}));
    }
    {
        FakeCpuId unknown(0x12345678, 4);
        StartdLinuxCpuAffinity table(&unknown);
        EXPECT_EQ(table.reserveCpu("node7.1.0"), -1);
        EXPECT_EQ(table.total(), -1);
        EXPECT_TRUE(table.table().empty());
    }
}

}  // namespace

// The CPU affinity table on this host's own CPUs: units reserved for steps, starters (child processes
// here) bound to them with the kernel's affinity calls, released, and found again after a restart.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "startd/StartdLinuxCpuAffinity.h"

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

int online() {
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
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
    EXPECT_EQ(first.cpus(), std::set<int>{0});
    EXPECT_EQ(second.cpus(), std::set<int>{1});
    EXPECT_EQ(table.table()[1].pid, second.pid);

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
    EXPECT_EQ(third.cpus(), std::set<int>{0});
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

}  // namespace

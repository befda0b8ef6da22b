// kzrstatus against a real resource manager fed by fixture reports of execution daemons and job managers:
// the standard listing sorted by architecture, system and name with its summary (submit-only, absent and
// the resource manager's host), the long, formatted, raw, resource and MCM listings, the adapter and region
// lines, the option table, an empty answer and an unreachable resource manager.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/resmgr/resmgr_cluster.h"

namespace resmgr_test {
namespace {

using harness::lines_of;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An execution daemon's report of a machine.
Ref<KzMachine> startd_report(const std::string& host, const char* arch, const char* opsys) {
    // These figures come back in the expected texts: load 0.5 and idle 120 as "0.50   120", the
    // memory as "8192", the swap space as "4096 kb" and the 4 CPUs in "ConsumableCpus+(4)". A
    // change here means changing those strings too.
    Ref<KzMachine> m(new KzMachine(string(host.c_str())), "test");
    m->set_architecture(arch);
    m->set_opsys(opsys);
    m->set_startd_state("Idle");
    m->set_load_average(0.5);
    m->set_keyboard_idle(120);
    m->set_cpus(4);
    m->set_real_memory(8192);
    m->set_swap_space(4096);
    m->set_disk(100000);
    return m;
}

// The munge daemon is shared by the suite, while googletest builds a new fixture object for each
// test. Each test therefore has its own Cluster and must start its resource manager itself.
class Kzrstatus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::SuiteMunged::start();
        register_model_allocators();
    }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so no daemon is started without
        // root.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "kzrstatus's cluster tests need root (daemons run as root)";
        }
    }
    // The wait after the launch matters because the reports that follow go straight to the
    // resource manager's port. A failed assertion leaves only this helper; the calling test goes
    // on with the failure recorded.
    void start(const std::string& extra = "") {
        ASSERT_EQ(cluster.writeConfiguration(extra), "");
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
    }
    // Sending proves only that the report went out. Waiting for the log line makes sure the
    // resource manager has got to this update before the next report or query is sent.
    void report(KzMachine& m) {
        std::string host = m.name().data();
        ASSERT_TRUE(send_startd_info(cluster.port, host, m));
        ASSERT_TRUE(cluster.waitForLog("STARTD update for \"" + host + "\"")) << cluster.log();
    }
    // The fixture cluster: nodeA x86_64 with a running job, nodeB and nodeC of another architecture; the
    // resource manager's own host and nodeS (submit-only) report nothing; nodeD is configured, never started.
    void fixture() {
        start("machine nodeS {\n    SUBMIT_ONLY = true\n}\nmachine nodeD {\n}\n");
        Ref<KzMachine> a = startd_report("nodeA", "x86_64", "Linux");
        // Replaces the "Idle" set by startd_report. The 2 running tasks are counted apart from the
        // job manager's steps: they appear in the summary's running tasks, not in the Act column.
        a->set_startd_state("Running");
        a->set_startd_running(2);
        report(*a);
        // nodeC reports before nodeB on purpose: a listing in order of arrival would put nodeC
        // first and fail the checks of the name order.
        report(*startd_report("nodeC", "ppc64", "AIX"));
        report(*startd_report("nodeB", "ppc64", "AIX"));
        // A second object under the same name carries only the job manager's figures, sent as a
        // separate update. The listing has to join both halves in one row: "Avail 3 1" from this
        // one, "Run 0.50 120" from the execution daemon's.
        Ref<KzMachine> jobs(new KzMachine(string("nodeA")), "test");
        jobs->set_schedd_state(0);
        // The 3 steps are the 1 running and 2 idle ones set below. They show as InQ 3 and Act 1,
        // and as 3 jobs in the summary.
        jobs->set_schedd_total_steps(3);
        jobs->set_schedd_count(KzMachine::SC_RUNNING, 1);
        jobs->set_schedd_count(KzMachine::SC_IDLE, 2);
        ASSERT_TRUE(send_schedd_info(cluster.port, "nodeA", *jobs));
        ASSERT_TRUE(cluster.waitForLog("SCHEDD update for \"nodeA\"")) << cluster.log();
    }

    Cluster cluster;
};

TEST_F(Kzrstatus, StandardListingSortedByArchitectureSystemAndNameWithTheSummary) {
    fixture();
    harness::Outcome o = cluster.kzrstatus({});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::vector<std::string> l = lines_of(o.out);
    ASSERT_GE(l.size(), 4u) << o.out;
    EXPECT_EQ(l[0], "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    ")
        << o.out;
    // ppc64/AIX before x86_64/Linux; by name within.
    EXPECT_EQ(l[1].substr(0, 6), "nodeB ") << o.out;
    // The sixth character is the blank after the name, so a longer name that merely starts with
    // nodeC does not pass.
    EXPECT_EQ(l[2].substr(0, 6), "nodeC ") << o.out;
    EXPECT_EQ(l[3], "nodeA                     Avail     3   1 Run    0.50   120 x86_64    Linux    ")
        << o.out;
    // nodeB sent no job manager report, so its Schedd column reads Down with zero counts although
    // its execution daemon is Idle.
    EXPECT_TRUE(has(l[1], " Down      0   0 Idle   0.50   120 ppc64     AIX")) << l[1];
    EXPECT_TRUE(has(o.out, "ppc64/AIX                   2 machines      0  jobs      0  running tasks\n"))
        << o.out;
    EXPECT_TRUE(has(o.out, "x86_64/Linux                1 machines      3  jobs      2  running tasks\n"))
        << o.out;
    // The resource manager's host stands in its table without reports: no architecture, no system.
    EXPECT_EQ(l[4].substr(0, cluster.host.size() + 1), cluster.host + " ") << o.out;
    EXPECT_TRUE(has(o.out, "Unknown Arch                1 machines      0  jobs      0  running tasks\n"))
        << o.out;
    // The total adds up the three group lines: 2 + 1 + 1 machines, 0 + 3 + 0 jobs and 0 + 2 + 0
    // running tasks. nodeS and nodeD are named below the table but not counted.
    EXPECT_TRUE(has(o.out, "Total Machines              4 machines      3  jobs      2  running tasks\n"))
        << o.out;
    EXPECT_TRUE(has(o.out, "The Resource Manager is defined on " + cluster.host + "\n\n")) << o.out;
    EXPECT_TRUE(has(o.out, "The following machine is marked SUBMIT_ONLY\nnodeS\n\n")) << o.out;
    // The resource manager's own host is never absent.
    EXPECT_TRUE(has(o.out, "The following machine is absent\nnodeD\n\n")) << o.out;
    EXPECT_FALSE(has(o.out, "not on the machine_list")) << o.out;

    // Named hosts: their lines only, no summary.
    harness::Outcome h = cluster.kzrstatus({"-h", "nodeA"});
    ASSERT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_EQ(lines_of(h.out).size(), 2u) << h.out;
    EXPECT_FALSE(has(h.out, "Total Machines")) << h.out;
    // Hosts given as plain operands select rows just as -h does: the header and two machines make
    // three lines.
    harness::Outcome operand = cluster.kzrstatus({"nodeB", "nodeC"});
    EXPECT_EQ(lines_of(operand.out).size(), 3u) << operand.out;
}

TEST_F(Kzrstatus, LongFormattedRawResourceMcmAdapterAndRegionListings) {
    fixture();
    harness::Outcome l = cluster.kzrstatus({"-l", "-h", "nodeA"});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    std::vector<std::string> lines = lines_of(l.out);
    ASSERT_GE(lines.size(), 3u) << l.out;
    EXPECT_EQ(lines[0], std::string(79, '='));
    EXPECT_EQ(lines[1], "Name                = nodeA");
    // The label with its padding and "= " is 22 characters long. The time itself varies from run
    // to run, so the next check only rules out the text for time zero, which would mean that no
    // report time was kept.
    EXPECT_EQ(lines.back().substr(0, 22), "TimeStamp           = ") << l.out;
    EXPECT_NE(lines.back(), "TimeStamp           = " + std::string(NLS_Time_r(0).data())) << l.out;
    // The leading newline ties each label to the start of a line, and the two labels in one string
    // also fix their order.
    EXPECT_TRUE(has(l.out, "\nArch                = x86_64\nOpSys               = Linux\n")) << l.out;
    // startd_report sets no large page values, so these are the texts for a machine that did not
    // report them.
    EXPECT_TRUE(has(l.out, "\nLargePageSize       = undefined\nLargePageMemory     = 0 b\n")) << l.out;
    EXPECT_TRUE(has(l.out, "\nScheddRunning       = 1\n")) << l.out;
    EXPECT_TRUE(has(l.out, "\nTotalJobs           = 3\n")) << l.out;
    EXPECT_TRUE(has(l.out, "\nVirtualMemory       = 4096 kb\n")) << l.out;

    harness::Outcome f = cluster.kzrstatus({"-f", "%n", "%sta", "%l", "%m"});
    ASSERT_EQ(f.status, 0) << f.out << f.err;
    std::vector<std::string> fl = lines_of(f.out);
    ASSERT_GE(fl.size(), 4u) << f.out;
    EXPECT_EQ(fl[0], "Name                      StA  LdAvg   Memory      ") << f.out;
    // Row 3 is nodeA because -f keeps the standard sort order: the header, nodeB, nodeC, nodeA.
    // The summary is kept as well.
    EXPECT_EQ(fl[3], "nodeA                     1    0.50    8192        ") << f.out;
    EXPECT_TRUE(has(f.out, "Total Machines")) << f.out;

    harness::Outcome r = cluster.kzrstatus({"-r", "%n", "%sts", "%a", "%inq"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The whole output is compared, which shows that -r prints neither header nor summary. Fields
    // are joined by "!", and a missing architecture leaves an empty field, hence "!Down!!0" for
    // the resource manager's host.
    EXPECT_EQ(r.out, "nodeB!Idle!ppc64!0\nnodeC!Idle!ppc64!0\nnodeA!Running!x86_64!3\n" + cluster.host +
                         "!Down!!0\n");

    // No machine has consumable resources or MCM details here.
    harness::Outcome res = cluster.kzrstatus({"-R"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out,
              "kzrstatus: No machine in the list of specified machine(s) is configured to use consumable "
              "resources.\n");
    // The order of the words counts: -R followed by -M is accepted, while OptionsAndQueryFailures
    // expects -M followed by -R to be refused.
    harness::Outcome mcm = cluster.kzrstatus({"-R", "-M"});
    EXPECT_EQ(mcm.status, 0) << mcm.err;
    EXPECT_EQ(mcm.out,
              "kzrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");

    harness::Outcome a = cluster.kzrstatus({"-a", "-h", "nodeB"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, std::string(79, '=') + "\nnodeB\nNo adapters are available.\n\n");
    harness::Outcome d = cluster.kzrstatus({"-d"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, "kzrstatus: There is currently no region status to report.\n");
}

TEST_F(Kzrstatus, ResourceListingMarksTotalsDownDaemonsAndLongNames) {
    // One character more than the 30-column name field, so the name has to be cut and marked
    // unless -W is given.
    std::string long_name = "n234567890123456789012345678901";  // 31 characters
    start("machine " + long_name + " {\n    RESOURCES = ConsumableCpus(all) licenses(3)\n}\n");
    Ref<KzMachine> m = startd_report(long_name, "x86_64", "Linux");
    // What the execution daemon read from its stanza, as it reports it.
    Vector<string> resources(0, 2);
    // "all" is not a number, so the total has to come from the machine's report: the listing shows
    // 4, as in set_cpus, and marks the name with "+". licenses(3) states its own total and gets no
    // mark.
    resources.insert(string("ConsumableCpus(all)"));
    resources.insert(string("licenses(3)"));
    m->insert(KZ_MACHINE_RESOURCES, Element::allocate_array(resources));
    report(*m);
    harness::Outcome up = cluster.kzrstatus({"-R"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    std::vector<std::string> l = lines_of(up.out);
    ASSERT_GE(l.size(), 3u) << up.out;
    EXPECT_EQ(l[0].substr(0, 31), "Machine                        ") << up.out;
    EXPECT_TRUE(has(l[0], "Consumable Resource(Total)")) << up.out;
    // The name column of 30, a blank and the resource column of 49 make a line of 80 characters.
    EXPECT_EQ(l[1], std::string(30, '-') + " " + std::string(49, '-')) << up.out;
    // The cut name keeps 29 characters and ends in "-", which fills the 30 columns exactly.
    EXPECT_TRUE(has(up.out, long_name.substr(0, 29) + "- ConsumableCpus+(4) licenses(3)")) << up.out;
    EXPECT_TRUE(has(up.out,
                    "\nResources with \"+\" appended to their names have the Total value reported from "
                    "Startd.\n"))
        << up.out;
    // The resource manager's host has no execution daemon up.
    EXPECT_TRUE(has(up.out, "\n" + cluster.host + "# ")) << up.out;
    harness::Outcome wide = cluster.kzrstatus({"-W", "-R"});
    EXPECT_TRUE(has(wide.out, long_name + " ConsumableCpus+(4)")) << wide.out;

    ASSERT_TRUE(send_notice(cluster.port, KIND_STARTD, long_name, 27));
    // The notice is handled after send_notice returns, so the listing is polled. It looks for "-#"
    // because "#" alone already stands behind the resource manager's host and would match at once.
    ASSERT_TRUE(harness::eventually([&] { return has(cluster.kzrstatus({"-R"}).out, "-#"); }, kWaitMs));
    harness::Outcome down = cluster.kzrstatus({"-R"});
    // Both marks have to fit in the 30 columns, so one more character of the name gives way: 28
    // and "-#".
    EXPECT_TRUE(has(down.out, long_name.substr(0, 28) + "-# ")) << down.out;
    EXPECT_TRUE(
        has(down.out, "Kelda_startd daemons of machines with \"#\" appended to their names are down.\n"))
        << down.out;
}

TEST_F(Kzrstatus, OptionsAndQueryFailures) {
    start();
    // Where two options clash, the message blames the one that comes second: -h before -d names
    // -d, and -d before -h names -h. Turning the words of a case round therefore changes its
    // expected text.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;  // a part of the output
    } cases[] = {
        {{"-M", "-R"},
         1,
         "kzrstatus: 8393-039 The -R option is not compatible with any of the following options: -f, -r, -l, "
         "-a, "
         "-M, -d.\n"},
        {{"-h", "nodeA", "-d"},
         1,
         "8393-039 The -d option is not compatible with any of the following options: -l, -a, -f, -r, -M, "
         "-R, -h.\n"},
        {{"-d", "-h", "nodeA"},
         1,
         "8393-039 The -h option is not compatible with any of the following options: -d.\n"},
        {{"-f"}, 1, "8393-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-f", "%n", "%n"}, 1, "8393-293"},
        {{"-f", "%n", "-r", "%n"}, 1, "The -r option is not compatible"},
        {{"nodeA", "-l", "nodeB"}, 1, "Usage: kzrstatus [-?]"},
        {{"-x"}, 1, "Usage: kzrstatus [-?]"},
        {{"-?", "-H"},
         0,
         "kzrstatus: Usage: kzrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] "
         "[-r category_list] [-h hostlist | hostlist]\n"},
        {{"-H"}, 0, "                NOTE: -l, -f, -r, -R, -M options are mutually exclusive.\n\n"},
        {{"-h", "h\xc3\xa9"},
         1,
         "8393-297 The arguments of this command contain characters not in the ASCII"},
        {{"-h", "nodeD"}, 0, "kzrstatus: There is currently no machine status to report.\n"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = cluster.kzrstatus(c.words);
        // Both streams are searched together, so a case does not pin down whether its message goes
        // to standard output or standard error.
        std::string all = o.out + o.err;
        EXPECT_EQ(o.status, c.status) << c.words.size() << ": " << all;
        EXPECT_TRUE(has(all, c.out)) << all;
    }
    // -? decides before -H is looked at.
    EXPECT_FALSE(has(cluster.kzrstatus({"-?", "-H"}).out, "Options:"));

    // This comes last because the cases above need a running resource manager. An unreachable one
    // gives status 1, unlike the empty answer for nodeD, which is reported with status 0.
    cluster.resmgr.stop();
    harness::Outcome down = cluster.kzrstatus({});
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(has(down.out + down.err,
                    "kzrstatus: 8393-301 An error occurred while receiving data from the "
                    "Kelda_resource_mgr daemon on host " +
                        cluster.host + ".\n"))
        << down.out << down.err;
}

}  // namespace
}  // namespace resmgr_test

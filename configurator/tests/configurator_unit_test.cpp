// The configurator's option parsing, its reading of configuration server names, and how it finds the
// running master in /proc.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configurator/ConfigServerTx.h"
#include "configurator/Configurator.h"
#include "configurator/KzConfigToShm.h"
#include "configurator/MasterProcess.h"
#include "kzrapi/model/KzMachine.h"

namespace {

// Builds an argv as main() would get it. The program name goes in before any pointer is taken,
// because an insertion can move the strings and leave earlier pointers dangling. The closing null
// pointer is not counted in argc.
ConfiguratorOptions parse(std::vector<std::string> words) {
    words.insert(words.begin(), "Kelda_configurator");
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return parseConfiguratorOptions(static_cast<int>(words.size()), argv.data());
}

// Each row gives the words after the program name and the expected result. Modes are bits that add
// up, so "-r -p -s" must give 1 | 2 | 16 | 8 = 27. A second -u with an unknown word, as in
// "recycle" then "soon", must keep the earlier action.
TEST(ConfiguratorOptions, ModeWordAndSignalAction) {
    struct {
        std::vector<std::string> words;
        int mode;
        int action;
        ConfiguratorOptions::Outcome outcome;
    } cases[] = {
        {{}, CFG_MODE_REFRESH, CFG_ACTION_NONE, ConfiguratorOptions::RUN},
        {{"-c", "-d"}, CFG_MODE_REFRESH | CFG_MODE_DELETE, CFG_ACTION_NONE, ConfiguratorOptions::RUN},
        {{"-r", "-p", "-s"}, 1 | 2 | 16 | 8, CFG_ACTION_NONE, ConfiguratorOptions::RUN},
        // -u assigns the word: options before it are lost, options after it are added.
        {{"-d", "-u", "stop"}, CFG_MODE_UPDATE, CFG_ACTION_STOP, ConfiguratorOptions::RUN},
        {{"-u", "stop", "-d"}, CFG_MODE_UPDATE | CFG_MODE_DELETE, CFG_ACTION_STOP, ConfiguratorOptions::RUN},
        {{"-u", "recycle", "-u", "soon"}, CFG_MODE_UPDATE, CFG_ACTION_RECYCLE, ConfiguratorOptions::RUN},
        {{"-ureconfig"}, CFG_MODE_UPDATE, CFG_ACTION_RECONFIG, ConfiguratorOptions::RUN},
        {{"-u"}, CFG_MODE_REFRESH, CFG_ACTION_NONE, ConfiguratorOptions::USAGE},
        {{"-x"}, CFG_MODE_REFRESH, CFG_ACTION_NONE, ConfiguratorOptions::BAD_OPTION},
        // -v ends the parse where it stands.
        {{"-d", "-v", "-x"},
         CFG_MODE_REFRESH | CFG_MODE_DELETE,
         CFG_ACTION_NONE,
         ConfiguratorOptions::VERSION},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const auto& w : c.words) {
            words += w + " ";
        }
        // Names the failing row by its words, since every row shares the same expectations.
        SCOPED_TRACE(words);
        ConfiguratorOptions o = parse(c.words);
        EXPECT_EQ(o.outcome, c.outcome);
        // After a usage error or a bad option only the outcome is checked, so the mode and action
        // in those rows are mere fillers.
        if (o.outcome != ConfiguratorOptions::USAGE && o.outcome != ConfiguratorOptions::BAD_OPTION) {
            EXPECT_EQ(o.mode, c.mode);
            EXPECT_EQ(o.signal_action, c.action);
        }
    }
}

// Text after the colon counts as a port only when it is a number: "cm1.example.com:9700" splits,
// while "cm1:" and "cm1:x1" stay whole as the host, colon included, and get the default 9601.
TEST(ConfiguratorServers, HostAndOptionalPort) {
    struct {
        const char* name;
        const char* host;
        int port;
    } cases[] = {{"cm1", "cm1", 9601},
                 {"cm1.example.com:9700", "cm1.example.com", 9700},
                 {"cm1:", "cm1:", 9601},
                 {"cm1:x1", "cm1:x1", 9601}};
    for (const auto& c : cases) {
        string host;
        // Starts at 0 so that the default port has to come from splitServerName itself.
        int port = 0;
        splitServerName(c.name, host, port);
        EXPECT_STREQ(host.data(), c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

// Runs a private copy of sleep as the master, so that no other process on the system can have the
// same executable, then checks where the master's program path comes from.
TEST(ConfiguratorMaster, FoundByItsExecutableOnly) {
    char dir[] = "/tmp/kelda-cfgr-unit.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string program = std::string(dir) + "/Kelda_master";
    std::string link = std::string(dir) + "/master-link";
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(program.c_str(), 0755);
    // The later search goes through this link, so it succeeds only if the path is resolved to the
    // real file before it is compared.
    ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
    EXPECT_TRUE(configurator::findProcessesOf(program).empty());
    // The child asks to be killed when its parent dies, so an aborted test leaves no sleeper
    // behind. If the exec fails it leaves with _exit, without running the test program's exit
    // handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl(program.c_str(), "Kelda_master", "30", nullptr);
        ::_exit(127);
    }
    // A process named Kelda_master that runs another program does not count.
    pid_t other = ::fork();
    if (other == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sleep", "Kelda_master", "30", nullptr);
        ::_exit(127);
    }
    std::vector<pid_t> found;
    // fork returns before the child has reached its exec, so the search is repeated every 10 ms,
    // for about 5 seconds at most (500 tries).
    for (int i = 0; i < 500 && found.empty(); ++i) {
        found = configurator::findProcessesOf(link);
        ::usleep(10000);
    }
    // Comparing the whole vector also proves that the second child was not picked up.
    EXPECT_EQ(found, std::vector<pid_t>{pid});
    ::kill(pid, SIGKILL);
    ::kill(other, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::waitpid(other, nullptr, 0);

    // The setting in the master configuration file, else the program beside this one.
    std::string master = std::string(dir) + "/Kelda.cfg";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // read() opens the file.
    std::ofstream(master) << "KeldaConfig = x\nKeldaMasterProgram = /opt/kelda/bin/Kelda_master\n";
    std::unique_ptr<KzMasterConfig> record(KzMasterConfig::read(master.c_str()));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(configurator::masterProgramPath(record.get()), "/opt/kelda/bin/Kelda_master");
    // Opening the file again truncates it, which removes the program setting and forces the
    // fallback.
    std::ofstream(master) << "KeldaConfig = x\n";
    record.reset(KzMasterConfig::read(master.c_str()));
    ASSERT_NE(record, nullptr);
    std::string beside = configurator::masterProgramPath(record.get());
    EXPECT_EQ(beside.substr(beside.rfind('/')), "/Kelda_master");
    // readlink writes no terminator; the zeroed buffer and the byte held back by "- 1" supply it.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string self_dir = self;
    EXPECT_EQ(beside, self_dir.substr(0, self_dir.rfind('/')) + "/Kelda_master");
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace

// A configuration load clears the load attributes' change bits in every machine of the table (the
// process's own machine, when it has one, gets them set again).
TEST(ConfiguratorChangeBits, LoadAttributesAreClearedInTheMachineTable) {
    register_machine_allocators();
    Machine* m = Machine::find_machine("node7.example", 1);
    auto* km = dynamic_cast<KzMachine*>(m);
    ASSERT_NE(km, nullptr);
    km->set_changebit_range(25001, 200);
    const KZ_Specification load[] = {25033, 25005, 25053, 25073, 25086};
    for (KZ_Specification s : load) {
        km->mark_changed(s);
    }
    // Marked like the others but expected to survive, which shows that the clearing picks out
    // attributes and does not wipe the whole range.
    km->mark_changed(25030);  // the load average is no load attribute
    KzConfigToShm config;
    EXPECT_EQ(config.localChangeBits(), 0);
    for (KZ_Specification s : load) {
        EXPECT_FALSE(km->is_changed(s)) << s;
    }
    EXPECT_TRUE(km->is_changed(25030));
    // The reference obtained from find_machine is given back before the table is emptied, so that
    // this test leaves no machine for later ones.
    m->rel_ref("test");
    Machine::clear_table();
}

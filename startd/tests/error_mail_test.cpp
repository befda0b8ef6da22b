// The administrators' mail of an execute directory whose status files cannot be written (the excerpt of
// the daemon's own log, read without a shell), and the failed switch adapters: one mail, action and drain
// per failed period, the resume when the last one recovers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "startd/Startd.h"
#include "tests/harness/harness.h"

namespace {

class IoErrorMail : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = dir.file("mailer");
        std::ofstream(script) << "#!/bin/sh\ncat > " << dir.file("mail") << "\ncat " << dir.file("mail")
                              << " >> " << dir.file("mails") << "\n";
        ::chmod(script.c_str(), 0755);
        LocalMailer::setMailProgram(script.c_str());
        KzConfig::set_local_host_name("node1");
    }
    void TearDown() override {
        LocalMailer::setMailProgram("");
        KzConfig::set_local_host_name("");
        KzConfig::initialize();
    }
    void configure(const std::string& text) {
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(text.c_str(), "test.conf", set), 0) << parser.errorText().data();
        KzConfig::install(set);
    }

    harness::TempDir dir{"kelda-io-mail", 0755};
};

TEST_F(IoErrorMail, CarriesTheLastLinesOfTheDaemonsLog) {
    struct Case {
        const char* setting;
        int lines;
    };
    // Unset, the keyword's default (25); 0 means 20 lines.
    for (const Case& c :
         {Case{"", 25}, Case{"OBITUARY_LOG_LENGTH = 0\n", 20}, Case{"OBITUARY_LOG_LENGTH = 3\n", 3}}) {
        SCOPED_TRACE(c.setting);
        configure(std::string("KELDA_ADMIN = root\n") + c.setting);
        std::string log = dir.file("StartdLog");
        {
            std::ofstream out(log);
            for (int i = 1; i <= 30; ++i) {
                out << "line " << i << "\n";
            }
        }
        Startd daemon;
        daemon.settings().log_file = log.c_str();
        ASSERT_EQ(daemon.ioErrorMail(-1), 0);
        std::string mail = harness::read_file(dir.file("mail"));
        EXPECT_NE(mail.find("StartdLog Error attempting to write a status file on \"node1\""),
                  std::string::npos)
            << mail;
        EXPECT_NE(mail.find("is being drained."), std::string::npos);
        EXPECT_NE(mail.find("*** The last " + std::to_string(c.lines) +
                            " lines of the \"StartdLog\" logfile follow: "
                            "***\n\nline " +
                            std::to_string(31 - c.lines) + "\n"),
                  std::string::npos)
            << mail;
        EXPECT_EQ(mail.find("line " + std::to_string(30 - c.lines) + "\n"), std::string::npos) << mail;
        EXPECT_NE(mail.find("line 30\n\n *** End of the last " + std::to_string(c.lines) + " lines"),
                  std::string::npos)
            << mail;
    }
    // A log that cannot be read (a path with shell words in it is only a name here) gives the line that
    // says so; nothing is run.
    Startd daemon;
    std::string odd = dir.file("no such; touch ") + dir.file("ran");
    daemon.settings().log_file = odd.c_str();
    ASSERT_EQ(daemon.ioErrorMail(-1), 0);
    EXPECT_NE(
        harness::read_file(dir.file("mail")).find("Can't open " + odd + ", unable to append lines from"),
        std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat(dir.file("ran").c_str(), &st), 0);
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

using SwitchTableErrors = IoErrorMail;

TEST_F(SwitchTableErrors, OneMailActionAndDrainUntilTheLastAdapterRecovers) {
    std::string action = dir.file("action");
    std::string script = dir.file("action.sh");
    std::ofstream(script) << "#!/bin/sh\necho ran >> " << action << "\n";
    ::chmod(script.c_str(), 0755);
    configure(
        "KELDA_ADMIN = root\nDRAIN_ON_SWITCH_TABLE_ERROR = TRUE\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = TRUE\n"
        "ACTION_ON_SWITCH_TABLE_ERROR = " +
        script + "\n");
    Startd daemon;
    Ref<KzSwitchAdapter> a(new KzSwitchAdapter(string("sw0")), "test");
    Ref<KzSwitchAdapter> b(new KzSwitchAdapter(string("sw1")), "test");
    daemon.adapterFailure(a.get());
    daemon.adapterFailure(a.get());
    daemon.adapterFailure(b.get());
    daemon.adapterFailure(nullptr);
    // Both listed once; one mail, one action, one drain.
    EXPECT_EQ(daemon.get_bad_adapters_size(), 2);
    const int drained = StarterTable::DRAINED | StarterTable::DRAINED_SWTBL;
    ASSERT_TRUE(harness::eventually([&] { return daemon.starterTableRef().state() == drained; }, 5000))
        << daemon.starterTableRef().state();
    std::string mails = harness::read_file(dir.file("mails"));
    EXPECT_EQ(count(mails, "Error unloading the switch table on \"node1\""), 1) << mails;
    EXPECT_NE(mails.find("is being drained."), std::string::npos);
    EXPECT_NE(mails.find("kzrctl -h <host> resume startd"), std::string::npos);
    // The action runs on a thread of its own.
    ASSERT_TRUE(harness::eventually([&] { return harness::read_file(action) == "ran\n"; }, 5000));
    // The first recovery leaves the daemon drained, the last resumes it; a new failure is handled again.
    daemon.adapterRecovery(a.get());
    EXPECT_EQ(daemon.starterTableRef().state(), drained);
    daemon.adapterRecovery(b.get());
    EXPECT_EQ(daemon.starterTableRef().state(), 0);
    EXPECT_EQ(daemon.get_bad_adapters_size(), 0);
    daemon.adapterFailure(a.get());
    ASSERT_TRUE(harness::eventually([&] { return harness::read_file(action) == "ran\nran\n"; }, 5000));
    ASSERT_TRUE(harness::eventually([&] { return daemon.starterTableRef().state() == drained; }, 5000));
    daemon.adapterRecovery(a.get());
}

TEST_F(SwitchTableErrors, AnotherDrainReasonOrNoDrainSettingKeepsTheState) {
    struct Case {
        const char* what;
        const char* settings;
        bool drained_before;
        int after_recovery;
    };
    const Case cases[] = {
        // Drained by the administrator first: the switch-table drain is ignored, the recovery resumes
        // nothing.
        {"drained before", "DRAIN_ON_SWITCH_TABLE_ERROR = TRUE\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = TRUE\n",
         true, StarterTable::DRAINED},
        // No drain setting: nothing drains, and the mail says nothing of a drain.
        {"no drain", "RESUME_ON_SWITCH_TABLE_ERROR_CLEAR = TRUE\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(dir.file("mails").c_str());
        configure(std::string("KELDA_ADMIN = root\n") + c.settings);
        Startd daemon;
        if (c.drained_before) {
            daemon.starterTableRef().drain(StarterTable::DRAIN_PLAIN);
        }
        Ref<KzSwitchAdapter> a(new KzSwitchAdapter(string("sw0")), "test");
        daemon.adapterFailure(a.get());
        ASSERT_TRUE(
            harness::eventually([&] { return !harness::read_file(dir.file("mails")).empty(); }, 5000));
        ::usleep(200000);
        std::string mails = harness::read_file(dir.file("mails"));
        EXPECT_EQ(mails.find("is being drained.") != std::string::npos, c.drained_before) << mails;
        EXPECT_EQ(mails.find("resume startd") != std::string::npos, c.drained_before) << mails;
        daemon.adapterRecovery(a.get());
        EXPECT_EQ(daemon.starterTableRef().state(), c.after_recovery);
    }
}

TEST_F(SwitchTableErrors, TheActionRunsAsRootWithoutAShellOrTheDaemonsEnvironmentAndIsKilledAtItsLimit) {
    // The command's words reach it as they stand: nothing of a shell reads them.
    std::string out = dir.file("out");
    std::string script = dir.file("action.sh");
    std::ofstream(script)
        << "#!/bin/sh\n"
        << "{ id -u; readlink /proc/self/fd/0; env | sort; for a; do echo \"arg $a\"; done; } > " << out
        << "\n"
        << "exit 3\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("KELDA_TEST_SECRET", "seen", 1);
    configure("KELDA_ADMIN = root\nACTION_ON_SWITCH_TABLE_ERROR = " + script + " one `touch " +
              dir.file("ran") + "` ;date\n");
    {
        LogCapture log;
        Startd daemon;
        Ref<KzSwitchAdapter> a(new KzSwitchAdapter(string("sw0")), "test");
        daemon.adapterFailure(a.get());
        ASSERT_TRUE(harness::eventually([&] { return log.contains("ended with exit status 3"); }, 5000))
            << log.text();
        daemon.adapterRecovery(a.get());
    }
    ::unsetenv("KELDA_TEST_SECRET");
    // Root, /dev/null as its input, only PATH and HOME of the environment (a shell adds its own PWD).
    std::string seen = harness::read_file(out);
    EXPECT_EQ(seen.rfind("0\n/dev/null\nHOME=/\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n", 0), 0u) << seen;
    EXPECT_EQ(seen.find("KELDA_TEST_SECRET"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\narg one\narg `touch\narg " + dir.file("ran") + "`\narg ;date\n"),
              std::string::npos)
        << seen;
    struct stat st {};
    EXPECT_NE(::stat(dir.file("ran").c_str(), &st), 0);

    // A command that hangs is killed at its limit; a program the search path does not hold is logged.
    struct Case {
        const char* what;
        std::string action;
        const char* logged;
    };
    std::string hang = dir.file("hang.sh");
    std::ofstream(hang) << "#!/bin/sh\necho $$ > " << dir.file("pid") << "\nexec sleep 300\n";
    ::chmod(hang.c_str(), 0755);
    const Case cases[] = {
        {"hangs", hang, "ran past its limit of 1 seconds and was killed."},
        {"no such program", "no-such-kelda-action arg", "no program no-such-kelda-action in /usr/sbin:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(
            "KELDA_ADMIN = root\nACTION_ON_SWITCH_TABLE_ERROR_LIMIT = 1\nACTION_ON_SWITCH_TABLE_ERROR = " +
            c.action + "\n");
        LogCapture log;
        Startd daemon;
        Ref<KzSwitchAdapter> a(new KzSwitchAdapter(string("sw0")), "test");
        daemon.adapterFailure(a.get());
        ASSERT_TRUE(harness::eventually([&] { return log.contains(c.logged); }, 10000)) << log.text();
        daemon.adapterRecovery(a.get());
    }
    std::string pid = harness::read_file(dir.file("pid"));
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

}  // namespace

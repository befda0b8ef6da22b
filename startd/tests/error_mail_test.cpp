// The administrators' mail of an execute directory whose status files cannot be written: the excerpt of
// the daemon's own log, read without a shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/LocalMailer.h"
#include "startd/Startd.h"
#include "tests/harness/harness.h"

namespace {

class IoErrorMail : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = dir.file("mailer");
        std::ofstream(script) << "#!/bin/sh\ncat > " << dir.file("mail") << "\n";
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
    for (const Case& c : {Case{"", 25}, Case{"OBITUARY_LOG_LENGTH = 0\n", 20}, Case{"OBITUARY_LOG_LENGTH = 3\n", 3}}) {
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
        EXPECT_NE(mail.find("StartdLog Error attempting to write a status file on \"node1\""), std::string::npos)
            << mail;
        EXPECT_NE(mail.find("is being drained."), std::string::npos);
        EXPECT_NE(mail.find("*** The last " + std::to_string(c.lines) + " lines of the \"StartdLog\" logfile follow: "
                            "***\n\nline " + std::to_string(31 - c.lines) + "\n"),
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
    EXPECT_NE(harness::read_file(dir.file("mail")).find("Can't open " + odd + ", unable to append lines from"),
              std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat(dir.file("ran").c_str(), &st), 0);
}

}  // namespace

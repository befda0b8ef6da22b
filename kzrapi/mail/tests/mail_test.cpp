#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/mail/MailQueue.h"

namespace {

namespace fs = std::filesystem;

class Mail : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("kz_mail_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        LocalMailer::setMailProgram((std::string(KELDA_TEST_MAILER) + " -t " + dir_.string()).c_str());
    }
    void TearDown() override {
        LocalMailer::setMailProgram(nullptr);
        LocalMailer::setTimeout(LocalMailer::kDefaultTimeout);
        fs::remove_all(dir_);
    }

    // The stored messages, oldest first.
    std::vector<std::string> mails() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        std::vector<std::string> texts;
        for (const auto& f : files) {
            std::ifstream in(f);
            std::stringstream s;
            s << in.rdbuf();
            texts.push_back(f.filename().string().rfind("mail-", 0) == 0 ? s.str()
                                                                         : "stray file " + f.string());
        }
        return texts;
    }

    fs::path dir_;
};

// What the mail program reads: headers, a blank line, the body as appended, with a line end at its close.
TEST_F(Mail, MessagesReachTheMailProgramWithTheirHeadersAndLines) {
    LocalMailer admin;
    ASSERT_EQ(admin.initialize("root alice ", "", "Keldane Problem\n"), 0);
    admin.append_line("Error unloading the switch table on \"%s\"\n\n", "node1");
    admin.append_line("%s", "The startd daemon on \"node1\" is being drained.");
    ASSERT_EQ(admin.send(), 0);

    // Shell syntax in a subject or a recipient is only text: no shell ever sees it.
    std::string trap = (dir_ / "trap").string();
    LocalMailer owner;
    std::string subject = "job $(touch " + trap + ") `touch " + trap + "`";
    ASSERT_EQ(owner.initialize("carol", "submit.example.org", subject.c_str()), 0);
    owner.append_line("Job %s completed.\n", "node1.17");
    ASSERT_EQ(owner.send(), 0);

    auto stored = mails();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0],
              "To: root, alice\n"
              "Subject: Keldane Problem\n"
              "\n"
              "Error unloading the switch table on \"node1\"\n"
              "\n"
              "The startd daemon on \"node1\" is being drained.\n");
    EXPECT_EQ(stored[1],
              "To: carol@submit.example.org\nSubject: " + subject + "\n\nJob node1.17 completed.\n");
    EXPECT_FALSE(fs::exists(trap));
}

// How the second address is read: a host for the bare recipient names, or copy addresses.
TEST_F(Mail, SecondAddressIsTheRecipientsHostOrCopies) {
    struct Case {
        const char* to;
        const char* second;
        const char* headers;
    };
    const Case cases[] = {
        {"alice", "", "To: alice\nSubject: s\n\n"},
        {"alice bob@elsewhere.org", "node3", "To: alice@node3, bob@elsewhere.org\nSubject: s\n\n"},
        {"alice", "ops@example.org", "To: alice\nCc: ops@example.org\nSubject: s\n\n"},
        {"alice", "dave, erin", "To: alice\nCc: dave, erin\nSubject: s\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        LocalMailer m;
        ASSERT_EQ(m.initialize(c.to, c.second, "s"), 0);
        EXPECT_EQ(std::string(m.message().data()), c.headers);
    }
}

// A line break in a header would let the caller's text add headers of its own: refused, logged, not sent.
TEST_F(Mail, HeaderInjectionIsRefused) {
    struct Case {
        const char* to;
        const char* second;
        const char* subject;
        const char* reason;
    };
    const Case cases[] = {
        {"alice", "", "Problem\nBcc: mallory@evil.org", "the subject holds a line break"},
        {"alice", "", "Problem\r\n\r\nforged body\n", "the subject holds a line break"},
        {"alice\nBcc: mallory@evil.org", "", "s", "an address holds a line break"},
        {"alice", "node1\r\nBcc: mallory", "s", "an address holds a line break"},
        {"", "", "s", "the mail has no recipient"},
        {"  ", "node1", "s", "the mail has no recipient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        LogCapture log;
        LocalMailer m;
        m.initialize(c.to, c.second, c.subject);
        m.append_line("body\n");
        EXPECT_EQ(m.send(), -1);
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
    }
    LocalMailer never;
    EXPECT_EQ(never.send(), -1);
    EXPECT_TRUE(mails().empty());
}

// A mail program that is missing, fails, ends early or hangs is an error, reported in bounded time.
TEST_F(Mail, FailingMailProgramsAreErrorsNotHangs) {
    LocalMailer::setTimeout(1);
    struct Case {
        std::string program;
        const char* reason;
    };
    const Case cases[] = {
        {"/nonexistent/sendmail -t",
         "cannot run the mail program \"/nonexistent/sendmail -t\": No such file"},
        {"no-such-mail-program-anywhere", "cannot run the mail program"},
        {"/bin/false", "failed with exit status 1"},
        {"/bin/true", "did not read the whole message"},
        {"/bin/sleep 30", "did not finish within 1 seconds and was killed"},
        // Its output comes into the log.
        {std::string(KELDA_TEST_MAILER) + " " + (dir_ / "missing").string(),
         "Output of the mail program: test_mailer: cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        LocalMailer::setMailProgram(c.program.c_str());
        LocalMailer m;
        ASSERT_EQ(m.initialize("alice", "", "s"), 0);
        // Larger than a pipe holds, so that a program that reads nothing cannot take all of it.
        for (int k = 0; k < 2000; ++k) {
            m.append_line("line %04d of a long report .........................................\n", k);
        }
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.send(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
    }
    EXPECT_TRUE(mails().empty());
}

// Posted messages reach the mail program from the one sender in the order they were posted, a message it
// cannot deliver is counted and logged without holding up the next, and drain waits for all of them.
TEST_F(Mail, QueuedMessagesAreSentInOrderByOneSender) {
    const long long delivered = MailQueue::delivered();
    const long long failed = MailQueue::failed();
    LogCapture log;
    EXPECT_FALSE(MailQueue::post(nullptr));
    for (int k = 0; k < 20; ++k) {
        auto m = std::make_unique<LocalMailer>();
        ASSERT_EQ(m->initialize("alice", "", ("mail " + std::to_string(k)).c_str()), 0);
        m->append_line("body %d\n", k);
        ASSERT_TRUE(MailQueue::post(std::move(m)));
    }
    // Refused by the mailer itself: a message without recipients.
    ASSERT_TRUE(MailQueue::post(std::make_unique<LocalMailer>()));
    ASSERT_TRUE(MailQueue::drain());
    EXPECT_TRUE(log.contains("Cannot send the mail")) << log.text();
    EXPECT_EQ(MailQueue::delivered() - delivered, 20);
    EXPECT_EQ(MailQueue::failed() - failed, 1);
    auto stored = mails();
    ASSERT_EQ(stored.size(), 20u);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(stored[k],
                  "To: alice\nSubject: mail " + std::to_string(k) + "\n\nbody " + std::to_string(k) + "\n");
    }
}

}  // namespace

// The job manager's spool without the process around it: the names a step's executable is received under,
// and the spool failure and recovery mails' texts from the message catalogue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "tests/harness/harness.h"

namespace {

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The first executable is the ickpt file; once that is in the spool the next receipt for the same step is
// its checkpoint file; the index is the step's place in its job; a null step opens the name passed in.
TEST(ScheddSpool, ExecutableReceiptNamesIckptThenCkpt) {
    harness::TempDir dir("kelda-spool");
    ASSERT_TRUE(dir.made());
    KwDaemon& d = daemon_object();
    d.spool().directory(string(dir.path().c_str()));

    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    job->number(42);
    Step* first = Step::_allocFcn();
    Step* second = Step::_allocFcn();
    job->addStep(first);
    job->addStep(second);

    struct Case {
        Step* step;
        const char* final_name;
    } cases[] = {
        {second, "job000042.ickpt.1"},
        {first, "job000042.ickpt.0"},
        {first, "job000042.ckpt.0"},
        {first, "job000042.ckpt.0"},  // a checkpoint file is received again under its own name
    };
    for (const Case& c : cases) {
        string temporary;
        string final_name;
        FileDesc* f = d.spool().initReceiveExecutable(c.step, temporary, final_name);
        ASSERT_NE(f, nullptr) << c.final_name;
        delete f;
        EXPECT_EQ(std::string(final_name.data()), dir.file(c.final_name));
        EXPECT_EQ(std::string(temporary.data()), dir.file(c.final_name) + ".tmp");
        struct stat st;
        ASSERT_EQ(::stat(temporary.data(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::rename(temporary.data(), final_name.data()), 0);
    }

    // A temporary name that is a symbolic link is not followed.
    std::string target = dir.file("elsewhere");
    std::string link = dir.file("given.tmp");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    string temporary(link.c_str());
    string final_name;
    EXPECT_EQ(d.spool().initReceiveExecutable(nullptr, temporary, final_name), nullptr);
    EXPECT_FALSE(exists(target));
    ::unlink(link.c_str());
    temporary = string(dir.file("given.tmp").c_str());
    FileDesc* f = d.spool().initReceiveExecutable(nullptr, temporary, final_name);
    ASSERT_NE(f, nullptr);
    delete f;
    EXPECT_TRUE(exists(dir.file("given.tmp")));
    delete job;
}

// The mails' subjects and lines come from the catalogue when it has them (with the arguments where its text
// puts them); without a catalogue the built-in texts stand.
TEST(ScheddSpool, SpoolMailsTakeTheirTextsFromTheCatalogue) {
    KwDaemon& d = daemon_object();
    {
        LogCapture log;
        d.spool().sendSpoolFailureMail("/var/spool/kelda/job_queue.pag", "JobQueue::update");
        EXPECT_TRUE(log.contains("8394-780 An error occurred in the function JobQueue::update on"))
            << log.text();
        EXPECT_TRUE(log.contains("the file job_queue.pag in the spool directory /var/spool/kelda."))
            << log.text();
        EXPECT_TRUE(
            log.contains("Cannot access the Keldane spool file system, /var/spool/kelda/job_queue.pag"))
            << log.text();
        EXPECT_TRUE(log.contains("No administrators to mail: Keldane Problem")) << log.text();
    }

    Printer printer(new PrinterToStderr);
    const char cat[] =
        "$set 20\n"
        "32 Spool trouble\\n\n"
        "53 Spool back\\n\n"
        "54 Machine %2$s lost spool %1$s.\\n\n"
        "55 Machine %2$s has spool %1$s again.\\n\n"
        "$set 29\n"
        "54 %4$s in %5$s failed in %2$s on %3$s (%1$s).\\n\n";
    printer.setCatalog(MsgCatalog::parse(cat, sizeof cat - 1));
    Printer::setDefPrinter(&printer);
    {
        LogCapture log;
        d.spool().sendSpoolFailureMail("/var/spool/kelda/job_queue.pag", "JobQueue::update");
        d.spool().sendSpoolRecoveryMail("/var/spool/kelda");
        Printer::setDefPrinter(nullptr);
        EXPECT_TRUE(log.contains("job_queue.pag in /var/spool/kelda failed in JobQueue::update on "))
            << log.text();
        EXPECT_TRUE(log.contains(" lost spool /var/spool/kelda/job_queue.pag.")) << log.text();
        EXPECT_TRUE(log.contains("No administrators to mail: Spool trouble")) << log.text();
        EXPECT_TRUE(log.contains(" has spool /var/spool/kelda again.")) << log.text();
        EXPECT_TRUE(log.contains("No administrators to mail: Spool back")) << log.text();
        EXPECT_FALSE(log.contains("Cannot access the Keldane spool")) << log.text();
    }
    Printer::setDefPrinter(nullptr);
}

}  // namespace

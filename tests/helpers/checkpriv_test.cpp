// kzcheckpriv run as an ordinary user (nobody): the exit code names the first file that user cannot use.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/helpers/run_program.h"

namespace {

// run_program gives the program a gid equal to its uid, so this number serves as both owner and
// group of jobdir below.
constexpr uid_t kNobody = 65534;

// The arguments are a directory, then the input, output and error files. The expected code counts
// down with the place of the first unusable file: 255 for the input, 254 for the output, 253 for
// the error file.
TEST(CheckPriv, TheFirstFileThatCannotBeUsedGivesTheExitCode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the probe runs as nobody: the test needs root";
    }
    harness::TempDir dir("kz-checkpriv", 0755);
    ASSERT_TRUE(dir.made());
    const std::string program = harness::program_for_user(KZCHECKPRIV, static_cast<int>(kNobody), dir.path());
    // jobdir: writable by nobody; locked: not.
    const std::string jobdir = dir.file("jobdir");
    const std::string locked = dir.file("locked");
    ::mkdir(jobdir.c_str(), 0755);
    ::chown(jobdir.c_str(), kNobody, kNobody);
    ::mkdir(locked.c_str(), 0755);
    std::ofstream(jobdir + "/in") << "input\n";
    // Made by root and readable but not writable for nobody, so it fails as an existing file,
    // while o2 in the same directory fails because it cannot be created.
    std::ofstream(locked + "/root.err") << "";
    ::chmod((locked + "/root.err").c_str(), 0644);

    // Relative names are taken from jobdir, as the expected message for missing shows; absolute
    // ones are used as they stand.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{jobdir, "missing", "o1", "e1"}, 255, jobdir + "/missing: No such file or directory (2)"},
        {{jobdir, "in", locked + "/o2", "e2"}, 254, locked + "/o2: Permission denied (13)"},
        {{jobdir, "in", "o3", locked + "/root.err"}, 253, locked + "/root.err: Permission denied (13)"},
        {{jobdir, "in", "o4", jobdir + "/e4"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{program};
        words.insert(words.end(), c.args.begin(), c.args.end());
        proxytest::Outcome o = proxytest::run_program(words, {}, static_cast<int>(kNobody));
        EXPECT_EQ(o.code, c.code) << c.args[1] << " " << c.args[2] << " " << c.args[3];
        EXPECT_EQ(o.err, c.message.empty() ? "" : c.message + "\n");
    }
    // The probe created the missing output and error files, empty, and no file after a failed one.
    struct stat st;
    ASSERT_EQ(::stat((jobdir + "/o4").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(::stat((jobdir + "/e4").c_str(), &st), 0);
    // In the first row the input fails and in the second the output does, so neither run may get
    // as far as creating its error file.
    EXPECT_NE(::stat((jobdir + "/e1").c_str(), &st), 0);
    EXPECT_NE(::stat((jobdir + "/e2").c_str(), &st), 0);

    // Here -v stands in the input's place, after the directory, and must still give the version
    // and code 0.
    proxytest::Outcome version =
        proxytest::run_program({program, jobdir, "-v", "x", "y"}, {}, static_cast<int>(kNobody));
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("kzcheckpriv ", 0), 0u) << version.out;
}

}  // namespace

// The log excerpts of the master's mail: the last lines of a file, read without a shell or a file beside
// the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "master/LogTail.h"

namespace {

// Gives a test its own scratch directory, made in SetUp and deleted with its contents in TearDown,
// so fixed names such as "log" cannot collide between runs.
class LogTail : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/kelda-logtail-XXXXXX";
        // If this fails, dir_ stays empty and the test body is skipped; TearDown still runs, but
        // its rm -rf then has no operand.
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. Opening truncates, which lets the table's cases reuse one
        // name.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(LogTail, LastLinesOfLargeAndSmallFiles) {
    std::string big;
    for (int i = 0; i < 5000; ++i) {
        big += "line " + std::to_string(i) + "\n";
    }
    struct Case {
        std::string text;
        int lines;
        std::vector<std::string> want;
    } cases[] = {
        {big, 3, {"line 4997\n", "line 4998\n", "line 4999\n"}},
        {"a\nb\n", 20, {"a\n", "b\n"}},
        {"a\nb\nno end", 2, {"b\n", "no end"}},
        {"", 5, {}},
        {"a\n", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        std::string why;
        ASSERT_TRUE(read_log_tail(write("log", c.text), c.lines, out, why)) << why;
        EXPECT_EQ(out, c.want) << c.lines;
    }
    // A line longer than 8191 bytes is cut there.
    std::vector<std::string> out;
    std::string why;
    ASSERT_TRUE(read_log_tail(write("long", std::string(20000, 'x') + "\nshort\n"), 2, out, why));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 8192u);
    EXPECT_EQ(out[1], "short\n");
}

TEST_F(LogTail, MissingFilesAndFifosAreRefused) {
    std::vector<std::string> out;
    std::string why;
    EXPECT_FALSE(read_log_tail(dir_ + "/none", 5, out, why));
    EXPECT_FALSE(why.empty());
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary blocking open of a FIFO without a writer would hang here, so a refusal also
    // shows that the reader does not wait.
    EXPECT_FALSE(read_log_tail(fifo, 5, out, why));
    EXPECT_EQ(why, "not a regular file");
    EXPECT_TRUE(out.empty());
}

}  // namespace

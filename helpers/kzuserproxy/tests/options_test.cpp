// The command line of kzuserproxy: which combinations its options take, the -p fields, and the mode
// argument the first stage hands to the second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/kzuserproxy/ProxyOptions.h"

using namespace userproxy;

namespace {

// Runs the parser on a command line made of words. They are taken by value because argv needs
// writable text, and the program name goes in before the pointers are collected, since an
// insertion could move the strings. The closing null pointer is not counted in argc, as in a real
// main.
ParseOutcome parse(std::vector<std::string> words, ProxyArguments& out) {
    words.insert(words.begin(), "/opt/kelda/bin/kzuserproxy");
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return parse_proxy_arguments(static_cast<int>(words.size()), argv.data(), out);
}

}  // namespace

// Two stages together, or a second file option after the first, are refused in either order;
// reading and writing together has to be asked for with -rw. A stray word between the options is
// passed over.
TEST(ProxyOptions, CombinationsOfOptions) {
    struct Case {
        std::vector<std::string> words;
        ParseOutcome outcome;
        unsigned int mode;
    } cases[] = {
        {{}, ARGS_USAGE, 0},
        {{"-i", "-f"}, ARGS_USAGE, 0},
        {{"-f", "-i"}, ARGS_USAGE, 0},
        {{"-i", "-r"}, ARGS_OK, MODE_IDENTIFY | COPY_FILE_READ},
        {{"-i", "-rw"}, ARGS_OK, MODE_IDENTIFY | COPY_FILE_READ | COPY_FILE_WRITE},
        {{"-i", "-rx"}, ARGS_USAGE, 0},
        {{"-f", "-w", "-r"}, ARGS_USAGE, 0},
        {{"-f", "-r", "-w"}, ARGS_USAGE, 0},
        {{"-f", "-r", "-d"}, ARGS_USAGE, 0},
        {{"-f", "-w", "-d"}, ARGS_USAGE, 0},
        {{"-f", "-d", "-w"}, ARGS_USAGE, 0},
        {{"-f", "-d"}, ARGS_OK, MODE_OWNER | MODE_DELETE},
        {{"-f", "-z"}, ARGS_USAGE, 0},
        {{"-i", "word", "-w"}, ARGS_OK, MODE_IDENTIFY | COPY_FILE_WRITE},
        {{"-v"}, ARGS_VERSION, 0},
    };
    for (const Case& c : cases) {
        ProxyArguments a;
        std::string line;
        for (const std::string& w : c.words) {
            line += w + " ";
        }
        ASSERT_EQ(parse(c.words, a), c.outcome) << line;
        // The mode is compared only for accepted lines, so the 0 in the other rows is a filler and
        // promises nothing about a refused line.
        if (c.outcome == ARGS_OK) {
            EXPECT_EQ(a.mode, c.mode) << line;
        }
    }
}

// Runs of blanks and a tab separate the fields just as one blank does, and the rebuilt text has
// single blanks. The stage option is not part of it: -i and -f both disappear from the result.
TEST(ProxyOptions, ParseFieldsAreRebuiltWithSingleBlanks) {
    ProxyArguments a;
    ASSERT_EQ(parse({"-i", "-p   /home/alice/jobs\t17  node1.example 2 job.cmd   34  -w"}, a), ARGS_OK);
    EXPECT_EQ(a.mode, MODE_IDENTIFY | MODE_PARSE | COPY_FILE_WRITE);
    EXPECT_EQ(a.submit_dir, "/home/alice/jobs");
    EXPECT_EQ(a.job_id, 17);
    EXPECT_EQ(a.schedd_host, "node1.example");
    EXPECT_EQ(a.step_count, 2);
    EXPECT_EQ(a.executable, "job.cmd");
    EXPECT_EQ(a.routing_code, 34);
    EXPECT_EQ(build_mode_argument(a), "-p /home/alice/jobs 17 node1.example 2 job.cmd 34 -w");

    ProxyArguments rw;
    ASSERT_EQ(parse({"-f", "-p d 1 h 1 e 9 -rw"}, rw), ARGS_OK);
    EXPECT_EQ(build_mode_argument(rw), "-p d 1 h 1 e 9 -rw");
    ProxyArguments none;
    ASSERT_EQ(parse({"-f", "-p d 1 h 1 e 9"}, none), ARGS_OK);
    EXPECT_EQ(build_mode_argument(none), "-p d 1 h 1 e 9");
    ProxyArguments del;
    ASSERT_EQ(parse({"-i", "-d"}, del), ARGS_OK);
    EXPECT_EQ(build_mode_argument(del), "-d");
}

// Each row breaks one rule and names a piece of the message it must produce. The first has nine
// words where at most eight fit, the second has six where seven are needed.
TEST(ProxyOptions, ParseFieldsThatDoNotFitAreRefused) {
    // The slash makes this 1024 characters, one more than the limit.
    const std::string long_dir = "/" + std::string(kMaxField, 'a');
    struct Case {
        std::string text;
        const char* fault_part;
    } cases[] = {
        // A blank inside the submit directory would shift every later field.
        {"-p /home/alice/my jobs 17 host 2 job.cmd 34 -w", "words"},
        {"-p /home 17 host 2 job.cmd", "words"},
        {"-p " + long_dir + " 17 host 2 job.cmd 34", "longer than 1023"},
        {"-p /home seventeen host 2 job.cmd 34", "numbers"},
        {"-p /home 17 host 2x job.cmd 34", "numbers"},
    };
    for (const Case& c : cases) {
        ProxyArguments a;
        EXPECT_EQ(parse({"-i", c.text}, a), ARGS_USAGE) << c.text;
        // Only a part of the text is looked for, so the wording around it may change.
        EXPECT_NE(a.fault.find(c.fault_part), std::string::npos) << c.text << ": " << a.fault;
    }
    // A field of exactly 1023 characters still fits.
    ProxyArguments fits;
    EXPECT_EQ(parse({"-i", "-p " + std::string(kMaxField, 'd') + " 1 h 1 e 2"}, fits), ARGS_OK);
    // -p without the argument that holds its fields.
    ProxyArguments alone;
    EXPECT_EQ(parse({"-p"}, alone), ARGS_USAGE);
    // A filled fault sets this case apart from a plain usage error, for which it stays empty.
    EXPECT_FALSE(alone.fault.empty());
}

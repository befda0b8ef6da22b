// The commands' option reader: which letters and word groups a command line gives, by kzrq's two
// specifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzrapi/base/KzGetOpt.h"

namespace {

// "letter:word,word" per option, in order.
std::vector<std::string> read(std::vector<std::string> words, const char* spec) {
    // The pointers refer to the characters of words and program, so neither may change or end
    // while opt is in use.
    std::vector<char*> argv;
    std::string program = "kzrq";
    argv.push_back(program.data());
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    // The closing null follows the last word, as in main's argv, and is therefore taken off the
    // count passed below.
    argv.push_back(nullptr);
    KzGetOpt opt(static_cast<int>(argv.size()) - 1, argv.data(), spec);
    std::vector<std::string> out;
    char c = 0;
    while (opt.next(&c) != -1) {
        std::string item(1, c);
        char** list = opt.list();
        for (char** p = list; p != nullptr && *p != nullptr; ++p) {
            item += (p == list ? ":" : ",");
            item += *p;
        }
        // Takes the address of the list so that it can leave the pointer null after freeing it.
        KzGetOpt::freelist(&list);
        EXPECT_EQ(list, nullptr);
        out.push_back(item);
    }
    return out;
}

// As the cases show, ^ after a letter lets it take the words that follow, and !% only those
// starting with %. After f, node1.5 therefore goes to @, the entry for words of no option, as it
// does after l, which has neither mark.
constexpr const char* kPass2 = "DX^j^h^u^c^xdsblr!%f!%wR^W";

TEST(KzGetOptTest, LettersListsAndWordsOfNoOption) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {}},
        {{"-l", "node1.5"}, {"l", "@:node1.5"}},
        {{"-u", "alice", "node1.5"}, {"u:alice,node1.5"}},
        {{"node1.5", "node2.7.0", "-u", "bob"}, {"@:node1.5,node2.7.0", "u:bob"}},
        {{"-f", "%jn", "%st", "node1.5"}, {"f:%jn,%st", "@:node1.5"}},
        {{"-f", "jn"}, {"f", "@:jn"}},
        {{"-h"}, {"h"}},
        {{"-lW", "-z"}, {"l", "W", "z"}},
        {{"-Wj", "a.1"}, {"W", "j:a.1"}},
    };
    // The z of "-lW -z" is not in the specification and must still be handed back.
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.words, kPass2), c.expected);
    }
}

TEST(KzGetOptTest, TheFirstPassSeesOnlyItsOwnLettersAsKnown) {
    EXPECT_EQ(read({"-l", "-v"}, "?Hv"), (std::vector<std::string>{"l", "v"}));
    std::string a = "-l";
    std::string b = "-x";
    char program[] = "kzrq";
    char* argv[] = {program, a.data(), b.data(), nullptr};
    // The same argv is read with two lengths: with 3 the unlisted -x is seen and the answer is 2,
    // with 2 only -l is seen and the answer is 0.
    EXPECT_EQ(KzGetOpt(3, argv, "l").check_valid_optlist(), 2);
    EXPECT_EQ(KzGetOpt(2, argv, "l").check_valid_optlist(), 0);
}

}  // namespace

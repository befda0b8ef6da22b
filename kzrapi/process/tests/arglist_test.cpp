// ArgList: words added one by one or split from a command line, and the argv array they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzrapi/process/ArgList.h"

namespace {

// Reads the list the way execve would, up to the null pointer, and checks that this pointer stands
// exactly at index count().
std::vector<std::string> words(const ArgList& args) {
    std::vector<std::string> out;
    char* const* argv = args.argv();
    for (int i = 0; argv[i] != nullptr; ++i) {
        out.push_back(argv[i]);
    }
    EXPECT_EQ(static_cast<int>(out.size()), args.count());
    EXPECT_EQ(argv[args.count()], nullptr);
    return out;
}

TEST(ArgListTest, MakeSplitsACommandLineOnBlanks) {
    struct Case {
        const char* line;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/bin/kzrq -s 1.2 3.4", 0, {"/usr/bin/kzrq", "-s", "1.2", "3.4"}},
        {"  \tprog\t\targ  \n", 0, {"prog", "arg"}},
        {"one", 0, {"one"}},
        {"\"not quoted\"", 0, {"\"not", "quoted\""}},
        {"", -1, {}},
        {" \t\n ", -1, {}},
        {nullptr, -1, {}},
    };
    for (const Case& c : cases) {
        ArgList args;
        // A word already in the list shows that make() replaces what was there; the cases with rc
        // -1 expect an empty list, so a failed make() drops it too.
        args.add("left over");
        SCOPED_TRACE(c.line != nullptr ? c.line : "(null)");
        EXPECT_EQ(args.make(c.line), c.rc);
        EXPECT_EQ(words(args), c.words);
    }
}

TEST(ArgListTest, AddCopiesWordsAndFormats) {
    ArgList args;
    std::string program = "/bin/prog";
    EXPECT_EQ(args.add(program.c_str()), 0);
    program = "changed";  // the list holds its own copy
    // The length cuts the word: 3 characters of "-abcdef" give "-ab".
    EXPECT_EQ(args.add("-abcdef", 3), 0);
    EXPECT_EQ(args.add("", 0), 0);
    // A length past the end of the word stops at its end, so 99 still gives "short".
    EXPECT_EQ(args.add("short", 99), 0);
    EXPECT_EQ(args.addf("%s=%d", "count", 42), 0);
    EXPECT_EQ(args.add(string("framework")), 0);
    EXPECT_EQ(args.add(nullptr), -1);
    EXPECT_EQ(words(args),
              (std::vector<std::string>{"/bin/prog", "-ab", "", "short", "count=42", "framework"}));
    EXPECT_STREQ(args[4], "count=42");
    // Six words fill indexes 0 to 5, so 6 and -1 lie just outside and answer null instead of
    // reading past the array.
    EXPECT_EQ(args[6], nullptr);
    EXPECT_EQ(args[-1], nullptr);

    args.clear();
    EXPECT_EQ(args.count(), 0);
    EXPECT_EQ(args.argv()[0], nullptr);
}

}  // namespace

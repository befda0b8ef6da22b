// The job manager host list's rules: the request interval's doubling and the rotation of the public hosts.
#include <gtest/gtest.h>

#include "master/schedds/ScheddHostList.h"

namespace {

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out;
}

TEST(ScheddHostList, TheIntervalDoublesUpToTenMinutes) {
    std::vector<int> seen;
    int ms = 5000;
    for (int i = 0; i < 9; ++i) {
        ms = nextScheddHostInterval(ms);
        seen.push_back(ms);
    }
    EXPECT_EQ(seen, (std::vector<int>{10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000}));
}

TEST(ScheddHostList, PublicHostsRotateByOnePerAnswer) {
    using Entries = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* what;
        Entries entries;
        int index;                         // before the first answer
        std::vector<std::string> answers;  // successive answers
        int last;                          // the index after them
    };
    const Entries abcd = {{"A", true}, {"B", false}, {"C", true}, {"D", true}};
    const std::vector<Case> cases = {
        {"three of four public", abcd, -1, {"A C D", "C D A", "D A C", "A C D"}, 0},
        {"none public", {{"A", false}, {"B", false}, {"C", false}, {"D", false}}, 2, {"", ""}, -1},
        {"one public", {{"A", false}, {"B", true}, {"C", false}}, -1, {"B", "B", "B"}, 1},
        {"empty list", {}, 3, {""}, -1},
        // The list shrank below the index: probing starts at 0.
        {"index past the end", {{"A", true}, {"B", true}}, 5, {"A B", "B A"}, 1},
    };
    for (const Case& c : cases) {
        std::atomic<int> index{c.index};
        for (size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(joined(rotatePublicHosts(c.entries, index)), c.answers[i])
                << c.what << ", answer " << i;
        }
        EXPECT_EQ(index.load(), c.last) << c.what;
    }
}

}  // namespace

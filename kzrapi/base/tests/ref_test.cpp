#include "kzrapi/base/Ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts as the framework's objects do and records every call with its label.
struct Counted {
    int count = 0;
    std::vector<std::string> calls;
    int get_ref(const char* label) {
        calls.push_back(std::string("get ") + label);
        return ++count;
    }
    int rel_ref(const char* label) {
        calls.push_back(std::string("rel ") + label);
        return --count;
    }
};

TEST(Ref, TakesOnConstructionReleasesOnceOnEveryExitAndMovesWithoutCounting) {
    Counted c;
    auto use = [&](bool early) -> int {
        Ref<Counted> held(&c, "use");
        EXPECT_EQ(c.count, 1);
        if (early) {
            return 1;
        }
        Ref<Counted> moved = std::move(held);
        EXPECT_FALSE(held);
        EXPECT_EQ(c.count, 1);
        Ref<Counted> assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.get(), &c);
        return 2;
    };
    EXPECT_EQ(use(true), 1);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(use(false), 2);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.calls, (std::vector<std::string>{"get use", "rel use", "get use", "rel use"}));

    Ref<Counted> none(nullptr, "none");
    EXPECT_FALSE(none);
}

TEST(Ref, AdoptReleaseAndResetKeepTheCountBalanced) {
    Counted a, b;
    a.get_ref("lookup");  // a lookup answered with a reference held
    {
        Ref<Counted> held = Ref<Counted>::adopt(&a, "lookup");
        EXPECT_EQ(a.count, 1);
        held.reset(&b, "next");  // gives a back, takes b
        EXPECT_EQ(a.count, 0);
        EXPECT_EQ(b.count, 1);
        Counted* passed = held.release();
        EXPECT_EQ(passed, &b);
        EXPECT_FALSE(held);
        EXPECT_EQ(b.count, 1);  // handed over, not released
        passed->rel_ref("next");
    }
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(b.count, 0);
    // Self-move leaves the reference where it is.
    Ref<Counted> self(&a, "self");
    Ref<Counted>& alias = self;
    self = std::move(alias);
    EXPECT_EQ(a.count, 1);
}

}  // namespace

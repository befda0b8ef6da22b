// Resource amounts: fitting into the virtual spaces, the connotations, the requirements and the text form.
#include <gtest/gtest.h>

#include "kzrapi/model/ResourceAmount.h"

namespace {

struct Spaces : ResourceAmountSpaces {
    // Spaces 0..last, space i in slot i.
    Spaces(int current, int last) {
        current_space = current;
        last_space = last;
        space_count = last + 1;
        for (int i = 0; i <= last; ++i) {
            slots.insert(i);
        }
    }
};

ResourceAmount<int> amount_with(Spaces& s, int connotation, std::initializer_list<int> values) {
    ResourceAmount<int> a(&s, 0);
    a.setAmountConnotation(static_cast<ResourceAmount<int>::_amount_connotation>(connotation));
    int i = 0;
    for (int v : values) {
        a.increaseVirtual(v, i, i);
        ++i;
    }
    return a;
}

TEST(ResourceAmountTest, FitsInEverySpaceFromTheCurrentToTheLast) {
    struct Case {
        const char* what;
        int current;
        int last;
        int connotation;
        std::initializer_list<int> values;
        int amount;
        int limit;
        int fits;
        int failed;
    };
    const Case cases[] = {
        {"left: the second space has too little", 0, 2, 0, {5, 1, 4}, 2, 0, 0, 1},
        {"left: fits everywhere", 0, 2, 0, {5, 1, 4}, 1, 0, 1, -1},
        {"in use: the second space goes over", 0, 2, 1, {3, 5, 2}, 2, 6, 0, 1},
        {"in use: fits", 0, 2, 1, {3, 5, 2}, 1, 6, 1, -1},
        {"one space that does not fit is named", 1, 1, 0, {9, 1}, 2, 0, 0, 1},
        {"the first space already fails", 0, 1, 0, {0, 9}, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spaces s(c.current, c.last);
        ResourceAmount<int> a = amount_with(s, c.connotation, c.values);
        int failed = 99;
        EXPECT_EQ(a.testVirtual(c.amount, c.limit, failed), c.fits);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(a.testVirtual(c.amount, c.limit), c.fits != 0);
    }
}

TEST(ResourceAmountTest, RealVirtualAndRequirements) {
    Spaces s(0, 2);
    ResourceAmount<int> a(&s, 4);
    a.setReal(4);
    EXPECT_EQ(a.getVirtual(1), 4);
    a.increaseReal(2, -1);  // up to space -1: only the real amount
    EXPECT_EQ(a.getReal(), 6);
    EXPECT_EQ(a.getVirtual(0), 4);
    a.increaseVirtual(3, 3, 2);  // from 3 to 2: nothing
    EXPECT_EQ(a.getVirtual(2), 4);
    a.decreaseVirtual(1, 1, 2);
    // The bound over the spaces, the smallest for connotation 0.
    EXPECT_EQ(a.getVirtual(), 3);
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), 6);
    a.resetVirtual(2);
    EXPECT_EQ(a.getVirtual(2), a.getVirtual(1));
    // A negative requirement moves nothing, yet is kept and printed as it is.
    a.decreaseRequirement(5);
    EXPECT_EQ(a.getAmountRequirement(), -5);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0);
    a.increaseVirtualResourcesByRequirements();
    a.decreaseRealResourcesByRequirements();
    EXPECT_EQ(a.getReal(), 6);
    a.resetRequirement();
    a.increaseRequirement(2);
    a.decreaseVirtualResourcesByRequirements();  // connotation 0: what is left shrinks
    EXPECT_EQ(a.getVirtual(0), 4);
    a.setAmountConnotation(ResourceAmount<int>::IN_USE);
    a.decreaseVirtualResourcesByRequirements();  // in use: it grows back
    EXPECT_EQ(a.getVirtual(0), 6);
    EXPECT_EQ(a.boundByAmountConnotation(3, 5), 5);
}

TEST(ResourceAmountTest, TextFormAndSlotsBeyondTheStoredAmounts) {
    Spaces s(0, 1);
    ResourceAmount<int> a(&s, 4);
    a.increaseRequirement(2);
    a.increaseVirtual(4, 0, 0);
    a.increaseVirtual(3, 1, 1);
    EXPECT_EQ(static_cast<string>(a), "cVS:0 Real:4 Req:2 V0:4 V1:3");
    // A space mapped to a slot beyond the stored amounts reads the first; writing it extends them.
    s.slots[1] = 6;
    EXPECT_EQ(a.getVirtual(1), 4);
    a.increaseVirtual(1, 1, 1);
    EXPECT_EQ(a.getVirtual(1), 1);
}

}  // namespace

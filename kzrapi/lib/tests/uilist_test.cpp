/*
 * Tests a linked list of borrowed element pointers that is walked with cursors held by the caller
 * or by the list. Most tests fill the fixture's list, move a cursor with next(), change the list
 * and then check where the cursor stands, because that position decides what the following next()
 * returns. Elements are compared by address, so the values of the ints hardly matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kzrapi/lib/UiList.h"

namespace {

// Fixture with an empty list and four ints to link into it; the list never frees them, so they can
// be plain members.
class UiListTest : public ::testing::Test {
protected:
    // The elements from the head, walked with a cursor of its own.
    std::vector<int*> contents() const {
        std::vector<int*> out;
        // A separate cursor keeps this check from moving the list's own cursor or the one under
        // test.
        UiLink<int>* c = nullptr;
        for (int* e = list.next(c); e != nullptr; e = list.next(c)) {
            out.push_back(e);
        }
        return out;
    }
    void fill(std::initializer_list<int*> elems) {
        for (int* e : elems) {
            // Uses the list's own cursor, which therefore ends on the tail after a fill.
            list.insert_last(e);
        }
    }

    int a = 1, b = 2, c = 3, d = 4;
    UiList<int> list;
};

// A list whose cursor-less operations use a cursor of the subclass.
class OwnCursorList : public UiList<int> {
public:
    // Calls made while the list is alive reach mine. The base destructor's destroy() uses the base
    // get_cur() instead, since the derived part is already gone by then.
    UiLink<int>** get_cur() override { return &mine; }
    UiLink<int>* mine = nullptr;
};

}  // namespace

TEST_F(UiListTest, NextStopsAtTheTailAndContinuesAfterAnAppend) {
    UiLink<int>* cur = nullptr;
    // On an empty list the null cursor equals the null tail, so next() returns before following
    // any link.
    EXPECT_EQ(list.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr);

    fill({&a, &b});
    EXPECT_EQ(list.next(cur), &a);
    EXPECT_EQ(list.next(cur), &b);
    EXPECT_EQ(list.next(cur), nullptr);
    EXPECT_EQ(cur, list.tail());
    // Appending through a second cursor leaves cur on the old tail, which is what lets the next()
    // below step to the new link.
    UiLink<int>* other = nullptr;
    list.insert_last(&c, other);
    EXPECT_EQ(other, list.tail());
    EXPECT_EQ(list.next(cur), &c);
}

TEST_F(UiListTest, InsertFirstAndLastOrderAndCount) {
    UiLink<int>* cur = nullptr;
    list.insert_first(&b, cur);
    EXPECT_EQ(list.head(), list.tail());
    list.insert_first(&a, cur);
    EXPECT_EQ(cur, list.head());
    list.insert_last(&c, cur);
    EXPECT_EQ(cur, list.tail());
    EXPECT_EQ(contents(), (std::vector<int*>{&a, &b, &c}));
    EXPECT_EQ(list.count(), 3);
}

TEST_F(UiListTest, DeleteNextLeavesTheCursorOnThePreviousLink) {
    fill({&a, &b, &c});
    UiLink<int>* cur = nullptr;
    ASSERT_EQ(list.next(cur), &a);
    list.delete_next(cur);  // the head
    // The head has no previous link, so the cursor becomes null and the next walk step starts at
    // the new head, b.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.next(cur), &b);
    EXPECT_EQ(list.next(cur), &c);
    list.delete_next(cur);  // the tail
    EXPECT_EQ(cur, list.tail());
    EXPECT_EQ(list.next(cur), nullptr);
    EXPECT_EQ(contents(), (std::vector<int*>{&b}));
    EXPECT_EQ(list.count(), 1);

    UiLink<int>* none = nullptr;
    list.delete_next(none);
    EXPECT_EQ(list.count(), 1);
}

TEST_F(UiListTest, DeletingEveryElementWhileWalkingVisitsEachOnce) {
    fill({&a, &b, &c, &d});
    std::vector<int*> seen;
    UiLink<int>* cur = nullptr;
    for (int* e = list.next(cur); e != nullptr; e = list.next(cur)) {
        seen.push_back(e);
        // Each pass removes the current head and sets cur to null, so next() starts over at the
        // new head until the list is empty.
        list.delete_next(cur);
    }
    EXPECT_EQ(seen, (std::vector<int*>{&a, &b, &c, &d}));
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);
}

TEST_F(UiListTest, DeleteFirstAndLast) {
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    EXPECT_EQ(list.count(), 0);
    fill({&a, &b, &c});
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.delete_last(), &c);
    // b is the last link left, so its removal must clear the head as well as the tail.
    EXPECT_EQ(list.delete_last(), &b);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);
}

TEST_F(UiListTest, DeleteElem) {
    UiLink<int>* cur = list.head();
    EXPECT_EQ(list.delete_elem(&a, cur), nullptr);
    EXPECT_EQ(cur, nullptr);

    fill({&a, &b, &a, &c});
    EXPECT_EQ(list.delete_elem(&d, cur), nullptr);
    // A failed search has walked the whole list, so the cursor rests on the tail.
    EXPECT_EQ(cur, list.tail());
    EXPECT_EQ(list.count(), 4);

    // The first of two links holding the same element goes; the cursor is left on the link before it.
    EXPECT_EQ(list.delete_elem(&a, cur), &a);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(contents(), (std::vector<int*>{&b, &a, &c}));
    // This call uses the list's own cursor. Removing the second link leaves it on b, so next()
    // returns c.
    EXPECT_EQ(list.delete_elem(&a), &a);
    EXPECT_EQ(list.next(), &c);
    EXPECT_EQ(contents(), (std::vector<int*>{&b, &c}));
}

TEST_F(UiListTest, ANullElementLooksLikeTheEnd) {
    fill({&a, nullptr, &b});
    EXPECT_EQ(contents(), (std::vector<int*>{&a}));
    // The count is of links, so the one with the null element is included although a walk stops
    // there.
    EXPECT_EQ(list.count(), 3);
    // delete_elem stops at the null element as well.
    EXPECT_EQ(list.delete_elem(&b), nullptr);
    EXPECT_EQ(list.count(), 3);
}

TEST_F(UiListTest, DestroyFreesOnlyTheLinks) {
    // A heap element shows that destroy() leaves elements alone: it is read and deleted by the
    // test afterwards.
    int* heap = new int(7);
    fill({&a, heap, &b});
    UiLink<int>* cur = list.head();
    // Only the cursor passed in is reset. The list's own cursor is set again by the insert in the
    // refill, which does not read it first.
    list.destroy(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(*heap, 7);
    EXPECT_EQ(a, 1);
    delete heap;
    // The list is usable again.
    fill({&c});
    EXPECT_EQ(contents(), (std::vector<int*>{&c}));
}

TEST_F(UiListTest, AppendingAListMovesItsLinks) {
    fill({&a});
    UiList<int> other;
    other.insert_last(&b);
    other.insert_last(&c);
    list.insert_last(other);
    EXPECT_EQ(contents(), (std::vector<int*>{&a, &b, &c}));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(other.count(), 0);
    EXPECT_EQ(other.head(), nullptr);
    // The own cursor of other stood on c's link, which now belongs to list. Moving the links
    // resets it to null, so next() sees an empty list rather than following a moved link.
    EXPECT_EQ(other.next(), nullptr);
}

TEST(UiList, CursorLessOperationsUseTheCursorOfGetCur) {
    int a = 1, b = 2;
    OwnCursorList list;
    list.insert_last(&a);
    list.insert_last(&b);
    EXPECT_EQ(list.mine, list.tail());
    // Rewinds the walk by writing the subclass's cursor directly.
    list.mine = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.mine, list.head());
    list.delete_next();
    EXPECT_EQ(list.mine, nullptr);
    EXPECT_EQ(list.next(), &b);
}

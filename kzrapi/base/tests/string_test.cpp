/*
 * Checks the string class where mistakes in memory handling would show: at the change from inline
 * to heap storage, after moves, and when a string is assigned from itself. It also fixes the order
 * of null in comparisons and the results of the small helpers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kzrapi/base/kzstring.h"

TEST(String, ShortTextsStayInTheObjectLongerOnesGoToTheHeap) {
    string s23("abcdefghijklmnopqrstuvw");
    EXPECT_EQ(s23.length(), 23);
    EXPECT_FALSE(s23.on_heap());
    string s24("abcdefghijklmnopqrstuvwx");
    EXPECT_TRUE(s24.on_heap());
    EXPECT_STREQ(s24.data(), "abcdefghijklmnopqrstuvwx");
    // The 24th character forces the move to the heap when it is appended, just as it does on
    // construction.
    s23 += "x";
    EXPECT_TRUE(s23.on_heap());
    EXPECT_EQ(s23, s24);
}

TEST(String, ConcatenationCopyAndMove) {
    string a("host");
    string b = a + "." + string("example") + ".org";
    EXPECT_STREQ(b.data(), "host.example.org");
    string longer(std::string(100, 'z').c_str());
    string moved(std::move(longer));
    EXPECT_EQ(moved.length(), 100);
    EXPECT_EQ(longer.length(), 0);
    longer = moved;
    EXPECT_EQ(longer, moved);
    longer += longer;  // appending itself
    EXPECT_EQ(longer.length(), 200);
    string self("tail-of-self-text-longer-than-inline");
    // The source points into the string's own buffer, so its text must be taken before that buffer
    // is freed or overwritten.
    self = self.data() + 5;
    EXPECT_STREQ(self.data(), "of-self-text-longer-than-inline");
}

TEST(String, StrcmpxAcceptsNull) {
    EXPECT_EQ(strcmpx(nullptr, nullptr), 0);
    // Null sorts before the empty text and equals only null.
    EXPECT_LT(strcmpx(nullptr, ""), 0);
    EXPECT_GT(strcmpx("", nullptr), 0);
    EXPECT_LT(strcmpx("a", "b"), 0);
    EXPECT_EQ(strcmpx(string("x"), string("x")), 0);
}

TEST(String, Helpers) {
    EXPECT_STREQ(string("12.3.4").strtrunc(".").data(), "12");
    EXPECT_STREQ(string("none").strtrunc(".").data(), "none");
    string t("  padded \t\n");
    EXPECT_STREQ(t.strip().data(), "padded");
    EXPECT_EQ(string("abcabc").find("ca"), 2);
    // Positions count from 0, so -1 means not found.
    EXPECT_EQ(string("abc").find('z'), -1);
    EXPECT_STREQ(string("abcdef").substr(2, 3).data(), "cde");
    EXPECT_STREQ(to_string(-42).data(), "-42");
}

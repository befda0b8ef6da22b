/*
 * Checks the printf-style formatter and its use of replacement texts. Direct calls cover
 * conversions, argument positions and malformed formats, while as() hands one argument list to two
 * formats, of which the second describes the arguments really passed. A last group covers numbers
 * scaled by 1024.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "kzrapi/base/ScaledNumber.h"
#include "kzrapi/base/kzformat.h"

namespace {
// The argument list starts after reference, since both formats read the same arguments. The text
// is used when its conversions fit those of reference; a null or unfitting text gives way to
// reference.
string as(const char* text, const char* reference, ...) {
    va_list ap;
    va_start(ap, reference);
    string s = kz_vformat_as(text, reference, ap);
    va_end(ap);
    return s;
}
}  // namespace

TEST(Format, PositionalAndPlainConversions) {
    EXPECT_STREQ(kz_format("%2$s-%1$s-%2$s", "a", "b").c_str(), "b-a-b");
    EXPECT_STREQ(kz_format("%1$s: %3$ld of %2$d", "x", 7, 123456789012L).c_str(), "x: 123456789012 of 7");
    EXPECT_STREQ(kz_format("%-5s|%5.2f|%x|%c|%%", "ab", 3.14159, 255, 'z').c_str(), "ab   | 3.14|ff|z|%");
    // A star takes its number from the argument just before the value: 4 and 7 give a field of
    // four, 2 cuts "abcdef" to "ab", and 3 with the minus sign pads 1 on the right.
    EXPECT_STREQ(kz_format("%*d|%.*s|%-*d", 4, 7, 2, "abcdef", 3, 1).c_str(), "   7|ab|1  ");
    // Here the width is positional too: argument 1 is the width 5, argument 2 the value 42.
    EXPECT_STREQ(kz_format("%2$*1$d", 5, 42).c_str(), "   42");
    EXPECT_STREQ(kz_format("%lld %llu %zu", -5LL, 18446744073709551615ULL, static_cast<size_t>(9)).c_str(),
                 "-5 18446744073709551615 9");
    // The volatile pointer keeps the compiler from assuming that %s receives null.
    const char* volatile none = nullptr;
    const char* fmt_s = "%s";
    EXPECT_STREQ(kz_format(fmt_s, none).c_str(), "(null)");
    // A long result is not cut.
    std::string big(5000, 'q');
    EXPECT_EQ(kz_format("<%s>", big.c_str()).length(), 5002);
}

TEST(Format, NeverWritesThroughPercentN) {
    int target = 77;
    EXPECT_STREQ(kz_format("ab%ncd", &target).c_str(), "abcd");
    EXPECT_EQ(target, 77);
}

TEST(Format, PercentMAndBadConversions) {
    // %m takes no argument but reads errno, so errno is set right before the call.
    errno = ENOENT;
    EXPECT_STREQ(kz_format("open: %m").c_str(), (std::string("open: ") + std::strerror(ENOENT)).c_str());
    // Formats from a catalog may be malformed: they are printed as they stand.
    const char* trailing = "100%";
    const char* unknown = "%y and %d";
    EXPECT_STREQ(kz_format(trailing, 0).c_str(), "100%");
    // The unknown %y uses up no argument, so %d still receives the 3.
    EXPECT_STREQ(kz_format(unknown, 3).c_str(), "%y and 3");
}

TEST(Format, ReplacementMustReadTheSameArguments) {
    struct Case {
        const char* text;
        const char* reference;
        bool ok;
    } cases[] = {
        {"%2$s then %1$d", "%1$d %2$s", true},
        {"only %2$s", "%1$d %2$s", true},
        {"%1$s", "%1$d", false},       // a number read as a text
        {"%3$s", "%1$s %2$s", false},  // an argument that is not there
        {"%1$ld", "%1$d", false},      // a different size
        {"%1$lld", "%1$ld", true},     // same size on this platform
        {"%s %d", "%1$s %2$d", true},  // plain conversions count from 1
        {"%p", "%s", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kz_format_compatible(c.text, c.reference), c.ok) << c.text << " for " << c.reference;
    }
}

TEST(Format, FormatAsFallsBackToTheReference) {
    EXPECT_STREQ(as("%2$s=%1$d", "%1$d %2$s", 5, "five").c_str(), "five=5");
    // %1$s would read the int 5 as a pointer, so the reference is used instead.
    EXPECT_STREQ(as("%1$s!", "%1$d %2$s", 5, "five").c_str(), "5 five");
    EXPECT_STREQ(as(nullptr, "%s", "x").c_str(), "x");
}

TEST(Format, ScaledNumbersKeepSmallValuesWholeAndScaleLargeOnes) {
    struct Case {
        long long value;
        const char* unit;
        const char* text;
    } cases[] = {
        {0, "B", "0 B"},
        {1023, "B", "1023 B"},
        {1024, "B", "1.000 KB"},
        {52428800, "B", "50.000 MB"},
        {5LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024, "B", "5.500 GB"},
        {2000, "", "1.953 K"},
        {40, "", "40"},
        {-2048, "B", "-2.000 KB"},
        {-9223372036854775807LL - 1, "B", "-8.000 EB"},
    };
    // 2000 / 1024 gives 1.953 with the suffix K. The lowest long long, -2^63, has no positive
    // counterpart in its type and must still come out as -8 * 2^60.
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(ScaledNumber(c.value, c.unit).text().data()), c.text) << c.value;
    }
}

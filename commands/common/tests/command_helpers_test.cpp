// The shared command-line helpers: collectors, identifier lists, cluster names, the category list, the
// column primitives and the small utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/model/KzCluster.h"

namespace {

// A NULL-terminated word array that the helpers may change (GetProcs2 cuts words at "@").
struct Words {
    // The entries of argv point into the strings of text, so text must not grow or be reassigned
    // afterwards, and a Words must outlive each cursor taken from it.
    explicit Words(std::vector<std::string> w) : text(std::move(w)) {
        for (std::string& s : text) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
    }
    char** cursor() { return argv.data(); }
    std::vector<std::string> text;
    std::vector<char*> argv;
};

int list_length(char** list) {
    return size_of_list(reinterpret_cast<void**>(list));
}

// The lists belong to the caller: the tests give them back.
void free_words(char** list) {
    // Frees the copies up to the NULL entry, then the array; a NULL list passes through both steps
    // harmlessly.
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
        std::free(list[i]);
    }
    std::free(list);
}

// Ends at the identifier with job number 0. It fits only lists whose hosts are on the heap, such
// as those of GetProcs2, not the hand-built ones below that use literals.
void free_ids(PROC_ID* ids) {
    for (int i = 0; ids != nullptr && ids[i].job_number != 0; ++i) {
        std::free(ids[i].host);
    }
    std::free(ids);
}

TEST(CommandHelpers, WordCollectorsStopAtOptionsAndGrow) {
    char* end[] = {nullptr};
    char** at_end = end;
    // Starts at 7 so that the check for 0 proves the collector wrote the count itself.
    int count = 7;
    EXPECT_EQ(GetStrings2(&at_end, &count), nullptr);
    EXPECT_EQ(count, 0);

    Words option({"-x", "a"});
    char** c = option.cursor();
    char** empty = GetStrings2(&c, &count);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c, option.cursor());
    free_words(empty);

    std::vector<std::string> many;
    // 129 words go one past 128, so the list has to grow; the checks on entries 128 and 129 cover
    // the last word and the terminator after growth.
    for (int i = 0; i < 129; ++i) {
        many.push_back("w" + std::to_string(i));
    }
    many.push_back("-h");
    Words w(many);
    c = w.cursor();
    char** list = GetStrings2(&c, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 129);
    EXPECT_STREQ(list[128], "w128");
    EXPECT_EQ(list[129], nullptr);
    EXPECT_STREQ(*c, "-h");
    free_words(list);

    Words hosts({"Node1.Example.COM", "node2"});
    c = hosts.cursor();
    char** kept = GetHosts(&c, 0);
    EXPECT_STREQ(kept[0], "Node1.Example.COM");
    // The first collector moved the cursor to the end, so it is set back before the same words are
    // read again.
    c = hosts.cursor();
    char** normal = GetHosts2(&c, &count);
    EXPECT_STREQ(normal[0], "node1.example.com");
    EXPECT_EQ(count, 2);
    free_words(kept);
    free_words(normal);
}

TEST(CommandHelpers, IdentifierCollectorsAndTheirLists) {
    Words w({"node1.5.0@east", "node1.5", "-s"});
    char** c = w.cursor();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&c, &ids, &count), 1);
    EXPECT_EQ(count, 2);
    // The cut at "@" is made in the caller's own word, not in a copy, which is why Words hands out
    // writable strings.
    EXPECT_STREQ(w.argv[0], "node1.5.0");
    EXPECT_EQ(ids[0].step_number, 0);
    // A step number of -1 marks a whole job, as "node1.5" names no step.
    EXPECT_EQ(ids[1].step_number, -1);
    EXPECT_EQ(ids[2].job_number, 0);
    EXPECT_STREQ(*c, "-s");

    // GetProcs takes the option word too, and refuses it.
    Words all({"node1.5", "-s"});
    c = all.cursor();
    PROC_ID* none = nullptr;
    EXPECT_EQ(GetProcs(&c, &none), 0);
    EXPECT_EQ(none, nullptr);

    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = 0;
    int nj = 0;
    // The two identifiers part ways here: "node1.5.0" has a step and goes to the step list,
    // "node1.5" goes to the job list.
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    EXPECT_EQ(ns, 1);
    EXPECT_EQ(nj, 1);
    EXPECT_STREQ(steps[0], "node1.5.0");
    EXPECT_STREQ(jobs[0], "node1.5");
    free_words(steps);
    free_words(jobs);
    free_ids(ids);

    // Entries that name no job are skipped; more than 128 whole jobs grow the job list only.
    std::vector<PROC_ID> many(200, PROC_ID{1, -1, const_cast<char*>("h")});
    // Three of the 200 entries are made unusable, each in its own way: a negative job number, a
    // host of 300 characters and a step number of -2.
    many[0] = PROC_ID{-3, -1, const_cast<char*>("h")};
    std::string long_host(300, 'a');
    many[1] = PROC_ID{4, -1, long_host.data()};
    many[2] = PROC_ID{4, -2, const_cast<char*>("h")};
    // The list is read up to job number 0, so this entry has to be last.
    many.push_back(PROC_ID{0, 0, nullptr});
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, many.data(), &ns, &nj), 1);
    EXPECT_EQ(ns, 0);
    // 200 entries less the three skipped ones; the terminator is not counted.
    EXPECT_EQ(nj, 197);
    EXPECT_EQ(list_length(jobs), 197);
    EXPECT_EQ(steps[0], nullptr);
    free_words(steps);
    free_words(jobs);

    // A terminator alone means no identifiers. steps still holds the freed pointer from above, so
    // finding NULL shows that the call reset it.
    PROC_ID end{0, 0, nullptr};
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, &end), 0);
    EXPECT_EQ(steps, nullptr);
}

TEST(CommandHelpers, ClusterNames) {
    // The blanks around the first "east" are dropped, which makes the second one a repeat. With
    // this cluster "all" adds no name, so two names remain.
    Words w({" east ", "east", "all", "west", "-x"});
    char** c = w.cursor();
    SimpleVector<string> names(0, 5);
    KzCluster cluster("local");
    GetClusters(&c, &cluster, names);
    ASSERT_EQ(names.size(), 2);
    EXPECT_STREQ(names[0].data(), "east");
    EXPECT_STREQ(names[1].data(), "west");
    EXPECT_STREQ(*c, "-x");
    // The exit happens in a child process of the death test, so the test program goes on and names
    // keeps its two entries here.
    EXPECT_EXIT(
        {
            Words any({"any"});
            char** a = any.cursor();
            GetClusters(&a, &cluster, names);
        },
        ::testing::ExitedWithCode(1), "");
}

// A checker that knows the categories jn and st.
int checker(const char* category, int* codes, int taken, int* code) {
    // 0 stands for an unknown name, so real categories must have nonzero codes.
    int c = std::strcmp(category, "jn") == 0 ? 1 : std::strcmp(category, "st") == 0 ? 2 : 0;
    if (c == 0) {
        return -1;
    }
    // Looks only at the entries taken in this call; whatever lies beyond them in codes is left
    // over or unset.
    for (int i = 0; i < taken; ++i) {
        if (codes[i] == c) {
            return -2;
        }
    }
    *code = c;
    return 0;
}

TEST(CommandHelpers, CategoryListReportsBadAndRepeatedWords) {
    SetUserFormatChecker(&checker);
    // "%jn" is stored as 1, "%xx" is refused but keeps its slot, and the second "%jn" meets the 1
    // and is refused as a repeat. That makes count 3, and "abc" ends the list for want of a "%".
    Words w({"%jn", "%xx", "%jn", "abc"});
    char** c = w.cursor();
    int codes[8] = {};
    int count = 0;
    // Capture has to begin before the call, since both messages are looked for in the text
    // gathered from standard error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetUserFormatList(&c, codes, &count), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 3);
    EXPECT_NE(err.find("8393-296"), std::string::npos);
    EXPECT_NE(err.find("8393-293"), std::string::npos);
    EXPECT_STREQ(*c, "abc");

    // codes[0] still holds 1 from the first list, yet "%jn" is accepted because the new call
    // starts with nothing taken.
    Words ok({"%jn", "abc"});
    c = ok.cursor();
    EXPECT_EQ(GetUserFormatList(&c, codes, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(*c, "abc");
}

TEST(CommandHelpers, ColumnPrimitives) {
    struct Case {
        int width;
        int right;
        const char* text;
        const char* out;
    } cases[] = {
        {5, 0, "abcdefg", "abcde"}, {-5, 0, "abcdefg", "abcdefg"},
        {0, 0, "abc", "abc"},       {9, 0, "abcdefg", "abcdefg  "},
        {3, 1, "a", "  a"},         {3, 1, "abcd", "abc"},
    };
    for (const Case& k : cases) {
        DISPLAY_RECORD column{"H", 1, 1, k.width};
        // The old text must be gone afterwards: the result replaces the buffer and is not appended
        // to it.
        string out("old");
        print_with_width(out, &column, k.text, k.right);
        EXPECT_STREQ(out.data(), k.out) << k.width << " " << k.text;
    }
    DISPLAY_RECORD column{"H", 1, 1, -8};
    string sep;
    print_separator(sep, &column, "-");
    EXPECT_STREQ(sep.data(), "--------");
    column.width = 0;
    print_separator(sep, &column, "-");
    EXPECT_STREQ(sep.data(), "-");

    column.width = -11;
    resize_disp_rec(&column, "fourteen chars");
    EXPECT_EQ(column.width, -14);
    column.width = 24;
    // Magnitudes are compared, 30 against 24, and the column keeps its own positive sign.
    resize_disp_rec(&column, -30);
    EXPECT_EQ(column.width, 30);
    set_disp_rec(&column, "Id", 14, 3, 12);
    EXPECT_STREQ(column.header, "Id");
    EXPECT_EQ(column.width, 12);
}

TEST(CommandHelpers, SmallUtilities) {
    char exact[] = "abcd";
    // Four characters are not shorter than 4, so the text comes back in the shared buffer; with 5
    // the caller's own pointer is returned.
    char* t = trunc_string(exact, 4);
    EXPECT_NE(t, exact);
    EXPECT_STREQ(t, "abcd");
    EXPECT_EQ(trunc_string(exact, 5), exact);
    EXPECT_EQ(z_imax(-2, 999), -1);
    EXPECT_EQ(z_imax(12345, 999), 999);
    EXPECT_EQ(size_of_list(nullptr), 0);

    char** list = nullptr;
    char a[] = "a";
    char b[] = "b";
    add_string_to_list(&list, a);
    add_string_to_list(&list, b);
    // Remembered to show that adding an equal entry leaves the array where it was, with no
    // reallocation.
    char** before = list;
    add_string_to_list(&list, a);
    EXPECT_EQ(list, before);
    EXPECT_EQ(list_length(list), 2);
    free_words(list);

    char plain[] = "kzrctl";
    // The last two bytes are an accented letter in UTF-8, both outside ASCII.
    char accented[] = "caf\xc3\xa9";
    char* good[] = {plain, plain};
    char* bad[] = {plain, accented};
    EXPECT_EQ(NLS_CommandLineCheck(2, good, plain), 0);
    EXPECT_NE(NLS_CommandLineCheck(2, bad, plain), 0);

    set_rc(3);
    EXPECT_EQ(get_rc(), 3);
}

}  // namespace

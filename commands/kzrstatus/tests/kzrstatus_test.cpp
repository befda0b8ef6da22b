// kzrstatus's records and listings on machines built in the test: the state names, the widened columns,
// the architecture table, the summary's unlisted and absent machines, and the category codes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/kzrstatus/kzrstatus.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"

namespace {

// Gives a machine with just the fields the listings need. The state "Idle" makes its execution
// daemon count as available, since only "Down" does not. The caller's Ref must stay alive while
// raw pointers from get() are in use.
Ref<KzMachine> machine(const char* name, const char* arch, const char* opsys) {
    Ref<KzMachine> m(new KzMachine(string(name)), "test");
    m->set_architecture(arch);
    m->set_opsys(opsys);
    m->set_startd_state("Idle");
    return m;
}

class KzrstatusTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, as the registration and the program name are
    // process-wide.
    static void SetUpTestSuite() {
        register_model_allocators();
        MyName = "kzrstatus";
    }
    // The format flags are globals and the listings widen columns through them. Without the reset,
    // wide columns from one test could reach the next, and the exact texts would depend on the
    // order of the tests.
    void SetUp() override {
        ShortFormat_wide = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 0;
        F_FORMAT_load_avg_large = 0;
        W_option = 0;
    }
    std::vector<std::string> printed(const std::function<void()>& f) {
        // The capture has to exist before f runs, and its lines are read before it goes out of
        // scope.
        LogCapture log(D_ALWAYS);
        f();
        return log.lines();
    }
};

// Follows each code the whole way: code to name in the record, name to short form. Codes 5 and 6
// cover the default branch, and 3 and 4 are names the short table does not hold.
TEST_F(KzrstatusTest, JobManagerStatesAndTheirShortForms) {
    struct Case {
        int code;
        const char* name;
        const char* short_form;
    } cases[] = {{0, "Avail", "Avail"},      {1, "Drained", "Drned"},     {2, "Draining", "Drning"},
                 {3, "Flushed", "(\?\?\?)"}, {4, "Flushing", "(\?\?\?)"}, {5, "Unknown", "(\?\?\?)"},
                 {6, "Unknown", "(\?\?\?)"}, {7, "Down", "Down"}};
    for (const Case& c : cases) {
        Ref<KzMachine> m = machine("n1", "x86_64", "Linux");
        m->set_schedd_state(c.code);
        MACH_STATUS_SHORT r;
        CreateMachStatusShort(m.get(), &r, std::string());
        EXPECT_EQ(r.schedd_state, c.name) << c.code;
        EXPECT_STREQ(ShortenState(r.schedd_state.c_str()), c.short_form) << c.code;
        EXPECT_EQ(r.schedd_avail, c.code == 7 ? 0 : 1) << c.code;
    }
    // Lower case on purpose: the lookup ignores case.
    EXPECT_STREQ(ShortenState("running"), "Run");
    EXPECT_STREQ(ShortenState(nullptr), "(\?\?\?)");
}

// Pairs one machine whose figures need more room with one whose figures do not, and checks that
// the second is padded to the width the first requires.
TEST_F(KzrstatusTest, LargeFiguresWidenTheirColumnsForEveryMachine) {
    Ref<KzMachine> big = machine("big", "x86_64", "Linux");
    big->set_schedd_total_steps(10000);
    // 2147483648 is 2^31, one more than the largest signed 32-bit value, so a figure cut to 32
    // bits would show up in the text.
    big->set_swap_space(2147483648L);
    Ref<KzMachine> small = machine("small", "x86_64", "Linux");
    small->set_schedd_total_steps(5);
    small->set_swap_space(12);
    MACH_STATUS_SHORT a, b;
    CreateMachStatusShort(big.get(), &a, std::string());
    CreateMachStatusShort(small.get(), &b, std::string());
    // Both records go in as one array, because the width must be settled before the header is
    // printed and then hold for all rows.
    MACH_STATUS_SHORT* records[] = {&a, &b};
    std::vector<std::string> standard = printed([&] { DisplayStandardListing(records, 2); });
    ASSERT_EQ(standard.size(), 3u);
    EXPECT_EQ(standard[0].substr(0, 47), "Name                      Schedd InQ    Act    ");
    EXPECT_EQ(standard[1].substr(0, 46), "big                       Avail   10000      0");
    EXPECT_EQ(standard[2].substr(0, 46), "small                     Avail       5      0");
    // The expected header shows what the two codes select: the name and the free virtual memory.
    int codes[] = {1, 4096};
    std::vector<std::string> formatted = printed([&] { DisplayFormattedListing(records, 2, codes, 2); });
    ASSERT_EQ(formatted.size(), 3u);
    EXPECT_EQ(formatted[0], "Name                      FreeVMemory         ");
    EXPECT_EQ(formatted[1], "big                       2147483648          ");
    EXPECT_EQ(formatted[2], "small                     12                  ");
}

TEST_F(KzrstatusTest, ArchitectureTableAndSummaryLists) {
    std::vector<ARCH_OPSYS_SUMMARY> table;
    Ref<KzMachine> a = machine("a", "x86_64", "Linux");
    a->set_schedd_total_steps(4);
    a->set_startd_running(3);
    // Two machines without architecture or system both count as "Unknown Arch" (never as "/").
    Ref<KzMachine> u1 = machine("u1", "", ""), u2 = machine("u2", "", ""),
                   b = machine("b", "x86_64", "Linux");
    // The order mixes the kinds, so each later machine has to find the row made earlier: u2 joins
    // u1 in row 0, and b joins a in row 1.
    for (KzMachine* m : {u1.get(), a.get(), u2.get(), b.get()}) {
        EXPECT_EQ(AppendToArchOpsysSummary(m, table), 0);
    }
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].key, "Unknown Arch");
    EXPECT_EQ(table[0].machines, 2);
    EXPECT_EQ(table[1].key, "x86_64/Linux");
    EXPECT_EQ(table[1].machines, 2);
    // The 4 jobs and 3 running tasks come from a alone; b adds a machine but no figures.
    EXPECT_EQ(table[1].jobs, 4);
    EXPECT_EQ(table[1].running_tasks, 3);

    // Configured: "a" (reported), "gone" and "gone2" (absent), "rm" (the resource manager's host), "sub"
    // (submit-only); "stray" answered but is not configured.
    std::vector<MACH_STATUS_SUMMARY> summary = {
        {"a", 0, 0}, {"gone", 0, 0}, {"rm", 0, 0}, {"sub", 1, 0}, {"gone2", 0, 0}};
    std::vector<std::string> unlisted;
    MACH_STATUS_SHORT ra, rs;
    // The full name in another case must find the entry "a": the key cuts it to "a", and the name
    // comparison then has to accept the pair.
    ra.name = "A.example.com";
    rs.name = "stray";
    MachSummaryIndex index = IndexMachStatusSummary(summary);
    UpdateMachStatusSummary(&ra, summary, index, unlisted);
    UpdateMachStatusSummary(&rs, summary, index, unlisted);
    EXPECT_EQ(summary[0].reported, 1);
    EXPECT_EQ(unlisted, std::vector<std::string>{"stray"});
    // Both globals name "rm" while the call below passes "rm2" as the serving host. This
    // difference brings out the two Resource Manager lines.
    ResourceManager = "rm";
    activeResd = "rm";
    std::vector<std::string> out = printed([&] { DisplaySummary(summary, table, unlisted, "rm2"); });
    // The total counts 2 + 2 machines from the architecture table, not the 5 configured names.
    // "sub" did not report either, but is listed as submit-only and not as absent.
    std::vector<std::string> expected = {
        "Unknown Arch                2 machines      0  jobs      0  running tasks",
        "x86_64/Linux                2 machines      4  jobs      3  running tasks",
        "Total Machines              4 machines      4  jobs      3  running tasks", "",
        "The Resource Manager is defined on rm, but is unusable",
        "Alternate Resource Manager is serving from rm2", "", "The following machine is marked SUBMIT_ONLY",
        "sub", "",
        // With another host serving, the configured one is absent too.
        "The following 3 machines are marked absent", "gone", "rm", "gone2", "", "",
        "The following machine is present, but not on the machine_list.", "stray"};
    EXPECT_EQ(out, expected);
}

// A known word gives 0 and its code; an unknown one gives -1 for both. "N" shows that case
// matters, and the empty word is refused too.
TEST_F(KzrstatusTest, CategoriesAreExactAndEachOnce) {
    struct Case {
        const char* word;
        int rc, code;
    } cases[] = {{"n", 0, 1},   {"cm", 0, 65536}, {"cpu", 0, 32768},
                 {"N", -1, -1}, {"x", -1, -1},    {"", -1, -1}};
    for (const Case& c : cases) {
        int code = 0;
        EXPECT_EQ(CheckUserFormat(c.word, nullptr, 0, &code), c.rc) << c.word;
        EXPECT_EQ(code, c.code) << c.word;
    }
    // 128 is the code of "l", already chosen, so the answer is -2, yet code is still set to the
    // category found.
    int chosen[] = {1, 128};
    int code = 0;
    EXPECT_EQ(CheckUserFormat("l", chosen, 2, &code), -2);
    EXPECT_EQ(code, 128);
    // A raw line drops only its last "!": an empty last value keeps its separator, so every line has one
    // field per category.
    MACH_STATUS_SHORT r;
    // Only the name is filled in, so the second category prints as empty: "n1!" and "!" make
    // "n1!!", and dropping the last one leaves "n1!".
    r.name = "n1";
    int codes[] = {1, 512};
    EXPECT_EQ(printed([&] { DisplayUser_R_Format(codes, 2, &r); }), std::vector<std::string>{"n1!"});
}

}  // namespace

// The kernel's memory, paging and load figures read from fixture /proc files under a system root, with a
// test clock for the times of the readings.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/SystemRoot.h"
#include "startd/machine/MachineReadings.h"
#include "tests/harness/harness.h"

namespace {

class Readings : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(root.file("proc").c_str(), 0755);
        kz_set_system_root(root.path().c_str());
        kz_set_clock(&clock);
    }
    void TearDown() override {
        kz_set_clock(nullptr);
        kz_set_system_root("");
    }
    void meminfo(const std::string& text) { std::ofstream(root.file("proc/meminfo")) << text; }
    void stat(int in, int out) {
        std::ofstream(root.file("proc/stat")) << "cpu  1 2 3 4\nintr 5\nswap " << in << " " << out << "\n";
    }
    // The reading after the clock moved us microseconds.
    int readAfter(long long us) {
        clock.advance_us(us);
        return r.read();
    }

    harness::TempDir root{"kelda-proc"};
    TestClock clock;
    MachineReadings r;
};

TEST_F(Readings, MemoryFiguresAndTheirConversions) {
    struct Case {
        long long total_kb;
        long total_mb;
    };
    // 1536 KB rounds up to 2 MB, 1535 KB down to 1 MB.
    for (Case c : {Case{2097152, 2048}, Case{1536, 2}, Case{1535, 1}}) {
        SCOPED_TRACE(c.total_kb);
        stat(0, 0);
        meminfo("MemTotal:       " + std::to_string(c.total_kb) +
                " kB\nMemFree:        1000 kB\nSwapTotal:      4000 kB\nSwapFree:       3000 kB\n"
                "Hugepagesize:       2048 kB\nHugePages_Total:      10\nHugePages_Free:       4\n");
        ASSERT_EQ(readAfter(1000000), 0);
        EXPECT_EQ(r.calc_total_regular_real_mem(), c.total_kb);
        EXPECT_EQ(r.calc_total_config_real_mem(), c.total_mb);
        EXPECT_EQ(r.calc_free_real_mem(), 1000);
        EXPECT_EQ(r.calc_free_virt_mem(), 3000);
        // 10 pages of 2048 KB: 2097152 bytes each, 20 MB in all.
        EXPECT_EQ(r.calc_large_page_size(), 2097152);
        EXPECT_EQ(r.calc_large_page_count(), 10);
        EXPECT_EQ(r.calc_large_page_free(), 4);
        EXPECT_EQ(r.calc_total_large_page_real_mem(), 20);
    }
}

TEST_F(Readings, ReadsAtMostTwiceASecond) {
    stat(0, 0);
    meminfo("MemTotal:       2097152 kB\n");
    ASSERT_EQ(readAfter(1000000), 0);
    // 0.4 s later the files are not read again: a changed file is not seen, a missing one is no failure.
    meminfo("MemTotal:       1024 kB\n");
    ::unlink(root.file("proc/stat").c_str());
    EXPECT_EQ(readAfter(400000), 0);
    EXPECT_EQ(r.calc_total_regular_real_mem(), 2097152);
    // Past half a second they are, and the missing /proc/stat leaves the reading incomplete.
    EXPECT_EQ(readAfter(200000), -1);
    EXPECT_EQ(r.calc_total_regular_real_mem(), 0);
    EXPECT_EQ(r.calc_large_page_size(), 0);
}

TEST_F(Readings, PagingRatesBetweenTwoReadings) {
    meminfo("MemTotal:       2097152 kB\n");
    struct Case {
        const char* what;
        int before;
        int after;
        long long elapsed_us;
        long long rate;
    };
    const Case cases[] = {
        {"500 pages in 2.5 s", 100, 600, 2500000, 200},
        {"3000 pages in 1.5 s: no overflow of the product", 0, 3000, 1500000, 2000},
        {"4000 pages in 1000 s: integer division", 0, 4000, 1000000000, 4},
        {"a counter that wrapped", -16, 48, 1000000, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MachineReadings fresh;
        stat(c.before, c.before);
        clock.advance(10);
        ASSERT_EQ(fresh.read(), 0);
        // The first question of each rate answers 0.
        EXPECT_EQ(fresh.calc_pages_paged_in(), 0);
        EXPECT_EQ(fresh.calc_pages_paged_out(), 0);
        stat(c.after, c.after);
        clock.advance_us(c.elapsed_us);
        ASSERT_EQ(fresh.read(), 0);
        EXPECT_EQ(fresh.calc_pages_paged_in(), c.rate);
        EXPECT_EQ(fresh.calc_pages_paged_out(), c.rate);
    }
}

TEST_F(Readings, ClockBackwardsAndMissingSwapCounters) {
    meminfo("MemTotal:       2097152 kB\n");
    stat(0, 0);
    ASSERT_EQ(readAfter(10000000), 0);
    r.calc_pages_paged_in();
    r.calc_pages_paged_out();
    stat(10, 10);
    clock.advance(-5);
    // A reading 5 s in the past is more than half a second away from the last one: it is taken.
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.calc_pages_paged_in(), -1);
    EXPECT_EQ(r.calc_pages_paged_out(), -1);

    // Without a "swap" line the counters come from /proc/vmstat; without either they stay.
    MachineReadings fresh;
    std::ofstream(root.file("proc/stat")) << "cpu  1 2 3 4\n";
    clock.advance(10);
    ASSERT_EQ(fresh.read(), 0);
    fresh.calc_pages_paged_out();
    clock.advance(2);
    ASSERT_EQ(fresh.read(), 0);
    EXPECT_EQ(fresh.calc_pages_paged_out(), 0);
    std::ofstream(root.file("proc/vmstat")) << "pgpgin 1\npswpin 7\npswpout 400\n";
    clock.advance(2);
    ASSERT_EQ(fresh.read(), 0);
    EXPECT_EQ(fresh.calc_pages_paged_out(), 200);
}

TEST_F(Readings, LoadAverage) {
    std::ofstream(root.file("proc/loadavg")) << "0.52 0.40 0.33 2/300 4711\n";
    EXPECT_FLOAT_EQ(MachineReadings::get_linux_load_avg(), 0.52f);
    std::ofstream(root.file("proc/loadavg")) << "0.52\n";
    EXPECT_FLOAT_EQ(MachineReadings::get_linux_load_avg(), -1.0f);
    ::unlink(root.file("proc/loadavg").c_str());
    EXPECT_FLOAT_EQ(MachineReadings::get_linux_load_avg(), -1.0f);
}

}  // namespace

// The node's memory, swap, paging, large-page and load figures as the kernel shows them in /proc
// (meminfo, stat or vmstat, loadavg), read under the system root (kz_system_path) so that tests can point
// the readings at a fixture tree.
//
// MachineReadings keeps two snapshots, the current and the previous one, and swaps their roles at each
// reading; read() takes a new snapshot at most once every half second, whatever the number of callers, so
// the evaluations of one poll read /proc once (a clock set back before the last reading reads at once). The
// calc_* members turn the current snapshot (and, for the paging rates, the previous one) into the figures the
// machine's setters store; an incomplete snapshot (a reading that failed) gives 0 for every figure until a
// later reading completes. Each paging rate answers 0 the first time it is asked, so the first evaluation
// after start-up reports no paging.
//
// Not locked: the machine object calls it only while it holds its own lock for writing. The daemon's one
// instance (MachineReadings::daemon()) serves the free functions below, which keep the names the rest of the
// daemon knows them by.
#pragma once

#include <cstdint>

class MachineReadings {
public:
    struct Snapshot {
        long long total_memory = 0;      // KB ("MemTotal:")
        long long free_memory = 0;       // KB ("MemFree:")
        long long total_swap = 0;        // KB ("SwapTotal")
        long long free_swap = 0;         // KB ("SwapFree:")
        long long large_page_size = 0;   // KB ("Hugepagesize:")
        long long large_pages = 0;       // count ("HugePages_Total:")
        long long free_large_pages = 0;  // count ("HugePages_Free:")
        int pages_in = 0;                // pages swapped in, a counter that wraps
        int pages_out = 0;               // pages swapped out
        int seconds = 0;                 // time of the reading
        int microseconds = 0;
        int state = 0;  // -1 while the reading is incomplete, 0 when it completed
    };

    MachineReadings() = default;
    MachineReadings(const MachineReadings&) = delete;
    MachineReadings& operator=(const MachineReadings&) = delete;

    // The daemon's readings (never destroyed).
    static MachineReadings& daemon();

    // A new snapshot, unless the current one is less than half a second old: 0 (read or not needed), or -1
    // when a file could not be opened or a line could not be read (the snapshot stays incomplete).
    int read();

    long calc_total_regular_real_mem() const;  // KB
    long calc_total_config_real_mem() const;   // MB, rounded
    long calc_free_real_mem() const;           // KB
    long calc_free_virt_mem() const;           // KB of free swap
    long calc_pages_freed() const { return 0; }
    long calc_pages_scanned() const { return 0; }
    // Pages per second since the previous snapshot (see above); -1 when the clock went backwards.
    long long calc_pages_paged_in();
    long long calc_pages_paged_out();
    long calc_large_page_free() const;
    long calc_large_page_count() const;
    long calc_large_page_size() const;            // bytes
    long calc_total_large_page_real_mem() const;  // MB

    // The one-minute load average of /proc/loadavg; -1.0 when it cannot be read.
    static float get_linux_load_avg();

    const Snapshot& current() const { return *current_; }
    const Snapshot& previous() const { return *previous_; }

private:
    long long pagingRate(bool in);

    Snapshot records_[2];
    Snapshot* current_ = &records_[0];
    Snapshot* previous_ = &records_[1];
    bool first_in_ = true;
    bool first_out_ = true;
};

// a - b modulo 2^32: the difference of two counters that wrap.
uint32_t udiffx(int a, int b);

// The daemon's readings (MachineReadings::daemon()), by their names.
int read_proc_fs();
long calc_total_regular_real_mem();
long calc_total_config_real_mem();
long calc_free_real_mem();
long calc_free_virt_mem();
long calc_pages_freed();
long calc_pages_scanned();
long long calc_pages_paged_in();
long long calc_pages_paged_out();
long calc_large_page_free();
long calc_large_page_count();
long calc_large_page_size();
long calc_total_large_page_real_mem();
float get_linux_load_avg();
float calc_load_avg();

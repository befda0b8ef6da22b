/*
 * Turns the kernel's text files into numbers for the node's memory, swap, paging and load. read()
 * fills a snapshot and has to run before the calc functions, which only look at what it stored;
 * the load average alone is read from its file at each call. A snapshot's state guards the
 * figures: it is -1 from the moment the record is reused until /proc/stat and /proc/meminfo have
 * been read. The paging rates also need the previous snapshot and a flag for each direction, so
 * asking for one can change the object.
 */
#include "startd/machine/MachineReadings.h"

#include <cstdio>
#include <cstring>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"

namespace {

// The keys of /proc/meminfo, matched in this order as prefixes of the line over their own length.
struct MemKey {
    const char* key;
    long long MachineReadings::Snapshot::*field;
};

const MemKey kMemKeys[] = {
    {"MemTotal:", &MachineReadings::Snapshot::total_memory},
    {"MemFree:", &MachineReadings::Snapshot::free_memory},
    {"SwapTotal", &MachineReadings::Snapshot::total_swap},
    {"SwapFree:", &MachineReadings::Snapshot::free_swap},
    {"Hugepagesize:", &MachineReadings::Snapshot::large_page_size},
    {"HugePages_Total:", &MachineReadings::Snapshot::large_pages},
    {"HugePages_Free:", &MachineReadings::Snapshot::free_large_pages},
};

// A value of the snapshot, or 0 while it is incomplete or negative.
long known(const MachineReadings::Snapshot& s, long long v) {
    return s.state == 0 && v > 0 ? static_cast<long>(v) : 0;
}

// The swap counters of /proc/vmstat ("pswpin N", "pswpout N"), for kernels whose /proc/stat has no "swap"
// line (every kernel since 2.6): true when both were found.
bool read_vmstat(int& in, int& out) {
    string path = kz_system_path("/proc/vmstat");
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) {
        return false;
    }
    char line[1024];
    bool got_in = false;
    bool got_out = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long v = 0;
        // Only the low 32 bits of the counter are kept, so 4294967301 becomes 5. udiffx works
        // modulo 2^32, so the difference of two readings stays right as long as fewer than 2^32
        // pages moved between them.
        if (std::sscanf(line, "pswpin %llu", &v) == 1) {
            in = static_cast<int>(static_cast<uint32_t>(v));
            got_in = true;
        } else if (std::sscanf(line, "pswpout %llu", &v) == 1) {
            out = static_cast<int>(static_cast<uint32_t>(v));
            got_out = true;
        }
    }
    std::fclose(f);
    return got_in && got_out;
}

}  // namespace

uint32_t udiffx(int a, int b) {
    // Unsigned subtraction wraps by definition, where a signed one could overflow: a = 5 and b =
    // -2 (a counter at 4294967294) give 7.
    return static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
}

MachineReadings& MachineReadings::daemon() {
    static MachineReadings* readings = new MachineReadings;
    return *readings;
}

int MachineReadings::read() {
    static const char* fn = "int read_proc_fs()";
    const long long now = kz_now_us();
    const int sec = static_cast<int>(now / 1000000);
    const int usec = static_cast<int>(now % 1000000);
    // The age is in microseconds. A fresh record holds time 0, so the first call finds a very
    // large age and goes on to read. With 10 s 900000 us stored and 11 s 300000 us now, the age is
    // 1000000 - 600000 = 400000, under the limit, and nothing is read.
    double age = (static_cast<double>(sec) - current_->seconds) * 1e6 + (usec - current_->microseconds);
    // A clock that was set back does not stop the readings until it has caught up again.
    if (age >= 0 && age < 500000.0) {
        return 0;
    }
    // The current snapshot becomes the previous one; the older record takes the new reading.
    Snapshot* next = previous_;
    previous_ = current_;
    current_ = next;
    // The counters a file lacks keep the values the record held.
    current_->seconds = sec;
    current_->microseconds = usec;
    // Each early return below leaves the state at -1. The time is already stored, so a failed
    // reading counts for the half second too and is not repeated at once.
    current_->state = -1;

    string stat_path = kz_system_path("/proc/stat");
    FILE* f = std::fopen(stat_path.data(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", fn);
        return -1;
    }
    char line[1024];
    bool swap_line = false;
    // At most 100 other lines are passed over. /proc/stat has a line for each CPU, so on a large
    // host the search can end early; read_vmstat then supplies the counters.
    for (int misses = 0; misses < 100 && std::fgets(line, sizeof line, f) != nullptr;) {
        if (std::strncmp(line, "swap", 4) != 0) {
            ++misses;
            continue;
        }
        char word[1024];
        if (std::sscanf(line, "%1023s %d %d", word, &current_->pages_in, &current_->pages_out) != 3) {
            std::fclose(f);
            return -1;
        }
        swap_line = true;
        break;
    }
    std::fclose(f);
    if (!swap_line) {
        // The result is not tested: a node without these counters still gets its memory figures.
        read_vmstat(current_->pages_in, current_->pages_out);
    }

    string mem_path = kz_system_path("/proc/meminfo");
    f = std::fopen(mem_path.data(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
        return -1;
    }
    while (std::fgets(line, sizeof line, f) != nullptr) {
        for (const MemKey& k : kMemKeys) {
            if (std::strncmp(line, k.key, std::strlen(k.key)) != 0) {
                continue;
            }
            char word[1024];
            long long value = 0;
            if (std::sscanf(line, "%1023s %lld", word, &value) != 2) {
                std::fclose(f);
                return -1;
            }
            current_->*k.field = value;
            break;
        }
    }
    // Set only once meminfo has been read to its end, so the calc functions use a finished reading
    // or none.
    current_->state = 0;
    std::fclose(f);
    dprintfx(D_SCHEDULER,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: "
             "%lld KB "
             "large_page_size %lld KB, large_page_count %lld, large_page_free %lld\n",
             fn, current_->total_memory, current_->free_memory, current_->total_swap, current_->free_swap,
             current_->large_page_size, current_->large_pages, current_->free_large_pages);
    return 0;
}

long MachineReadings::calc_total_regular_real_mem() const {
    return known(*current_, current_->total_memory);
}

long MachineReadings::calc_total_config_real_mem() const {
    // A remainder of 512 KB or more rounds up: 2560 KB gives 3 MB, while 2559 KB gives 2.
    long kb = known(*current_, current_->total_memory);
    return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
}

long MachineReadings::calc_free_real_mem() const {
    return known(*current_, current_->free_memory);
}

long MachineReadings::calc_free_virt_mem() const {
    return known(*current_, current_->free_swap);
}

long MachineReadings::calc_large_page_free() const {
    long v = current_->state == 0 ? static_cast<long>(current_->free_large_pages) : 0;
    dprintfx(D_SCHEDULER, "virt_mem: Number of free Large Page blocks = %lld.\n", static_cast<long long>(v));
    return v;
}

long MachineReadings::calc_large_page_count() const {
    long v = current_->state == 0 ? static_cast<long>(current_->large_pages) : 0;
    dprintfx(D_SCHEDULER, "virt_mem: Total number of configured Large Page blocks = %lld.\n",
             static_cast<long long>(v));
    return v;
}

long MachineReadings::calc_large_page_size() const {
    // The kernel gives KB, so 2048 becomes 2097152 bytes.
    long v = current_->state == 0 ? static_cast<long>(current_->large_page_size * 1024) : 0;
    dprintfx(D_SCHEDULER, "virt_mem: Size of a Large Page block = %lld (byte).\n", static_cast<long long>(v));
    return v;
}

long MachineReadings::calc_total_large_page_real_mem() const {
    long v = 0;
    if (current_->state == 0) {
        long long pages = current_->large_pages > 0 ? current_->large_pages : 0;
        long long size = current_->large_page_size > 0 ? current_->large_page_size : 0;
        // Pages times KB per page, brought to MB: 100 pages of 2048 KB give 200.
        v = static_cast<long>(pages * size / 1024);
    }
    dprintfx(D_SCHEDULER, "virt_mem: Total Large Page real memory = %lld MB\n", static_cast<long long>(v));
    return v;
}

// The flag of a direction is cleared by its first call, whatever the snapshots hold. In and out
// have separate flags, so asking for one rate does not use up the first answer of the other.
long long MachineReadings::pagingRate(bool in) {
    bool& first = in ? first_in_ : first_out_;
    const char* fn = in ? "long long calc_pages_paged_in()" : "long long calc_pages_paged_out()";
    if (first) {
        first = false;
        return 0;
    }
    if (current_->state != 0 || previous_->state != 0) {
        return 0;
    }
    int seconds = current_->seconds - previous_->seconds;
    if (in) {
        dprintfx(D_SCHEDULER, "%s: seconds_incr=%d\n", fn, seconds);
    }
    if (seconds < 0) {
        return -1;
    }
    uint32_t diff = in ? udiffx(current_->pages_in, previous_->pages_in)
                       : udiffx(current_->pages_out, previous_->pages_out);
    uint32_t rate;
    // From 1000 seconds on the microseconds hardly matter, and whole seconds divide the counter.
    if (seconds > 999) {
        rate = diff / static_cast<uint32_t>(seconds);
    } else {
        double elapsed;
        // Both branches give the same elapsed time; the second borrows a second when the
        // microseconds went down. From 10 s 900000 us to 12 s 400000 us it is 1000000 + 400000 +
        // 100000 = 1500000, and 3000 pages then make 2000 per second.
        if (current_->microseconds > previous_->microseconds) {
            elapsed = static_cast<double>(seconds) * 1e6 + current_->microseconds - previous_->microseconds;
        } else {
            elapsed = (static_cast<double>(seconds) - 1) * 1e6 + current_->microseconds +
                      (1e6 - previous_->microseconds);
        }
        // Two snapshots of the same second whose microseconds did not rise give 0 or less;
        // returning here also keeps the division below from a zero divisor.
        if (elapsed < 1e-6) {
            return -1;
        }
        rate = static_cast<uint32_t>(static_cast<double>(diff) * 1e6 / elapsed);
    }
    dprintfx(D_SCHEDULER,
             in ? "virt_mem: Pages paged in from paging space per second = %u\n"
                : "virt_mem: Pages paged out to paging space per second = %u\n",
             rate);
    return rate;
}

long long MachineReadings::calc_pages_paged_in() {
    return pagingRate(true);
}

long long MachineReadings::calc_pages_paged_out() {
    return pagingRate(false);
}

float MachineReadings::get_linux_load_avg() {
    string path = kz_system_path("/proc/loadavg");
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) {
        return -1.0f;
    }
    float one = 0;
    float five = 0;
    float fifteen = 0;
    int n = std::fscanf(f, "%f %f %f", &one, &five, &fifteen);
    std::fclose(f);
    // All three numbers must parse, though only the first is returned.
    return n == 3 ? one : -1.0f;
}

int read_proc_fs() {
    return MachineReadings::daemon().read();
}
long calc_total_regular_real_mem() {
    return MachineReadings::daemon().calc_total_regular_real_mem();
}
long calc_total_config_real_mem() {
    return MachineReadings::daemon().calc_total_config_real_mem();
}
long calc_free_real_mem() {
    return MachineReadings::daemon().calc_free_real_mem();
}
long calc_free_virt_mem() {
    return MachineReadings::daemon().calc_free_virt_mem();
}
long calc_pages_freed() {
    return 0;
}
long calc_pages_scanned() {
    return 0;
}
long long calc_pages_paged_in() {
    return MachineReadings::daemon().calc_pages_paged_in();
}
long long calc_pages_paged_out() {
    return MachineReadings::daemon().calc_pages_paged_out();
}
long calc_large_page_free() {
    return MachineReadings::daemon().calc_large_page_free();
}
long calc_large_page_count() {
    return MachineReadings::daemon().calc_large_page_count();
}
long calc_large_page_size() {
    return MachineReadings::daemon().calc_large_page_size();
}
long calc_total_large_page_real_mem() {
    return MachineReadings::daemon().calc_total_large_page_real_mem();
}
float get_linux_load_avg() {
    return MachineReadings::get_linux_load_avg();
}
float calc_load_avg() {
    return get_linux_load_avg();
}

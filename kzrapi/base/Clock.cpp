#include "kzrapi/base/Clock.h"

#include <chrono>
#include <ctime>

Clock::~Clock() = default;

long long SystemClock::now_us() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
SystemClock& system_clock_instance() {
    // Never destroyed: detached threads (the timer thread) read the clock until the process is gone, also
    // while the static objects are destroyed at exit.
    static SystemClock* clock = new SystemClock;
    return *clock;
}
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& kz_clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : system_clock_instance();
}

void kz_set_clock(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

time_t kz_time() {
    return kz_clock().now();
}

long long kz_now_us() {
    return kz_clock().now_us();
}

string NLS_Time_r(long long seconds) {
    if (seconds == 0) {
        return string("UNKNOWN");
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[64];
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm) == 0) {
        return string("UNKNOWN");
    }
    return string(text);
}

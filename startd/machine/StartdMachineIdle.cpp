// The keyboard and terminal idle time of the node: the terminals of the users logged in (their device
// access times, found through utmp), the two idle devices of the configuration, and the keyboard and
// pointer activity that the keyboard-idle daemon reports (xEvent). The files are read under the system
// root (kz_system_path).
#include <sys/stat.h>
#include <utmp.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "startd/machine/StartdMachine.h"

int StartdMachine::ttyIdleTime(const string& device) {
    string path = kz_system_path(("/dev/" + device).data());
    struct stat st {};
    time_t accessed = 0;
    if (::stat(path.data(), &st) != 0) {
        dprintfx(D_SCHEDULER, "Error on stat(%s,0x%llx), errno = %d\n", path.data(),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&st)), errno);
    } else {
        accessed = st.st_atime;
    }
    long long idle = static_cast<long long>(kz_now()) - accessed;
    if (idle < 0) {
        return 0;
    }
    return idle > INT_MAX ? INT_MAX : static_cast<int>(idle);
}

int StartdMachine::userIdleTime() {
    string utmp_path = kz_system_path("/var/run/utmp");
    FILE* f = std::fopen(utmp_path.data(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "fopen failure of /var/run/utmp\n");
        dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
        return INT_MAX;
    }
    int terminal_idle = INT_MAX;
    struct utmp record;
    while (std::fread(&record, sizeof record, 1, f) == 1) {
        if (record.ut_type != USER_PROCESS) {
            continue;
        }
        // The line field need not end with a NUL.
        char line[sizeof record.ut_line + 1];
        std::memcpy(line, record.ut_line, sizeof record.ut_line);
        line[sizeof record.ut_line] = '\0';
        int idle = ttyIdleTime(string(line));
        if (idle < terminal_idle) {
            terminal_idle = idle;
        }
    }
    std::fclose(f);
    for (const string* device : {&idle_device_1_, &idle_device_2_}) {
        if (device->empty()) {
            continue;
        }
        int idle = ttyIdleTime(*device);
        dprintfx(D_SCHEDULER, "/dev/%s idle %d seconds\n", device->data(), idle);
        if (idle < terminal_idle) {
            terminal_idle = idle;
        }
    }
    const int now = static_cast<int>(kz_now());
    long long running = static_cast<long long>(user_idle_seconds_) + (now - last_idle_check_);
    last_idle_check_ = now;
    long long x_idle = static_cast<long long>(now) - last_x_event_.load();
    long long result = terminal_idle;
    if (running < result) {
        result = running;
    }
    if (x_idle < result) {
        result = x_idle;
    }
    if (result < 0) {
        result = 0;
    }
    user_idle_seconds_ = static_cast<int>(result);
    dprintfx(D_SCHEDULER, "User Idle Time is %d seconds\n", user_idle_seconds_);
    return user_idle_seconds_;
}

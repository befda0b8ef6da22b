/* A host whose clock runs ahead: preloaded (LD_PRELOAD) into every program of one host of a cluster test,
 * it adds KELDA_TEST_CLOCK_OFFSET seconds (a whole number, may be negative) to every reading of the wall
 * clock: clock_gettime of the real-time clocks, gettimeofday and time. With KELDA_TEST_CLOCK_FILE the
 * offset is instead the number that file holds at each reading (0 while it holds none), so that a test
 * moves the clock of a running program. The monotonic clocks, which no host shares with another, stay as
 * they are. The kernel's own uses of the time (file times, absolute real-time deadlines handed to it) are
 * not shifted; the programs of this system wait with relative or monotonic deadlines. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The number in the file, read with system calls only (0 when there is none). */
static long file_offset(const char* path) {
    char text[32];
    long n = -1;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = (long)syscall(SYS_read, fd, text, sizeof text - 1);
        syscall(SYS_close, fd);
    }
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    return strtol(text, NULL, 10);
}

static long offset_seconds(void) {
    const char* file = getenv("KELDA_TEST_CLOCK_FILE");
    if (file != NULL) {
        return file_offset(file);
    }
    static long offset = -1;
    static int known = 0;
    if (!known) {
        const char* text = getenv("KELDA_TEST_CLOCK_OFFSET");
        offset = text != NULL ? strtol(text, NULL, 10) : 0;
        known = 1;
    }
    return offset;
}

static int realtime(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    long rc = syscall(SYS_clock_gettime, clock, ts);
    if (rc == 0 && ts != NULL && realtime(clock)) {
        ts->tv_sec += offset_seconds();
    }
    return (int)rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
    struct timespec ts;
    if (tv != NULL) {
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
            return -1;
        }
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (tz != NULL) {
        struct timezone* zone = tz;
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    return 0;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return (time_t)-1;
    }
    if (out != NULL) {
        *out = ts.tv_sec;
    }
    return ts.tv_sec;
}

// test_mailer: the mail program of the tests. It reads one message on its standard input and stores it in a
// directory as a file of its own, so that a test can read what a daemon mailed.
//
//     test_mailer [-option ...] [DIRECTORY]
//
// The directory is the first argument that is not an option, else the environment variable
// KELDA_TEST_MAIL_DIR. Options (words beginning with '-', such as sendmail's "-t") are accepted and
// ignored. The message is written to a temporary name in the directory, synced and renamed to
// "mail-<seconds>.<nanoseconds>-<pid>", so that a reader never sees half a message. Exit status 0 when the
// message is stored, 1 (with a line on standard error) otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "test_mailer: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* directory = std::getenv("KELDA_TEST_MAIL_DIR");
    for (int k = 1; k < argc; ++k) {
        if (argv[k][0] != '-') {
            directory = argv[k];
            break;
        }
    }
    if (directory == nullptr || directory[0] == '\0') {
        std::fprintf(stderr, "test_mailer: no mail directory (argument or KELDA_TEST_MAIL_DIR)\n");
        return 1;
    }

    std::string message;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n > 0) {
            message.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return fail("read");
        }
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char name[96];
    std::snprintf(name, sizeof name, "mail-%lld.%09ld-%d", static_cast<long long>(now.tv_sec), now.tv_nsec,
                  static_cast<int>(getpid()));
    std::string final_path = std::string(directory) + "/" + name;
    std::string temporary = std::string(directory) + "/.tmp-" + name;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail("cannot create " + temporary);
    }
    size_t done = 0;
    while (done < message.size()) {
        ssize_t n = write(fd, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            unlink(temporary.c_str());
            return fail("cannot write " + temporary);
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(temporary.c_str());
        return fail("cannot write " + temporary);
    }
    if (rename(temporary.c_str(), final_path.c_str()) != 0) {
        unlink(temporary.c_str());
        return fail("cannot rename " + temporary);
    }
    return 0;
}

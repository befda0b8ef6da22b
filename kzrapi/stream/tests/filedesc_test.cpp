// FileDesc: time-outs, interrupted calls, whole writes and no SIGPIPE.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kzrapi/stream/FileDesc.h"

namespace {

// Owns both ends, which go when the loop pass or test that made them ends.
struct Pair {
    std::unique_ptr<FileDesc> a, b;
};

Pair make(bool socket) {
    FileDesc* fds[2];
    EXPECT_EQ(socket ? FileDesc::socketpair(fds) : FileDesc::pipe(fds), 0);
    // For a pipe, a reads and b writes; a socket pair works both ways.
    return {std::unique_ptr<FileDesc>(fds[0]), std::unique_ptr<FileDesc>(fds[1])};
}

TEST(FileDescTest, ReadTimesOutAndSeesEndOfFile) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Pair p = make(socket);
        EXPECT_EQ(p.a->is_socket(), socket);
        char c;
        auto start = std::chrono::steady_clock::now();
        // b is open but silent, so only the one-second time-out can end this read; 0 would mean
        // end of file.
        EXPECT_EQ(p.a->read(&c, 1, 1), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        p.b->close();
        // With the only writing end closed the read answers 0 for end of file, not -1.
        EXPECT_EQ(p.a->read(&c, 1, 1), 0);
    }
}

TEST(FileDescTest, LargeWritesArriveWhole) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Pair p = make(socket);
        // 3 MiB is far more than a pipe or socket holds by default, so write must carry on after
        // partial writes while the reader drains the other end.
        std::vector<char> data(3 << 20);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        std::vector<char> got;
        std::thread reader([&] {
            char buf[10000];
            ssize_t n;
            while ((n = p.a->read(buf, sizeof buf, 10)) > 0) {
                got.insert(got.end(), buf, buf + n);
            }
        });
        EXPECT_EQ(p.b->write(data.data(), data.size(), 10), static_cast<ssize_t>(data.size()));
        // The reader leaves its loop on 0 or -1; without this close it would sit out its 10-second
        // time-out before join returned.
        p.b->close();
        reader.join();
        EXPECT_TRUE(got == data);
    }
}

TEST(FileDescTest, WriteToGoneReaderIsEpipeNotSignal) {
    // With the default action SIGPIPE would end this test program.
    struct sigaction old_action {
    }, dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_action);
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Pair p = make(socket);
        p.a->close();
        char c = 'x';
        EXPECT_EQ(p.b->write(&c, 1, 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    // A SIGPIPE that was only blocked during the write would still be pending here.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(FileDescTest, ReaderLeavingDuringALargePipeWriteIsEpipeNotSignal) {
    struct sigaction old_action {
    }, dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_action);
    Pair p = make(false);
    // The reader takes a little and goes while the writer is still in its 1 MiB write.
    std::thread reader([&] {
        char buf[8192];
        p.a->read(buf, sizeof buf, 5);
        p.a->close();
    });
    // More than a pipe holds by default: after the reader's 8192 bytes at most, the writer still
    // has data left when a closes, so the result is -1, not a partial count.
    std::vector<char> big(1 << 20, 'y');
    EXPECT_EQ(p.b->write(big.data(), big.size(), 5), -1);
    EXPECT_EQ(errno, EPIPE);
    reader.join();
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigaction(SIGPIPE, &old_action, nullptr);
}

// Has to be a real handler: an ignored signal interrupts nothing, and the default action ends the
// process.
void on_usr1(int) {}

TEST(FileDescTest, InterruptedReadIsRetried) {
    struct sigaction action {
    }, old_action{};
    action.sa_handler = on_usr1;  // no SA_RESTART: poll and read return EINTR
    sigaction(SIGUSR1, &action, &old_action);
    Pair p = make(false);
    std::atomic<bool> started{false};
    ssize_t n = -2;
    char c = 0;
    std::thread reader([&] {
        started = true;
        n = p.a->read(&c, 1, 10);
    });
    while (!started) {
        std::this_thread::yield();
    }
    // started is set just before read is called, so the pause lets the reader block in it; a
    // signal that came earlier would interrupt nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char x = 'k';
    ASSERT_EQ(p.b->write(&x, 1), 1);
    reader.join();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, 'k');
    sigaction(SIGUSR1, &old_action, nullptr);
}

}  // namespace

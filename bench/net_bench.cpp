// net_bench: the daemon frame's transaction round trip over loopback TCP with MUNGE authentication.
//
// One frame in this process (a stream listener on a free port, a command table with one echo transaction:
// int n in, int n + 1 out) serves 1, 8 and 64 concurrent clients, each on a thread of its own:
//   - "transaction": one authenticated connection per client, then round trips of the echo transaction;
//   - "connect+auth+transaction": per round trip a new connection, its handshake (a MUNGE credential made
//     by the client and checked by the daemon, both through a private munged), one echo and the end of
//     transmission.
// Printed per run: operations, seconds, throughput (operations per second over all clients), and the
// median and 99th percentile latency of one operation. The rivals measured in the same run: a plain
// TCP ping-pong of 8 bytes (what the socket costs without the frame) and one MUNGE encode and decode
// (what the authentication costs without the frame); the ratios are printed next to the figures.
//
//     net_bench [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/munge.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Echo : InboundTransAction {
    Echo(NetRecordStream* s, Machine* m) : InboundTransAction(301, s, m) {}
    void do_command() override {
        int n = 0;
        if (!stream_->route(n)) {
            status = 0;
            return;
        }
        ++n;
        stream_->encode();
        if (!stream_->route(n) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

class BenchFrame : public KzNetProcess {
public:
    int transactionOrigin() override { return KIND_STARTD; }
};

struct Figures {
    long long ops = 0;
    double seconds = 0;
    double median_us = 0;
    double p99_us = 0;
    long long failures = 0;
};

Figures summarize(std::vector<std::vector<double>>& per_thread, double seconds, long long failures) {
    std::vector<double> all;
    for (auto& v : per_thread)
        all.insert(all.end(), v.begin(), v.end());
    Figures f;
    f.ops = static_cast<long long>(all.size());
    f.seconds = seconds;
    f.failures = failures;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        f.median_us = all[all.size() / 2];
        f.p99_us = all[std::min(all.size() - 1, static_cast<size_t>(static_cast<double>(all.size()) * 0.99))];
    }
    return f;
}

bool echo(frame_test::Client& c, int n) {
    int answer = 0;
    return c.begin(301) && c.stream().route(n) && c.send() && c.reply() && c.stream().route(answer) &&
           answer == n + 1;
}

Figures run_transactions(int port, int clients, int per_client) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<long long> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            frame_test::Client c;
            bool ok = c.connectTcp(port, KIND_COMMAND);
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            if (!ok) {
                failures += per_client;
                return;
            }
            auto& mine = lat[static_cast<size_t>(i)];
            mine.reserve(static_cast<size_t>(per_client));
            for (int k = 0; k < per_client; ++k) {
                auto t0 = Clock::now();
                if (!echo(c, k)) {
                    ++failures;
                    return;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            c.endTransmission();
        });
    }
    while (ready.load() < clients)
        std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summarize(lat, seconds, failures.load());
}

Figures run_connections(int port, int clients, int per_client) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<long long> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            auto& mine = lat[static_cast<size_t>(i)];
            for (int k = 0; k < per_client; ++k) {
                auto t0 = Clock::now();
                frame_test::Client c;
                if (!c.connectTcp(port, KIND_COMMAND) || !echo(c, k) || !c.endTransmission()) {
                    ++failures;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summarize(lat, seconds, failures.load());
}

// The rival of a round trip: 8 bytes there and back on a loopback TCP connection, no frame.
double plain_tcp_median_us(int rounds) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(server, 1);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread peer([&] {
        int c = ::accept(server, nullptr, nullptr);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[8];
        while (::read(c, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
            if (::write(c, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf))
                break;
        }
        ::close(c);
    });
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> lat;
    char buf[8] = {};
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        if (::write(c, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf) ||
            ::read(c, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
            break;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(c);
    peer.join();
    ::close(server);
    std::sort(lat.begin(), lat.end());
    return lat.empty() ? 0 : lat[lat.size() / 2];
}

// The rival of the authentication: one credential made and checked, no connection.
double munge_median_us(int rounds) {
    std::vector<double> lat;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        string credential, error, reason;
        PeerIdentity who;
        if (MungeCredential::encode(KIND_COMMAND, credential, error) != 0 ||
            MungeCredential::decode(credential.data(), who, reason) != 0) {
            break;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(lat.begin(), lat.end());
    return lat.empty() ? 0 : lat[lat.size() / 2];
}

void print(const char* what, int clients, const Figures& f, const char* rival, double rival_us) {
    std::printf(
        "%-26s %4d clients %8lld ops %7.2f s %10.0f ops/s  median %8.1f us  p99 %8.1f us  x%.1f rival%s\n",
        what, clients, f.ops, f.seconds, f.seconds > 0 ? static_cast<double>(f.ops) / f.seconds : 0.0,
        f.median_us, f.p99_us, rival_us > 0 ? f.median_us / rival_us : 0.0,
        f.failures > 0 ? "  (FAILURES)" : "");
    bench::row(bench::text("%s, %d clients", what, clients),
               bench::text("%.0f per second; median %.1f us, p99 %.1f us%s",
                           f.seconds > 0 ? static_cast<double>(f.ops) / f.seconds : 0.0, f.median_us,
                           f.p99_us, f.failures > 0 ? " (FAILURES)" : ""),
               bench::text("%s: median %.1f us", rival, rival_us),
               bench::text("%.1f", rival_us > 0 ? f.median_us / rival_us : 0.0));
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    dprintf_set_command("net_bench");
    harness::PrivateMunged munged;
    if (!munged.start()) {
        std::fprintf(stderr, "net_bench: cannot start munged: %s\n", munged.error().c_str());
        return 1;
    }
    MungeCredential::setSocketPath(munged.socket().c_str());
    auto* frame = new BenchFrame;
    frame->settings().max_connections = 128;
    frame->init_params();
    frame->commandTable().set(301, "BenchEcho", CommandDriver<Echo>::run);
    InetListenInfo listener;
    listener.port = NetProcess::kAnyPort;
    if (frame->startStreamConnectionThread(&listener) < 0) {
        std::fprintf(stderr, "net_bench: cannot listen\n");
        return 1;
    }
    const int port = listener.port;

    const double tcp_us = plain_tcp_median_us(quick ? 2000 : 20000);
    const double munge_us = munge_median_us(quick ? 200 : 2000);
    std::printf("rivals: plain TCP 8-byte ping-pong median %.1f us; MUNGE encode+decode median %.1f us\n",
                tcp_us, munge_us);
    const int counts[] = {1, 8, 64};
    for (int clients : counts) {
        int per = (quick ? 20000 : 100000) / clients;
        print("authenticated transaction round trip", clients, run_transactions(port, clients, per),
              "plain TCP ping-pong", tcp_us);
    }
    for (int clients : counts) {
        int per = (quick ? 1000 : 5000) / clients;
        print("connect, authenticate, one transaction, close", clients, run_connections(port, clients, per),
              "MUNGE encode and decode", munge_us);
    }
    frame->shutdown();
    delete frame;
    return 0;
}

// The region manager under a region's heartbeats: 1,024 nodes of 4 interfaces each (4,096 interfaces on
// four /16 subnets of the loopback network) beating every second at a real Kelda_region_mgr.
//
// Reports
//   - the time to take in the 1,024 adapter lists (120) and send their heartbeat maps (190);
//   - the region manager's CPU share (user + system time over wall time, in % of one core) while every
//     interface beats, beside the share of a plain receiver in this process that only receives the same
//     datagrams (recvmsg, no lookup), measured in the same run, and their ratio;
//   - for nodes whose beats stop, the delay from the last missed beat (the last heartbeat plus retries x
//     interval) to the report (206) that reaches the central manager, and from the last heartbeat sent.
//
// A plain program: it starts a private munged, a private configuration segment, the region manager, the
// managers' stand-ins and one test execution daemon that takes every node's heartbeat map; this program
// sends the adapter lists and the heartbeats itself (each from its interface's own address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/MemoryStream.h"
#include "tests/frame/frame_client.h"
#include "tests/regmgr/regmgr_cluster.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPerNode = 4;
constexpr int kInterval = 1;
constexpr int kRetries = 3;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// Interface k (0..3) of node i: 127.(k+1).(i/250).(i%250+2) on the /16 of the region manager's 127.(k+1).0.1.
std::string address(int node, int k) {
    return "127." + std::to_string(k + 1) + "." + std::to_string(node / 250) + "." +
           std::to_string(node % 250 + 2);
}

double wall_now() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Seconds since the local midnight of a wall time, as the log lines print them.
double time_of_day(double wall) {
    time_t s = static_cast<time_t>(wall);
    struct tm tm;
    ::localtime_r(&s, &tm);
    return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (wall - static_cast<double>(s));
}

double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu() {
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A message header over one buffer, a peer address and a control buffer.
struct msghdr message(struct sockaddr_in* peer, struct iovec* iov, char* control, size_t control_size) {
    struct msghdr msg {};
    msg.msg_name = peer;
    msg.msg_namelen = sizeof *peer;
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = control_size;
    return msg;
}

bool send_list(int port, int node) {
    std::string name = address(node, 0);
    MungeCredential::setLocalHost(name.c_str());
    Ref<KzMachine> m(new KzMachine(name.c_str()), "bench");
    UiLink<KzAdapter>* cursor = nullptr;
    for (int k = 0; k < kPerNode; ++k) {
        std::string a = address(node, k);
        auto* adapter = new KzAdapter(("eth" + std::to_string(k)).c_str());
        adapter->set_interfaceName(adapter->adapterName());
        adapter->set_interfaceAddress(a.c_str());
        adapter->set_interfaceNetmask("255.255.0.0");
        m->adapters().insert_last(adapter, cursor);
    }
    MemoryStream buffer;
    buffer.listMode = 0;
    Element* e = m.get();
    datum d{nullptr, 0};
    bool ok = buffer.route(e) && buffer.flush_to(&d);
    frame_test::Client client;
    ok = ok && client.connectTcp(port, KIND_STARTD) && client.begin(120, KIND_STARTD, KIND_REGION_MANAGER) &&
         client.stream().route(&d) && client.send();
    client.endTransmission();
    std::free(d.dptr);
    MungeCredential::setLocalHost(nullptr);
    return ok;
}

// One socket sends every heartbeat, each from its interface's address (IP_PKTINFO).
class Beater {
public:
    Beater(int nodes, int port, int rival_port)
        : nodes_(nodes), port_(port), rival_port_(rival_port), stopped_(nodes), last_(nodes * kPerNode) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (auto& s : stopped_) {
            s.store(false);
        }
        for (auto& l : last_) {
            l.store(0);
        }
    }
    ~Beater() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stopNode(int node) { stopped_[node].store(true); }
    double lastBeat(int node) const {
        double t = 0;
        for (int k = 0; k < kPerNode; ++k) {
            t = std::max(t, last_[node * kPerNode + k].load());
        }
        return t;
    }
    long long sent() const { return sent_.load(); }

private:
    void send(const std::string& from, const std::string& to, int port) {
        struct sockaddr_in dst {};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
        char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
        struct iovec iov = {const_cast<char*>("KZ_HB\nbench"), 11};
        struct msghdr msg = message(&dst, &iov, control, sizeof control);
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info {};
        ::inet_pton(AF_INET, from.c_str(), &info.ipi_spec_dst);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        if (::sendmsg(fd_, &msg, 0) > 0) {
            sent_.fetch_add(1);
        }
    }
    void run() {
        // Each second in 50 slices, so that the interfaces beat spread over the second as real nodes do.
        constexpr int kSlices = 50;
        const int total = nodes_ * kPerNode;
        auto next = SteadyClock::now();
        for (int slice = 0; !stop_.load(); slice = (slice + 1) % kSlices) {
            for (int i = slice; i < total; i += kSlices) {
                int node = i / kPerNode;
                if (stopped_[node].load()) {
                    continue;
                }
                int k = i % kPerNode;
                std::string from = address(node, k);
                send(from, "127." + std::to_string(k + 1) + ".0.1", port_);
                send(from, "127.0.0.1", rival_port_);
                last_[i].store(wall_now());
            }
            next += std::chrono::milliseconds(1000 / kSlices);
            std::this_thread::sleep_until(next);
        }
    }

    int nodes_;
    int port_;
    int rival_port_;
    int fd_ = -1;
    std::vector<std::atomic<bool>> stopped_;
    std::vector<std::atomic<double>> last_;
    std::atomic<long long> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The rival: receives the same datagrams with recvmsg and the destination address, and does nothing more.
class PlainReceiver {
public:
    PlainReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~PlainReceiver() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    double cpu() const { return cpu_.load(); }
    long long received() const { return received_.load(); }

private:
    void run() {
        while (!stop_.load()) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                unsigned char buffer[64];
                struct sockaddr_in from {};
                char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
                struct iovec iov = {buffer, sizeof buffer};
                struct msghdr msg = message(&from, &iov, control, sizeof control);
                if (::recvmsg(fd_, &msg, MSG_DONTWAIT) > 0) {
                    received_.fetch_add(1);
                }
            }
            cpu_.store(thread_cpu());
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_{0};
    std::atomic<long long> received_{0};
    std::thread thread_;
};

// The time of day of the first central-manager log line that reports the node HB_DOWN, -1 when none.
double reported_down_at(const std::string& log, const std::string& node) {
    std::istringstream in(log);
    std::string line;
    const std::string what = " " + node + " HB_DOWN [";
    while (std::getline(in, line)) {
        if (line.find("Heartbeat status from") == std::string::npos || line.find(what) == std::string::npos) {
            continue;
        }
        int h = 0, m = 0;
        double s = 0;
        if (std::sscanf(line.c_str(), "%*d/%*d %d:%d:%lf", &h, &m, &s) == 3) {
            return h * 3600.0 + m * 60.0 + s;
        }
    }
    return -1;
}

}  // namespace

int main() {
    const int nodes = env_int("KELDA_BENCH_NODES", 1024);
    const int seconds = env_int("KELDA_BENCH_SECONDS", 20);
    const int trials = env_int("KELDA_BENCH_DOWN_TRIALS", 8);

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "regmgr_heartbeat_bench: munged did not start\n");
        return 1;
    }
    regmgr_test::Cluster c;
    c.debug = "";
    c.ownAdapters.clear();
    for (int k = 0; k < kPerNode; ++k) {
        c.ownAdapters += "    adapter lo" + std::to_string(k + 1) + " {\n        INTERFACE_ADDRESS = 127." +
                         std::to_string(k + 1) + ".0.1\n        INTERFACE_NETMASK = 255.255.0.0\n    }\n";
    }
    std::string error =
        c.writeConfiguration("    ADAPTER_HEARTBEAT_INTERVAL = " + std::to_string(kInterval) +
                             "\n    ADAPTER_HEARTBEAT_RETRIES = " + std::to_string(kRetries) + "\n");
    if (!error.empty()) {
        std::fprintf(stderr, "regmgr_heartbeat_bench: %s\n", error.c_str());
        return 1;
    }
    c.startManagers();
    c.startRegionManager();
    if (!c.waitStarted()) {
        std::fprintf(stderr, "regmgr_heartbeat_bench: the region manager did not start\n%s",
                     c.log("regmgr").c_str());
        return 1;
    }
    // One execution daemon stand-in on every address takes the heartbeat maps of all nodes.
    c.startNode("127.9.9.9", "", "0.0.0.0");

    auto t0 = SteadyClock::now();
    for (int i = 0; i < nodes; ++i) {
        if (!send_list(c.streamPort, i)) {
            std::fprintf(stderr, "regmgr_heartbeat_bench: the adapter list of node %d was not sent\n", i);
            return 1;
        }
    }
    if (!c.waitFor("127.9.9.9", "TestStartd: heartbeat map:", nodes + 1, 120000)) {
        std::fprintf(stderr, "regmgr_heartbeat_bench: not every node got its heartbeat map\n");
        return 1;
    }
    double intake = std::chrono::duration<double>(SteadyClock::now() - t0).count();

    PlainReceiver rival;
    Beater beater(nodes, c.heartbeatPort, rival.port());
    beater.start();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // every interface up, the reports sent
    double cpu0 = process_cpu(c.regmgr.pid());
    double rival0 = rival.cpu();
    long long sent0 = beater.sent();
    auto w0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(SteadyClock::now() - w0).count();
    double share = 100.0 * (process_cpu(c.regmgr.pid()) - cpu0) / wall;
    double rival_share = 100.0 * (rival.cpu() - rival0) / wall;
    double rate = (beater.sent() - sent0) / 2.0 / wall;

    std::vector<double> after_missed;
    std::vector<double> after_last;
    for (int t = 0; t < trials; ++t) {
        int node = (t * 131 + 7) % nodes;
        std::string name = address(node, 0);
        beater.stopNode(node);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        double last = time_of_day(beater.lastBeat(node));
        double at = -1;
        harness::eventually([&] { return (at = reported_down_at(c.log("cm"), name)) >= 0; }, 30000, 50);
        if (at < 0) {
            std::fprintf(stderr, "regmgr_heartbeat_bench: node %s was not reported down\n", name.c_str());
            return 1;
        }
        after_last.push_back(at - last);
        after_missed.push_back(at - (last + kRetries * kInterval));
    }
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) {
            s += x;
        }
        return v.empty() ? 0 : s / static_cast<double>(v.size());
    };
    std::printf("regmgr_heartbeat_bench: %d nodes, %d interfaces, interval %d s, retries %d\n", nodes,
                nodes * kPerNode, kInterval, kRetries);
    std::printf("  intake of the adapter lists and heartbeat maps: %.2f s (%.2f ms per node)\n", intake,
                1000.0 * intake / nodes);
    std::printf("  heartbeats: %.0f per second\n", rate);
    std::printf("  CPU share of the region manager: %.2f %% of one core\n", share);
    std::printf("  CPU share of a plain receiver of the same datagrams: %.2f %% (ratio %.1f)\n", rival_share,
                rival_share > 0 ? share / rival_share : 0.0);
    std::printf("  from the last missed beat to the report: mean %.2f s, max %.2f s (interval %d s)\n",
                mean(after_missed), *std::max_element(after_missed.begin(), after_missed.end()), kInterval);
    std::printf("  from the last heartbeat to the report: mean %.2f s, max %.2f s\n", mean(after_last),
                *std::max_element(after_last.begin(), after_last.end()));
    c.regmgr.kill();
    harness::SuiteMunged::stop();
    return 0;
}

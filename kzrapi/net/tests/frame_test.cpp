// The daemon frame in one process: options and settings, the handshake and the transaction loop over real
// sockets with real MUNGE credentials (a private munged), the connection bound, datagrams, the signal
// thread's handler threads, the configuration lock and the shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/SignalThread.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"

namespace {

constexpr int kEcho = 301;
constexpr int kHalfRead = 302;
constexpr int kNote = 305;
constexpr int kHold = 306;

struct ExitCalled {
    int code;
};

class TestFrame : public KzNetProcess {
public:
    TestFrame() { settings().shutdown_wait_ms = 3000; }
    void exit(int code) override { throw ExitCalled{code}; }
    int transactionOrigin() override { return KIND_STARTD; }
};

// Answers n + 1, the peer machine of its thread, the configuration lock's shared holds of its thread,
// whether it holds the control lock, and the version recorded on the peer machine.
struct Echo : InboundTransAction {
    Echo(NetRecordStream* s, Machine* m) : InboundTransAction(kEcho, s, m) {}
    void do_command() override {
        int n = 0;
        if (!stream_->route(n)) {
            status = 0;
            return;
        }
        Machine* peer = Thread::current()->peer_machine();
        string name = peer != nullptr ? peer->name() : string("none");
        int shared = NetProcess::theNetProcess->configLock().sharedHolds();
        int control = Thread::holdsControl() ? 1 : 0;
        int version = peer != nullptr ? peer->getLastKnownVersion() : -1;
        int answer = n + 1;
        stream_->encode();
        if (!stream_->route(answer) || !stream_->route(name) || !stream_->route(shared) ||
            !stream_->route(control) || !stream_->route(version) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

// Reads the first of the two ints of its body and answers it.
struct HalfRead : InboundTransAction {
    HalfRead(NetRecordStream* s, Machine* m) : InboundTransAction(kHalfRead, s, m) {}
    void do_command() override {
        int first = 0;
        stream_->route(first);
        stream_->encode();
        stream_->route(first);
        stream_->endofrecord(1);
    }
};

std::atomic<int> notes{0};
std::atomic<int> last_note{0};

struct Note : InboundTransAction {
    Note(NetRecordStream* s, Machine* m) : InboundTransAction(kNote, s, m) {}
    void do_command() override {
        int v = 0;
        if (stream_->route(v)) {
            last_note = v;
            ++notes;
        }
    }
};

class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        frame_ = std::make_unique<TestFrame>();
        CommandTable& t = frame_->commandTable();
        t.set(kEcho, "FrameEcho", CommandDriver<Echo>::run);
        t.set(kHalfRead, "FrameHalfRead", CommandDriver<HalfRead>::run);
        t.set(kNote, "FrameNote", CommandDriver<Note>::run);
    }
    void TearDown() override {
        frame_.reset();
        Machine::clear_table();
        ASSERT_TRUE(dir_.remove());
    }
    int startTcp(int* port) {
        listener_.port = NetProcess::kAnyPort;
        int rc = frame_->startStreamConnectionThread(&listener_);
        *port = listener_.port;
        return rc;
    }
    // One echo round trip on an open client.
    static void echo(frame_test::Client& c, int n, int* answer, std::string* peer = nullptr,
                     int* shared = nullptr, int* control = nullptr, int* version = nullptr) {
        ASSERT_TRUE(c.begin(kEcho));
        ASSERT_TRUE(c.stream().route(n));
        ASSERT_TRUE(c.send());
        ASSERT_TRUE(c.reply());
        string name;
        int s = 0, k = 0, v = 0;
        ASSERT_TRUE(c.stream().route(*answer) && c.stream().route(name) && c.stream().route(s) &&
                    c.stream().route(k) && c.stream().route(v));
        if (peer)
            *peer = name.data();
        if (shared)
            *shared = s;
        if (control)
            *control = k;
        if (version)
            *version = v;
    }

    harness::TempDir dir_{"kelda-frame"};
    std::unique_ptr<TestFrame> frame_;
    InetListenInfo listener_;
};

}  // namespace

TEST(FrameSettings, OptionsSetTheFrameAndTheSettings) {
    TestFrame f;
    std::vector<std::string> words = {"/usr/sbin/Kelda_test",
                                      "-f",
                                      "-c",
                                      "/run/comm",
                                      "-C",
                                      "alt",
                                      "stray",
                                      "--machine=node7",
                                      "--stream-port=9611",
                                      "--dgram-port=any",
                                      "--log-trunc",
                                      "--max-connections=3",
                                      "--debug=D_XDR D_LOCKING"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    f.initialize(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(f.foreground());
    EXPECT_EQ(f.programName(), string("Kelda_test"));
    EXPECT_EQ(f.programPath(), string("/usr/sbin/Kelda_test"));
    EXPECT_EQ(f.optionC(), string("alt"));
    EXPECT_EQ(f.commDirectory(), string("/run/comm"));
    EXPECT_STREQ(f.myName(), "Kelda_test");
    const NetProcessSettings& s = f.settings();
    EXPECT_EQ(s.machine_name, string("node7"));
    EXPECT_EQ(f.netprocessStreamPort(), 9611);
    EXPECT_EQ(f.netprocessDgramPort(), NetProcess::kAnyPort);
    EXPECT_EQ(f.get_trunc_on_open(), 1);
    EXPECT_EQ(s.max_connections, 3);
    EXPECT_EQ(f.get_debugflags(), string("D_XDR D_LOCKING"));

    // Bad words end in usage() and exit(1).
    const std::vector<std::vector<std::string>> bad = {{"p", "-fd"},
                                                       {"p", "-x"},
                                                       {"p", "--stream-port=70000"},
                                                       {"p", "--nosuch=1"},
                                                       {"p", "--io-timeout=0"}};
    for (const auto& b : bad) {
        std::vector<std::string> copy = b;
        std::vector<char*> av;
        for (auto& w : copy)
            av.push_back(w.data());
        SCOPED_TRACE(b[1]);
        LogCapture log;
        try {
            f.initialize(static_cast<int>(av.size()), av.data());
            ADD_FAILURE() << "no usage";
        } catch (const ExitCalled& e) {
            EXPECT_EQ(e.code, 1);
        }
        EXPECT_TRUE(log.contains("Usage: p [-f] [-v]")) << log.text();
    }
}

TEST(FrameSettings, CommDirectoryFallsBackToTheConfiguredOneAndKeepsIt) {
    TestFrame f;
    f.settings().comm_dir = "/var/kelda/comm";
    EXPECT_EQ(f.commDirectory(), string("/var/kelda/comm"));
    f.settings().comm_dir = "/elsewhere";
    EXPECT_EQ(f.commDirectory(), string("/var/kelda/comm"));
}

TEST(FrameSettings, ListenInfoIdentityAndStateWord) {
    InetListenInfo li(9605, "ScheddService");
    EXPECT_EQ(li.state.load(), 1);
    EXPECT_EQ(li.identity(), string("port 9605"));
    EXPECT_EQ(li.identity(), string("port 9605"));  // appended once, not at every call
    EXPECT_FALSE(li.stop());                        // not listening: nothing to stop
    li.state = 0;
    EXPECT_TRUE(li.stop());
    EXPECT_EQ(li.state.load(), 2);
    EXPECT_FALSE(li.stop());
}

TEST(FrameSettings, ConfigurationLockReleaseWithoutAHoldReleasesNothing) {
    SemaphoreConfig lock;
    LogCapture log(D_LOCKING);
    lock.v();  // the thread holds nothing
    EXPECT_TRUE(log.contains("does not hold it"));
    EXPECT_EQ(lock.value(), 1);
    lock.lockRead("reader");
    EXPECT_EQ(lock.sharedHolds(), 1);
    lock.unlock("reader");  // v and p as a daemon's shutdown does from a reader
    lock.lockWrite("writer");
    EXPECT_TRUE(lock.heldExclusive());
    std::atomic<bool> got{false};
    std::thread other([&] {
        lock.pr();
        got = true;
        lock.v();
    });
    EXPECT_FALSE(got.load());
    lock.unlock("writer");
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(log.contains(
        "LOCK: writer: Attempting to lock Configuration for write, (Current state is Unlocked)"));
    EXPECT_TRUE(log.contains(
        "reader: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)"));
    EXPECT_TRUE(log.contains("LOCK: writer: Unlocked Configuration, (Current state is"));
}

TEST_F(Frame, TransactionsOverTcpAndTheStreamsState) {
    KELDA_REQUIRE_ROOT("the peer's protocol version is recorded on its machine for a root sender only");
    int port = 0;
    ASSERT_GE(startTcp(&port), 0);
    ASSERT_GT(port, 0);
    frame_test::Client c;
    std::string why;
    ASSERT_TRUE(c.connectTcp(port, KIND_COMMAND, &why)) << why;
    EXPECT_EQ(c.peerVersion(), KZ_PROTOCOL_VERSION);
    EXPECT_EQ(c.peerKind(), KIND_STARTD);

    int answer = 0, shared = 0, control = 0, version = 0;
    std::string peer;
    echo(c, 41, &answer, &peer, &shared, &control, &version);
    EXPECT_EQ(answer, 42);
    // The peer machine is the credential's host; its version is recorded; the transaction ran holding the
    // configuration lock shared and the control lock.
    EXPECT_EQ(peer, std::string(MungeCredential::localHost().data()));
    EXPECT_EQ(version, KZ_PROTOCOL_VERSION);
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(control, 1);
    Machine* m = Machine::get_machine(peer.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->transactionCount(2), 1);
    m->rel_ref("test");

    // A transaction that leaves part of its record unread does not desynchronise the connection.
    ASSERT_TRUE(c.begin(kHalfRead));
    int first = 7, second = 8;
    ASSERT_TRUE(c.stream().route(first) && c.stream().route(second) && c.send());
    int got = 0;
    ASSERT_TRUE(c.reply() && c.stream().route(got));
    EXPECT_EQ(got, 7);
    echo(c, 99, &answer);
    EXPECT_EQ(answer, 100);

    // End of transmission closes the connection on the daemon's side.
    ASSERT_TRUE(c.endTransmission());
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(harness::eventually([&] { return frame_->activeConnections() == 0; }));
}

TEST_F(Frame, UnknownCodeAndRefusedHandshakesCloseTheConnection) {
    int port = 0;
    ASSERT_GE(startTcp(&port), 0);
    LogCapture log;
    {
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(port, KIND_COMMAND));
        ASSERT_TRUE(c.begin(4711) && c.send());
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_TRUE(harness::eventually([&] { return log.contains("Unknown transaction code 4711"); }))
            << log.text();
    }
    struct Case {
        const char* what;
        std::function<std::string()> credential;
        int version;
        int kind;
        const char* logged;
    };
    auto valid = [](int kind) {
        return [kind] {
            string text, error;
            MungeCredential::encode(kind, text, error);
            return std::string(text.data());
        };
    };
    const Case cases[] = {
        {"no credential", [] { return std::string(); }, KZ_PROTOCOL_VERSION, KIND_COMMAND,
         "an empty credential"},
        {"garbage", [] { return std::string("MUNGE:not-a-credential:"); }, KZ_PROTOCOL_VERSION, KIND_COMMAND,
         "Refused the connection from 127.0.0.1:"},
        {"kind differs from the credential's", valid(KIND_SCHEDD), KZ_PROTOCOL_VERSION, KIND_COMMAND,
         "daemon kind 1 sent, 2 in the credential"},
        {"no version", valid(KIND_COMMAND), 0, KIND_COMMAND, "protocol version 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        log.clear();
        frame_test::Client c;
        EXPECT_EQ(c.handshakeWith(port, k.credential(), k.version, k.kind), 0);
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_TRUE(log.contains(k.logged)) << log.text();
    }
    EXPECT_TRUE(harness::eventually([&] { return frame_->activeConnections() == 0; }));
}

// A connection that only connects (or trickles its bytes) and sends no handshake.
int raw_connection(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the peer has closed the raw connection (a read answers end of file or an error); what the
// peer sent before is read and dropped.
bool raw_closed(int fd, int ms) {
    return harness::eventually(
        [&] {
            char c[256];
            ssize_t n;
            while ((n = ::recv(fd, c, sizeof c, MSG_DONTWAIT)) > 0) {
            }
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        ms, 5);
}

// With every slot taken, a new connection closes the one in its handshake longest, else the one idle
// longest between transactions; the others go on. A connection's serving thread marks it idle after its
// answer has gone out, which a loaded machine can delay past the client's next steps: each step waits for
// the daemon to count its connections idle, so that the order of idleness is the order of the echoes.
TEST_F(Frame, AFullDaemonClosesTheLongestIdleConnectionForANewOne) {
    frame_->settings().max_connections = 3;
    frame_->init_params();
    int port = 0;
    ASSERT_GE(startTcp(&port), 0);
    LogCapture log;
    int answer = 0;
    frame_test::Client a, b;
    ASSERT_TRUE(a.connectTcp(port, KIND_COMMAND));
    echo(a, 1, &answer);
    ASSERT_TRUE(harness::eventually([&] { return frame_->idleConnections() == 1; }));
    ASSERT_TRUE(b.connectTcp(port, KIND_COMMAND));
    echo(b, 2, &answer);
    ASSERT_TRUE(harness::eventually([&] { return frame_->idleConnections() == 2; }));
    int silent = raw_connection(port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(harness::eventually([&] { return frame_->activeConnections() == 3; }));

    // The silent one, in its handshake, goes first, although it is the newest.
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(port, KIND_COMMAND));
    EXPECT_TRUE(raw_closed(silent, 5000));
    echo(c, 3, &answer);
    EXPECT_EQ(answer, 4);
    ASSERT_TRUE(harness::eventually([&] { return frame_->idleConnections() == 3; }));
    // Then the one idle longest: a.
    frame_test::Client d;
    ASSERT_TRUE(d.connectTcp(port, KIND_COMMAND));
    EXPECT_TRUE(a.closedByPeer());
    echo(b, 5, &answer);
    EXPECT_EQ(answer, 6);
    echo(d, 7, &answer);
    EXPECT_EQ(answer, 8);
    EXPECT_TRUE(log.contains("Closed the connection from 127.0.0.1:")) << log.text();
    ::close(silent);
}

std::atomic<bool> hold_released{false};

// Holds its connection busy until the test releases it, then answers 1.
struct Hold : InboundTransAction {
    Hold(NetRecordStream* s, Machine* m) : InboundTransAction(kHold, s, m) {}
    void do_command() override {
        {
            Thread::ControlGap gap;
            while (!hold_released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        int one = 1;
        stream_->encode();
        stream_->route(one);
        stream_->endofrecord(1);
    }
};

// A connection in the middle of a transaction is never closed for a new one: the new one waits.
TEST_F(Frame, BusyConnectionsAreKeptAndANewOneWaits) {
    frame_->commandTable().set(kHold, "FrameHold", CommandDriver<Hold>::run);
    frame_->settings().max_connections = 1;
    frame_->init_params();
    int port = 0;
    ASSERT_GE(startTcp(&port), 0);
    hold_released = false;
    frame_test::Client busy;
    ASSERT_TRUE(busy.connectTcp(port, KIND_COMMAND));
    ASSERT_TRUE(busy.begin(kHold) && busy.send());
    frame_test::Client second;
    std::atomic<bool> second_done{false};
    std::atomic<bool> second_ok{false};
    std::thread t([&] {
        second_ok = second.connectTcp(port, KIND_COMMAND);
        second_done = true;
    });
    EXPECT_FALSE(harness::eventually([&] { return second_done.load(); }, 500));
    hold_released = true;
    int one = 0;
    EXPECT_TRUE(busy.reply() && busy.stream().route(one));
    EXPECT_EQ(one, 1);
    t.join();
    EXPECT_TRUE(second_ok.load());
    int answer = 0;
    echo(second, 1, &answer);
    EXPECT_EQ(answer, 2);
}

// A handshake has a deadline as a whole, and a record once begun has its own: a peer that keeps sending
// a byte now and then is closed when it passes, not at each byte's time-out.
TEST_F(Frame, TricklingHandshakesAndRecordsAreClosedAtTheirDeadline) {
    frame_->settings().handshake_timeout = 1;
    frame_->settings().record_timeout = 1;
    frame_->settings().io_timeout = 30;
    int port = 0;
    ASSERT_GE(startTcp(&port), 0);
    LogCapture log;
    auto trickle_until_closed = [](int fd, const unsigned char* bytes, size_t n) {
        auto started = std::chrono::steady_clock::now();
        for (size_t i = 0;; ++i) {
            if (raw_closed(fd, 200)) {
                break;
            }
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
                return 10.0;
            }
            ::send(fd, bytes + (i % n), 1, MSG_NOSIGNAL);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // The handshake: a record mark announcing a credential that never ends.
    const unsigned char handshake[] = {0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xf0, 'M', 'U', 'N', 'G'};
    int fd = raw_connection(port);
    ASSERT_GE(fd, 0);
    double seconds = trickle_until_closed(fd, handshake, sizeof handshake);
    EXPECT_LT(seconds, 4.0);
    ::close(fd);
    EXPECT_TRUE(harness::eventually([&] { return log.contains("the deadline of the handshake passed"); }))
        << log.text();

    // A record: after a good handshake, the echo's route word and then its body a byte at a time.
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(port, KIND_COMMAND));
    unsigned int word = kz_route_word(KIND_COMMAND, 0, kEcho);
    // The record mark announces 256 bytes: the echo reads its int and answers, and the rest never ends.
    const unsigned char record[] = {0x80,
                                    0x00,
                                    0x01,
                                    0x00,
                                    static_cast<unsigned char>(word >> 24),
                                    static_cast<unsigned char>(word >> 16),
                                    static_cast<unsigned char>(word >> 8),
                                    static_cast<unsigned char>(word)};
    int cfd = c.stream().get_fd();
    ASSERT_EQ(::send(cfd, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
    const unsigned char body[] = {0x00, 0x00, 0x00};
    seconds = trickle_until_closed(cfd, body, sizeof body);
    EXPECT_LT(seconds, 4.0);
    EXPECT_TRUE(harness::eventually([&] { return log.contains("the time-out of a record passed"); }))
        << log.text();
}

TEST_F(Frame, UnixSocketsStaleAndLive) {
    std::string path = dir_.file("frame.stream");
    // A socket file left behind by a dead process is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);

    InetListenInfo unix_listener;
    unix_listener.path = path.c_str();
    ASSERT_GE(frame_->startStreamConnectionThread(&unix_listener), 0);
    EXPECT_EQ(unix_listener.identity(), string(("path " + path).c_str()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    frame_test::Client c;
    std::string why;
    ASSERT_TRUE(c.connectUnix(path.c_str(), KIND_COMMAND, &why)) << why;
    int answer = 0;
    echo(c, 5, &answer);
    EXPECT_EQ(answer, 6);

    // A socket that a live listener serves is not taken over.
    TestFrame other;
    InetListenInfo again;
    again.path = path.c_str();
    LogCapture log;
    EXPECT_EQ(other.startStreamConnectionThread(&again), -EADDRINUSE);
    EXPECT_TRUE(log.contains("another process serves")) << log.text();

    // The shutdown closes the connection, stops the listener and removes its socket file.
    frame_->shutdown();
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(unix_listener.state.load(), 2);
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(frame_->activeConnections(), 0);
}

TEST_F(Frame, DatagramsOverUdpAndUnix) {
    notes = 0;
    InetListenInfo udp;
    udp.port = NetProcess::kAnyPort;
    ASSERT_GE(frame_->startDgramConnectionThread(&udp), 0);
    InetListenInfo local;
    std::string path = dir_.file("frame.dgram");
    local.path = path.c_str();
    ASSERT_GE(frame_->startDgramConnectionThread(&local), 0);

    auto send = [](int fd, const sockaddr* to, socklen_t len, int value, int kind, int claimed_kind) {
        MemoryStream m;
        ASSERT_TRUE(authenticate_outgoing(m, kind, false));
        int version = KZ_PROTOCOL_VERSION;
        unsigned int word = kz_route_word(KIND_COMMAND, KIND_STARTD, kNote);
        ASSERT_TRUE(m.route(version) && m.route(claimed_kind) && m.route(word) && m.route(value) &&
                    m.endofrecord(1));
        ASSERT_EQ(::sendto(fd, m.bytes().data(), m.bytes().size(), 0, to, len),
                  static_cast<ssize_t>(m.bytes().size()));
    };
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udp.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    send(u, reinterpret_cast<sockaddr*>(&to), sizeof to, 17, KIND_COMMAND, KIND_COMMAND);
    EXPECT_TRUE(harness::eventually([] { return notes.load() == 1; }));
    EXPECT_EQ(last_note.load(), 17);

    // A datagram whose kind is not its credential's runs nothing.
    LogCapture log;
    send(u, reinterpret_cast<sockaddr*>(&to), sizeof to, 18, KIND_COMMAND, KIND_SCHEDD);
    EXPECT_TRUE(harness::eventually([&] { return log.contains("Refused the datagram"); })) << log.text();

    int l = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un ua {};
    ua.sun_family = AF_UNIX;
    std::strncpy(ua.sun_path, path.c_str(), sizeof ua.sun_path - 1);
    send(l, reinterpret_cast<sockaddr*>(&ua), sizeof ua, 19, KIND_COMMAND, KIND_COMMAND);
    EXPECT_TRUE(harness::eventually([] { return notes.load() == 2; }));
    EXPECT_EQ(last_note.load(), 19);
    ::close(u);
    ::close(l);
}

namespace {

class SignalFrame : public TestFrame {
public:
    void handleSighup() override {
        std::unique_lock<std::mutex> lk(m);
        threads.push_back(Thread::current() != nullptr ? Thread::current()->name() : "none");
        ++calls;
        changed.notify_all();
        changed.wait(lk, [this] { return open; });
    }
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> threads;
    int calls = 0;
    bool open = false;
};

}  // namespace

TEST(FrameSignals, HandlersRunOnAHandlerThreadAndComingSignalsAreKeptOnce) {
    SignalFrame f;
    SignalThread signals(&f);
    EXPECT_EQ(signals.registerSignal(SIGKILL), -1);
    ASSERT_EQ(signals.registerSignal(SIGHUP), 0);
    signals.deliver(SIGHUP);
    {
        std::unique_lock<std::mutex> lk(f.m);
        ASSERT_TRUE(f.changed.wait_for(lk, std::chrono::seconds(10), [&] { return f.calls == 1; }));
    }
    // Two more while the first runs: kept as one.
    signals.deliver(SIGHUP);
    signals.deliver(SIGHUP);
    {
        std::unique_lock<std::mutex> lk(f.m);
        f.open = true;
        f.changed.notify_all();
        ASSERT_TRUE(f.changed.wait_for(lk, std::chrono::seconds(10), [&] { return f.calls == 2; }));
    }
    EXPECT_TRUE(harness::eventually([] { return Thread::active_thread_list.count() == 0; }));
    EXPECT_EQ(f.calls, 2);
    ASSERT_EQ(f.threads.size(), 2u);
    EXPECT_EQ(f.threads[0], "SIGHUP handler");
}

// Multi-process tests of the daemon frame: the test daemon (frame_test_daemon) runs as a child process with
// its own directory, log, free ports and a private munged; clients connect over TCP, Unix-domain sockets
// and datagrams with real credentials, one of them as another user.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/Element.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/MemoryStream.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"

namespace {

// The daemon's start and its answers to signals may take a while on a loaded machine.
constexpr int kWaitMs = 15000;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs argv with stdout into a pipe, optionally as uid/gid; answers the exit status and the output.
// A program in the build tree is first copied into dir when the user could not reach it there.
int run_program(const std::vector<std::string>& words, int uid, std::string* output, const std::string& dir) {
    std::vector<std::string> run = words;
    run[0] = harness::program_for_user(run[0], uid, dir);
    std::vector<char*> argv;
    for (const auto& w : run)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        if (uid >= 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(126);
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    output->append(harness::read_all(out[0]));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class FrameDaemon : public ::testing::Test {
protected:
    // Also for the client programs this test starts (KELDA_MUNGE_SOCKET).
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        comm_ = dir_.file("comm");
        log_ = dir_.file("frame_test.log");
        ASSERT_EQ(::mkdir(comm_.c_str(), 0755), 0);
        start();
    }

    void TearDown() override {
        harness::stop_and_reap(pid_, dir_.file("daemon.out"));
        pid_ = -1;
        if (HasFailure()) {
            std::cerr << "--- daemon log ---\n" << log() << "--- end of log ---\n";
        }
        dir_.remove();
    }

    void start() {
        std::vector<std::string> words = {FRAME_TEST_DAEMON,
                                          "-f",
                                          "-c",
                                          comm_,
                                          "--log=" + log_,
                                          "--stream-port=any",
                                          "--dgram-port=any",
                                          "--central-manager=cm.elsewhere.example",
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--shutdown-wait=5000",
                                          "--max-connections-per-user=2",
                                          "--no-config"};
        pid_ = harness::spawn(words, dir_.file("daemon.out"));
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(harness::eventually(
            [&] { return log().find("FrameTest: ready.") != std::string::npos || !alive(); }, kWaitMs));
        ASSERT_TRUE(alive()) << log();
        port_ = frame_test::listening_port(log(), "stream");
        dgram_port_ = frame_test::listening_port(log(), "datagram");
        ASSERT_GT(port_, 0) << log();
        ASSERT_GT(dgram_port_, 0) << log();
    }

    bool alive() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }

    // Waits for the daemon to end; its wait status, or -1 when it did not end in time.
    int waitExit() {
        if (!harness::eventually([&] { return !alive(); }, kWaitMs)) {
            return -1;
        }
        return status_;
    }

    std::string log() const { return harness::read_file(log_); }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
    bool eventuallyLogged(const std::string& text) {
        return harness::eventually([&] { return logged(text); }, kWaitMs);
    }

    static void echo(frame_test::Client& c, int n, const char* text, int* answer, std::string* back) {
        ASSERT_TRUE(c.begin(301));
        string t(text);
        ASSERT_TRUE(c.stream().route(n) && c.stream().route(t) && c.send());
        string got;
        ASSERT_TRUE(c.reply() && c.stream().route(*answer) && c.stream().route(got));
        *back = got.data();
    }

    void sendNote(int value, const sockaddr* to, socklen_t length, int family) {
        MemoryStream m;
        int version = KZ_PROTOCOL_VERSION;
        int kind = KIND_COMMAND;
        unsigned int word = kz_route_word(KIND_COMMAND, KIND_STARTD, 305);
        ASSERT_TRUE(authenticate_outgoing(m, kind, false));
        ASSERT_TRUE(m.route(version) && m.route(kind) && m.route(word) && m.route(value) && m.endofrecord(1));
        int fd = ::socket(family, SOCK_DGRAM, 0);
        ASSERT_EQ(::sendto(fd, m.bytes().data(), m.bytes().size(), 0, to, length),
                  static_cast<ssize_t>(m.bytes().size()));
        ::close(fd);
    }

    harness::TempDir dir_{"kelda-frame-daemon", 0755};
    std::string comm_;
    std::string log_;
    pid_t pid_ = -1;
    int status_ = 0;
    int port_ = 0;
    int dgram_port_ = 0;
};

}  // namespace

TEST_F(FrameDaemon, ServesTcpUnixAndDatagramsAndRefusesByFilter) {
    KELDA_REQUIRE_ROOT("the test daemon serves daemon peers only, and a peer proves itself a daemon as root");
    frame_test::Client tcp;
    std::string why;
    ASSERT_TRUE(tcp.connectTcp(port_, KIND_COMMAND, &why)) << why;
    EXPECT_EQ(tcp.peerKind(), KIND_STARTD);
    int answer = 0;
    std::string back;
    echo(tcp, 41, "over tcp", &answer, &back);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(back, "over tcp");

    // The peer as the daemon sees it: the credential's host, uid and kind, on a connection thread.
    ASSERT_TRUE(tcp.begin(302) && tcp.send());
    string machine, thread;
    int uid = -1, kind = -1;
    ASSERT_TRUE(tcp.reply() && tcp.stream().route(machine) && tcp.stream().route(uid) &&
                tcp.stream().route(kind) && tcp.stream().route(thread));
    EXPECT_EQ(std::string(machine.data()), std::string(MungeCredential::localHost().data()));
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(kind, KIND_COMMAND);
    EXPECT_EQ(std::string(thread.data()).rfind("conn 127.0.0.1", 0), 0u) << thread.data();

    // Refused by its filter: logged, nothing runs, and the connection goes on with the next transaction.
    ASSERT_TRUE(tcp.begin(303) && tcp.send());
    echo(tcp, 1, "after the refusal", &answer, &back);
    EXPECT_EQ(answer, 2);
    EXPECT_TRUE(logged("Filter prevented transaction from executing.\n"));
    EXPECT_TRUE(logged("Refused transaction FrameCMOnly (303) from "));
    EXPECT_FALSE(logged("FrameCMOnly ran"));
    ASSERT_TRUE(tcp.endTransmission());
    EXPECT_TRUE(tcp.closedByPeer());

    frame_test::Client local;
    std::string path = comm_ + "/frame_test.stream";
    ASSERT_TRUE(local.connectUnix(path.c_str(), KIND_COMMAND, &why)) << why;
    echo(local, 9, "over unix", &answer, &back);
    EXPECT_EQ(answer, 10);
    EXPECT_EQ(back, "over unix");

    struct sockaddr_in udp {};
    udp.sin_family = AF_INET;
    udp.sin_port = htons(static_cast<uint16_t>(dgram_port_));
    udp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendNote(7, reinterpret_cast<sockaddr*>(&udp), sizeof udp, AF_INET);
    EXPECT_TRUE(eventuallyLogged("FrameTest: FrameNote 7 from uid 0."));
    struct sockaddr_un ud {};
    ud.sun_family = AF_UNIX;
    std::string dpath = comm_ + "/frame_test.dgram";
    std::strncpy(ud.sun_path, dpath.c_str(), sizeof ud.sun_path - 1);
    sendNote(8, reinterpret_cast<sockaddr*>(&ud), sizeof ud, AF_UNIX);
    EXPECT_TRUE(eventuallyLogged("FrameTest: FrameNote 8 from uid 0."));
}

TEST_F(FrameDaemon, RefusesBadAndReplayedCredentialsAndNonDaemonSenders) {
    KELDA_REQUIRE_ROOT("the test daemon serves daemon peers only, and a peer proves itself a daemon as root");
    frame_test::Client c;
    EXPECT_EQ(c.handshakeWith(port_, "MUNGE:garbage:", KZ_PROTOCOL_VERSION, KIND_COMMAND), 0);
    EXPECT_TRUE(eventuallyLogged("Refused the connection from 127.0.0.1:"));
    EXPECT_TRUE(logged("Invalid credential"));

    // The same credential a second time is a replay.
    string credential, error;
    ASSERT_EQ(MungeCredential::encode(KIND_COMMAND, credential, error), 0) << error.data();
    frame_test::Client first, second;
    EXPECT_EQ(first.handshakeWith(port_, credential.data(), KZ_PROTOCOL_VERSION, KIND_COMMAND), 1);
    EXPECT_EQ(second.handshakeWith(port_, credential.data(), KZ_PROTOCOL_VERSION, KIND_COMMAND), 0);
    EXPECT_TRUE(eventuallyLogged("Replayed credential"));

    // A daemon-only transaction: refused for a user's command (uid 65534) and for root's command kind,
    // run for root as a daemon kind.
    struct Case {
        const char* what;
        int uid;
        int kind;
        const char* result;
    };
    const Case cases[] = {
        {"nobody", 65534, KIND_COMMAND, "daemon-only refused"},
        {"root command", -1, KIND_COMMAND, "daemon-only refused"},
        {"root daemon", -1, KIND_SCHEDD, "daemon-only answered"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string out;
        int status =
            run_program({FRAME_TEST_CLIENT, std::to_string(port_), std::to_string(k.kind), "daemon-only"},
                        k.uid, &out, dir_.path());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
        EXPECT_NE(out.find(k.result), std::string::npos) << out;
        EXPECT_NE(out.find("echo ok"), std::string::npos) << out;
    }
    EXPECT_TRUE(logged("Refused transaction FrameDaemonOnly (304) from "));
    EXPECT_TRUE(logged("(uid 65534 (nobody) kind 1 on "));
    EXPECT_EQ(log().find("FrameDaemonOnly ran for uid 65534"), std::string::npos);
    EXPECT_TRUE(logged("FrameTest: FrameDaemonOnly ran for uid 0."));
}

// A user (not root) holds at most the per-user number of connections: a further one closes that user's
// own longest idle connection. Root's connections are not counted.
// A daemon sends the credential it keeps for a peer on each connection to it: the peer asks munged once and
// takes the credential again from the same process only; a peer that restarted has forgotten it and refuses
// it once, and the sender makes a new one.
TEST_F(FrameDaemon, ADaemonsKeptCredentialIsDecodedOnceAndTakenAgainFromItsSenderOnly) {
    KELDA_REQUIRE_ROOT("a daemon's credential is root's");
    const int kind_before = Connection::localKind();
    Connection::setLocalKind(KIND_SCHEDD);
    MungeCredential::forgetAll();
    const std::string path = comm_ + "/frame_test.stream";
    const MungeCredential::Counts before = MungeCredential::counts();
    string why;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ClientStream> tcp(Connection::openStream("127.0.0.1", port_, nullptr, &why));
        ASSERT_NE(tcp, nullptr) << why.data();
        std::unique_ptr<ClientStream> local(Connection::openUnixStream(path.c_str(), nullptr, &why));
        ASSERT_NE(local, nullptr) << why.data();
    }
    const MungeCredential::Counts after = MungeCredential::counts();
    EXPECT_EQ(after.encoded - before.encoded, 2);  // one for each destination
    EXPECT_EQ(after.sent_again - before.sent_again, 4);
    EXPECT_FALSE(logged("Refused the connection"));

    // The same credential from another process is a replay, though the daemon took it from this one.
    string kept;
    string error;
    ASSERT_EQ(MungeCredential::ownCredential(string(path.c_str()), KIND_SCHEDD, kept, error), 0)
        << error.data();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        frame_test::Client other;
        ::_exit(other.handshakeWithUnix(path.c_str(), kept.data(), KZ_PROTOCOL_VERSION, KIND_SCHEDD) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventuallyLogged("Replayed credential"));

    // munged was asked for the first credential of each destination only.
    harness::stop_and_reap(pid_, dir_.file("daemon.out"));
    pid_ = -1;
    EXPECT_TRUE(logged("2 decoded); credentials sent again 0, accepted again 4.")) << log();

    const std::string first_log = log_ + ".first";
    ASSERT_EQ(::rename(log_.c_str(), first_log.c_str()), 0);
    start();
    std::unique_ptr<ClientStream> again(Connection::openUnixStream(path.c_str(), nullptr, &why));
    EXPECT_NE(again, nullptr) << why.data();
    EXPECT_TRUE(logged("Replayed credential")) << log();
    EXPECT_EQ(MungeCredential::counts().encoded - after.encoded, 1);
    again.reset();
    Connection::setLocalKind(kind_before);
    MungeCredential::forgetAll();
}

TEST_F(FrameDaemon, AUsersConnectionBeyondItsLimitClosesItsOwnLongestIdleOne) {
    struct Case {
        const char* what;
        int uid;
        const char* states;
    };
    const Case cases[] = {
        {"nobody, limit 2", 65534, "connections: closed open open"},
        {"root", -1, "connections: open open open"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string out;
        int status =
            run_program({FRAME_TEST_CLIENT, std::to_string(port_), std::to_string(KIND_COMMAND), "three"},
                        k.uid, &out, dir_.path());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
        EXPECT_NE(out.find(k.states), std::string::npos) << out;
    }
    EXPECT_TRUE(logged("for a new connection of the same user"));
}

TEST_F(FrameDaemon, SighupRunsOnAHandlerThreadAndSigtermShutsDownInOrder) {
    frame_test::Client idle;
    ASSERT_TRUE(idle.connectTcp(port_, KIND_COMMAND));
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    EXPECT_TRUE(eventuallyLogged("FrameTest: SIGHUP handled on thread 'SIGHUP handler'."));
    EXPECT_TRUE(eventuallyLogged("SIGHUP received; reading the parameters again."));
    int answer = 0;
    std::string back;
    echo(idle, 5, "after SIGHUP", &answer, &back);
    EXPECT_EQ(answer, 6);

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = waitExit();
    ASSERT_NE(status, -1) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(idle.closedByPeer());

    // In order: the signal, every listener, then the connections.
    std::string text = log();
    size_t signal = text.find("FrameTest: SIGTERM received.");
    size_t tcp = text.find("Stopped the stream listener on port " + std::to_string(port_) + ".");
    size_t unix_stream =
        text.find("Stopped the unix stream listener on path " + comm_ + "/frame_test.stream.");
    size_t unix_dgram =
        text.find("Stopped the unix datagram listener on path " + comm_ + "/frame_test.dgram.");
    size_t connections = text.find("All connections are closed.");
    ASSERT_NE(signal, std::string::npos);
    ASSERT_NE(tcp, std::string::npos);
    ASSERT_NE(unix_stream, std::string::npos);
    ASSERT_NE(unix_dgram, std::string::npos);
    ASSERT_NE(connections, std::string::npos);
    EXPECT_LT(signal, tcp);
    EXPECT_LT(tcp, connections);
    EXPECT_LT(unix_stream, connections);
    EXPECT_LT(unix_dgram, connections);
    EXPECT_FALSE(exists(comm_ + "/frame_test.stream"));
    EXPECT_FALSE(exists(comm_ + "/frame_test.dgram"));
}

TEST_F(FrameDaemon, SignalWithoutAHandlerTakesItsDefaultAction) {
    ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
    int status = waitExit();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    EXPECT_TRUE(logged("SIGUSR1 (10) has no handler; taking its default action."));
}

namespace {

// The framework's default entries, served by a daemon without entries of its own for them: from root on
// this host only.
TEST_F(FrameDaemon, FrameworkDefaultEntriesServeTheLocalMaster) {
    auto send_switch = [&](frame_test::Client& c, int code, int value) {
        Element* e = Element::allocate_int(value);
        bool ok = c.begin(code, KIND_MASTER, KIND_NONE) && c.stream().route(e) && c.send();
        delete e;
        int answer = 0;
        return ok && c.reply() && c.stream().route(answer) ? answer : -1;
    };
    frame_test::Client master;
    ASSERT_TRUE(master.connectTcp(port_, KIND_MASTER));
    EXPECT_EQ(send_switch(master, 111, 0), 1);
    EXPECT_EQ(send_switch(master, 111, 1), 1);
    EXPECT_TRUE(eventuallyLogged("ControlLogs: Logging is off."));
    EXPECT_TRUE(eventuallyLogged("ControlLogs: Logging is on."));
    EXPECT_EQ(send_switch(master, 112, 0), 1);
    EXPECT_TRUE(eventuallyLogged("ControlSavelogs: A full log is emptied."));
    // The protocol version of a machine the daemon knows: the client's own host.
    string host = MungeCredential::localHost();
    int version = 150;
    ASSERT_TRUE(master.begin(36, KIND_MASTER, KIND_NONE) && master.stream().route(version) &&
                master.stream().route(host) && master.send());
    EXPECT_TRUE(eventuallyLogged(std::string("ProtocolReset: The protocol version of ") + host.data() +
                                 " is now 150."));
    ASSERT_TRUE(master.begin(170, KIND_MASTER, KIND_NONE) && master.send());
    EXPECT_TRUE(eventuallyLogged("Dumplogs: There is no log buffer to write"));
    master.endTransmission();

    // Root on another host is refused before anything is read.
    MungeCredential::setLocalHost("elsewhere.example");
    frame_test::Client other;
    ASSERT_TRUE(other.connectTcp(port_, KIND_MASTER));
    Element* e = Element::allocate_int(0);
    ASSERT_TRUE(other.begin(111, KIND_MASTER, KIND_NONE) && other.stream().route(e) && other.send());
    delete e;
    other.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_TRUE(eventuallyLogged("Filter prevented transaction from executing."));
    std::string all = log();
    EXPECT_EQ(all.find("Logging is off."), all.rfind("Logging is off."));
}

}  // namespace

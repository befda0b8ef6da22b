#include <munge.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "tests/harness/harness.h"
#include "tests/harness/munge.h"

namespace {

struct Link {
    std::unique_ptr<NetRecordStream> writer;
    std::unique_ptr<NetRecordStream> reader;
};

// A connection over a socket pair; the reader is positioned at the first record.
Link make_link() {
    FileDesc* fds[2];
    EXPECT_EQ(FileDesc::socketpair(fds), 0);
    Link link{std::make_unique<NetRecordStream>(fds[0]), std::make_unique<NetRecordStream>(fds[1])};
    link.writer->set_timeout(10);
    link.reader->set_timeout(10);
    link.reader->decode();
    link.reader->skiprecord();
    return link;
}

void send_text(NetRecordStream& writer, const std::string& text) {
    string s(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(writer.route(s));
    ASSERT_TRUE(writer.endofrecord(1));
}

std::string credential_for(int kind) {
    string credential;
    string error;
    EXPECT_EQ(MungeCredential::encode(kind, credential, error), 0) << error.data();
    return credential.data();
}

// A valid MUNGE credential whose payload is not ours.
std::string foreign_credential(const char* payload) {
    munge_ctx_t ctx = munge_ctx_create();
    munge_ctx_set(ctx, MUNGE_OPT_SOCKET, MungeCredential::socketPath().c_str());
    char* text = nullptr;
    EXPECT_EQ(munge_encode(&text, ctx, payload, static_cast<int>(std::strlen(payload))), EMUNGE_SUCCESS);
    std::string credential = text != nullptr ? text : "";
    std::free(text);
    munge_ctx_destroy(ctx);
    return credential;
}

std::string my_user_name() {
    struct passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : "";
}

class Security : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(munged_.start()) << munged_.error();
        MungeCredential::setSocketPath(munged_.socket().c_str());
    }
    void TearDown() override { MungeCredential::setSocketPath(nullptr); }

    harness::PrivateMunged munged_;
};

// The sender's credential gives the receiver the sender's uid, gid, host and kind, on a connection (one
// record of its own, and followed by more items of the same record, as the handshake writes it) and on a
// buffer in memory (a datagram).
TEST_F(Security, RoundTripGivesTheSendersIdentity) {
    {
        Link link = make_link();
        ASSERT_EQ(authenticate_outgoing(*link.writer, 2), 1);
        PeerIdentity peer;
        ASSERT_EQ(authenticate_incoming(*link.reader, &peer), 1);
        EXPECT_EQ(peer.uid(), static_cast<int>(getuid()));
        EXPECT_EQ(peer.gid(), static_cast<int>(getgid()));
        EXPECT_EQ(peer.host(), MungeCredential::localHost());
        EXPECT_EQ(peer.kind(), 2);
        EXPECT_EQ(std::string(peer.userName().data()), my_user_name());
        EXPECT_EQ(peer.origin().empty(), false);
        EXPECT_LE(std::labs(peer.encodeTime() - time(nullptr)), 5);
        // Recorded on the stream for the filters.
        EXPECT_EQ(link.reader->sender_uid(), peer.uid());
        EXPECT_EQ(link.reader->sender_gid(), peer.gid());
        EXPECT_EQ(link.reader->sender_host(), peer.host());
        EXPECT_EQ(link.reader->sender_kind(), 2);
        EXPECT_EQ(link.reader->userName(), peer.userName());
        EXPECT_EQ(PeerIdentity::of(*link.reader).kind(), 2);
    }
    {
        Link link = make_link();
        MungeCredential::setLocalHost("node7.example.org");
        ASSERT_EQ(authenticate_outgoing(*link.writer, 12, false), 1);
        MungeCredential::setLocalHost(nullptr);
        int version = 210;
        ASSERT_TRUE(link.writer->route(version));
        ASSERT_TRUE(link.writer->endofrecord(1));
        ASSERT_EQ(authenticate_incoming(*link.reader), 1);
        int read_version = 0;
        ASSERT_TRUE(link.reader->route(read_version));
        EXPECT_EQ(read_version, 210);
        EXPECT_EQ(link.reader->sender_host(), "node7.example.org");
        EXPECT_EQ(link.reader->sender_kind(), 12);
    }
    {
        MemoryStream datagram;
        ASSERT_EQ(authenticate_outgoing(datagram, 4), 1);
        datagram.rewind();
        PeerIdentity peer;
        ASSERT_EQ(authenticate_incoming(datagram, &peer, "datagram"), 1);
        EXPECT_EQ(peer.kind(), 4);
        EXPECT_EQ(peer.uid(), static_cast<int>(getuid()));
    }
}

// Every connection that does not open with a valid credential is refused, logged with the peer and the
// reason, and gets no identity.
TEST_F(Security, ConnectionsWithoutAValidCredentialAreRefusedAndLogged) {
    std::string replayed = credential_for(2);
    {
        // The first use of the credential is fine; it is the second that is a replay.
        Link first = make_link();
        send_text(*first.writer, replayed);
        ASSERT_EQ(authenticate_incoming(*first.reader), 1);
    }
    harness::PrivateMunged other;
    ASSERT_TRUE(other.start()) << other.error();
    MungeCredential::setSocketPath(other.socket().c_str());
    std::string other_key = credential_for(2);
    MungeCredential::setSocketPath(munged_.socket().c_str());

    struct Case {
        const char* name;
        std::function<void(NetRecordStream& writer)> send;
        const char* reason;
    };
    const Case cases[] = {
        {"no credential", [](NetRecordStream& w) { w.close(); }, "no credential"},
        {"empty record", [](NetRecordStream& w) { ASSERT_TRUE(w.endofrecord(1)); }, "no credential"},
        {"garbage", [](NetRecordStream& w) { send_text(w, "MUNGE:garbage:"); }, "Invalid credential format"},
        {"replayed", [&](NetRecordStream& w) { send_text(w, replayed); }, "Replayed credential"},
        {"another munged's key", [&](NetRecordStream& w) { send_text(w, other_key); }, "Invalid credential"},
        {"too long", [](NetRecordStream& w) { send_text(w, std::string(5000, 'M')); }, "longer than 4096"},
        {"not our payload", [](NetRecordStream& w) { send_text(w, foreign_credential("hello")); },
         "not a Kelda payload"},
        {"bad host in payload",
         [](NetRecordStream& w) { send_text(w, foreign_credential("KZC1 2 bad\thost 1 0123456789abcdef")); },
         "no valid host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link = make_link();
        c.send(*link.writer);
        LogCapture log;
        string reason;
        EXPECT_EQ(authenticate_incoming(*link.reader, nullptr, "connection", &reason), 0);
        EXPECT_NE(std::string(reason.data()).find(c.reason), std::string::npos) << reason.data();
        EXPECT_TRUE(log.contains("Refused the connection from local socket (pid ")) << log.text();
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_EQ(link.reader->sender_uid(), -1);
        EXPECT_FALSE(PeerIdentity::of(*link.reader).authenticated());
    }
}

// A sender that is not root is never a daemon, whatever kind it names.
TEST_F(Security, NonRootSenderIsNotADaemon) {
    Link link = make_link();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        _exit(authenticate_outgoing(*link.writer, 3) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    PeerIdentity peer;
    ASSERT_EQ(authenticate_incoming(*link.reader, &peer), 1);
    EXPECT_NE(peer.uid(), 0);
    EXPECT_EQ(peer.kind(), 3);
    EXPECT_FALSE(peer.isDaemon());
    EXPECT_FALSE(peer.isLocalRoot());
}

// A daemon's kept credential: the same text for one destination until half its life has passed, another
// for another destination or after forget. The receiver asks munged once for a daemon's credential and takes
// it again from the same peer until it expires; another peer's use is a replay, and a command's credential
// is munged's alone to judge.
TEST_F(Security, KeptCredentialsAreMadeOnceAndTakenAgainFromTheirPeerUntilTheyExpire) {
    if (getuid() != 0) {
        GTEST_SKIP() << "a daemon's credential is root's";
    }
    TestClock clock(static_cast<long long>(time(nullptr)) * 1000000LL);
    kz_set_clock(&clock);
    MungeCredential::setTimeToLive(60);
    string first;
    string error;
    const MungeCredential::Counts start = MungeCredential::counts();
    ASSERT_EQ(MungeCredential::ownCredential("node2:9605", 2, first, error), 0) << error.data();
    string text;
    clock.advance(29);
    ASSERT_EQ(MungeCredential::ownCredential("node2:9605", 2, text, error), 0);
    EXPECT_EQ(text, first);
    ASSERT_EQ(MungeCredential::ownCredential("node3:9605", 2, text, error), 0);
    EXPECT_NE(text, first);
    EXPECT_EQ(MungeCredential::counts().encoded - start.encoded, 2);
    EXPECT_EQ(MungeCredential::counts().sent_again - start.sent_again, 1);

    // Taken again from its peer without munged; from another peer a replay.
    const string peer("unix pid 4711 uid 0");
    PeerIdentity who;
    string reason;
    ASSERT_EQ(MungeCredential::decodeBound(first.data(), peer, who, reason), 0) << reason.data();
    const int64_t decoded = MungeCredential::counts().decoded;
    clock.advance(20);
    ASSERT_EQ(MungeCredential::decodeBound(first.data(), peer, who, reason), 0) << reason.data();
    EXPECT_EQ(who.kind(), 2);
    EXPECT_TRUE(who.isDaemon());
    EXPECT_EQ(MungeCredential::counts().decoded, decoded);
    EXPECT_EQ(MungeCredential::decodeBound(first.data(), "inet 10.0.0.9", who, reason), EMUNGE_CRED_REPLAYED);
    EXPECT_EQ(std::string(reason.data()), "Replayed credential");
    EXPECT_FALSE(who.authenticated());

    // Renewed at half its life; expired, the old one is taken from nobody.
    clock.advance(11);
    ASSERT_EQ(MungeCredential::ownCredential("node2:9605", 2, text, error), 0);
    EXPECT_NE(text, first);
    clock.advance(30);
    EXPECT_NE(MungeCredential::decodeBound(first.data(), peer, who, reason), 0);
    EXPECT_FALSE(who.authenticated());
    kz_set_clock(nullptr);

    // forget: a new one at once.
    string before_forget;
    ASSERT_EQ(MungeCredential::ownCredential("node4:9605", 2, before_forget, error), 0);
    MungeCredential::forget("node4:9605");
    ASSERT_EQ(MungeCredential::ownCredential("node4:9605", 2, text, error), 0);
    EXPECT_NE(text, before_forget);

    // A command's credential is never taken again.
    std::string command = credential_for(1);
    ASSERT_EQ(MungeCredential::decodeBound(command.c_str(), peer, who, reason), 0) << reason.data();
    EXPECT_EQ(MungeCredential::decodeBound(command.c_str(), peer, who, reason), EMUNGE_CRED_REPLAYED);
    MungeCredential::setTimeToLive(0);
}

// The kernel's proof of a root peer of a Unix stream socket: taken in place of a credential only by a process
// that turned it on, only over a Unix stream socket and only from uid 0; it names the sender's kind, its uid
// and gid come from the socket and its host is this one's. munged is not asked.
TEST_F(Security, TheUnixPeerProofIsTakenFromRootOverAUnixSocketOnlyWhereTurnedOn) {
    if (getuid() != 0) {
        GTEST_SKIP() << "the proof is root's";
    }
    harness::TempDir dir("kelda-unixpeer", 0755);
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("peer.sock");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::chmod(path.c_str(), 0666);
    // A peer (as uid) connects to the socket and sends text as its first record; the accepted end is read.
    auto connect_as = [&](uid_t uid, const std::string& text) {
        pid_t child = fork();
        if (child == 0) {
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(2);
            }
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                _exit(3);
            }
            NetRecordStream writer(new FileDesc(fd));
            writer.encode();
            string s(text.data(), static_cast<int>(text.size()));
            _exit(writer.route(s) && writer.endofrecord(1) ? 0 : 4);
        }
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(status, 0);
        auto reader = std::make_unique<NetRecordStream>(new FileDesc(fd));
        reader->set_timeout(10);
        reader->decode();
        reader->skiprecord();
        return reader;
    };
    const MungeCredential::Counts start = MungeCredential::counts();
    accept_unix_peer_proof(true);
    {
        auto reader = connect_as(0, "KZUNIX1 4");
        PeerIdentity peer;
        ASSERT_EQ(authenticate_incoming(*reader, &peer), 1);
        EXPECT_EQ(peer.uid(), 0);
        EXPECT_EQ(peer.kind(), 4);
        EXPECT_TRUE(peer.isDaemon());
        EXPECT_TRUE(peer.isLocalRoot());
        EXPECT_EQ(std::string(peer.origin().data()).rfind("unix pid ", 0), 0u);
        EXPECT_EQ(PeerIdentity::of(*reader).kind(), 4);
    }
    EXPECT_EQ(MungeCredential::counts().decoded, start.decoded);
    struct Case {
        const char* name;
        bool turned_on;
        uid_t uid;
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"from a user", true, 65534, "KZUNIX1 4", "a Unix peer proof from uid 65534"},
        {"a kind out of range", true, 0, "KZUNIX1 16", "a malformed Unix peer proof"},
        {"no kind", true, 0, "KZUNIX1 ", "a malformed Unix peer proof"},
        {"turned off", false, 0, "KZUNIX1 4", "which this process does not take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accept_unix_peer_proof(c.turned_on);
        auto reader = connect_as(c.uid, c.text);
        LogCapture log;
        string reason;
        EXPECT_EQ(authenticate_incoming(*reader, nullptr, "connection", &reason), 0);
        EXPECT_NE(std::string(reason.data()).find(c.reason), std::string::npos) << reason.data();
        EXPECT_FALSE(PeerIdentity::of(*reader).authenticated());
    }
    {
        // Off a Unix socket (a buffer in memory, as a datagram is read) the proof stands for nobody.
        accept_unix_peer_proof(true);
        MemoryStream datagram;
        ASSERT_EQ(authenticate_outgoing_unix_peer(datagram, 4), 1);
        ASSERT_TRUE(datagram.endofrecord(1));
        datagram.rewind();
        string reason;
        EXPECT_EQ(authenticate_incoming(datagram, nullptr, "datagram", &reason), 0);
        EXPECT_NE(std::string(reason.data()).find("off a Unix stream socket"), std::string::npos);
    }
    accept_unix_peer_proof(false);
    ::close(listener);
}

TEST(PeerIdentity, DaemonLocalRootAndAdministratorChecks) {
    MungeCredential::setLocalHost("node1.example.org");
    SimpleVector<string> admins;
    admins.insert("alice");
    admins.insert("");

    struct Case {
        PeerIdentity who;
        bool daemon;
        bool local_root;
        bool administrator;
    };
    const Case cases[] = {
        {PeerIdentity(0, 0, "node1", 2, "root"), true, true, true},
        {PeerIdentity(0, 0, "NODE1.example.org", 12, "root"), true, true, true},
        {PeerIdentity(0, 0, "node2", 4, "root"), true, false, true},
        {PeerIdentity(0, 0, "node1", 1, "root"), false, true, true},  // a command run by root
        {PeerIdentity(0, 0, "node1", 7, "root"), false, true, true},  // an API client run by root
        {PeerIdentity(1000, 100, "node1", 2, "alice"), false, false, true},
        {PeerIdentity(1001, 100, "node1", 2, "bob"), false, false, false},
        {PeerIdentity(1002, 100, "node1", 0, ""), false, false, false},  // no account here
        {PeerIdentity(), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who.describe().data());
        EXPECT_EQ(c.who.isDaemon(), c.daemon);
        EXPECT_EQ(c.who.isLocalRoot(), c.local_root);
        EXPECT_EQ(c.who.isAdministrator(admins), c.administrator);
    }
    MungeCredential::setLocalHost(nullptr);
}

// The socket setting: the API call, else KELDA_MUNGE_SOCKET, else libmunge's default (empty).
TEST(MungeCredential, SocketPathSetting) {
    unsetenv("KELDA_MUNGE_SOCKET");
    MungeCredential::setSocketPath(nullptr);
    EXPECT_TRUE(MungeCredential::socketPath().empty());
    setenv("KELDA_MUNGE_SOCKET", "/tmp/env.socket", 1);
    EXPECT_EQ(MungeCredential::socketPath(), "/tmp/env.socket");
    MungeCredential::setSocketPath("/tmp/api.socket");
    EXPECT_EQ(MungeCredential::socketPath(), "/tmp/api.socket");
    MungeCredential::setSocketPath("");
    EXPECT_EQ(MungeCredential::socketPath(), "/tmp/env.socket");
    unsetenv("KELDA_MUNGE_SOCKET");

    // Without a munged the sender fails at once and says why.
    MungeCredential::setSocketPath("/nonexistent/munge.socket");
    MemoryStream s;
    LogCapture log;
    EXPECT_EQ(authenticate_outgoing(s, 2), 0);
    EXPECT_TRUE(log.contains("Cannot authenticate")) << log.text();
    EXPECT_TRUE(log.contains("/nonexistent/munge.socket")) << log.text();
    MungeCredential::setSocketPath(nullptr);
}

}  // namespace

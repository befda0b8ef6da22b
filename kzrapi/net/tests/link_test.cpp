// The TLS links between clusters over real sockets: a frame of cluster B with its SSL listener, job managers
// of other clusters connecting with certificates of a test authority. Every peer that the certificate and
// the configuration do not prove is refused before any transaction runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/security/SslSecurity.h"
#include "tests/harness/harness.h"
#include "tests/harness/test_ca.h"

namespace {

constexpr int kWho = 311;
constexpr int kLocalOnly = 312;
constexpr int kPlusOne = 313;

std::atomic<int> served{0};

string ks(const std::string& text) {
    return string(text.c_str());
}

// Answers who the connection proved: cluster, host, uid, and whether that is a daemon here.
struct Who : InboundTransAction {
    Who(NetRecordStream* s, Machine* m) : InboundTransAction(kWho, s, m) {}
    void do_command() override {
        ++served;
        PeerIdentity id = PeerIdentity::of(*stream_);
        string cluster = id.cluster();
        string host = id.host();
        int uid = id.uid();
        int daemon = id.isDaemon() ? 1 : 0;
        stream_->encode();
        if (!stream_->route(cluster) || !stream_->route(host) || !stream_->route(uid) ||
            !stream_->route(daemon) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

// A transaction of this cluster only: it never runs for a link's sender.
struct LocalOnly : InboundTransAction {
    LocalOnly(NetRecordStream* s, Machine* m) : InboundTransAction(kLocalOnly, s, m) {}
    void do_command() override { ++served; }
};

// Reads an int and answers it plus one.
struct PlusOne : InboundTransAction {
    PlusOne(NetRecordStream* s, Machine* m) : InboundTransAction(kPlusOne, s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream_->route(v)) {
            status = 0;
            return;
        }
        ++v;
        stream_->encode();
        if (!stream_->route(v) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

// Sends one int and keeps the answer (-1 until one came).
struct Ask : OutboundTransAction {
    explicit Ask(int v) : OutboundTransAction(kPlusOne, SOCKET_STREAM), value(v) {}
    void do_command() override {
        int v = value;
        if (!stream_->route(v) || !stream_->endofrecord(1)) {
            status = 0;
            return;
        }
        stream_->decode();
        int a = 0;
        if (!stream_->skiprecord() || !stream_->route(a)) {
            status = 0;
            return;
        }
        answer = a;
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    int value;
    std::atomic<int> answer{-1};
};

class LinkFrame : public KzNetProcess {
public:
    int transactionOrigin() override { return KIND_SCHEDD; }
};

const char* const kClusters = R"(
MULTICLUSTER = true
CLUSTER_NAME = B
multicluster A {
    INBOUND_HOSTS = a1
    OUTBOUND_HOSTS = a2
}
multicluster B {
    LOCAL = true
    INBOUND_HOSTS = b1
    MULTICLUSTER_SECURITY = SSL
}
multicluster C {
    OUTBOUND_HOSTS = c1
}
)";

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(dir_.made());
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(kClusters, "test.conf", set), 0) << parser.errorText().data();
        ASSERT_EQ(config_.installConfiguration(set), 0);
        ca_ = std::make_unique<harness::TestCa>(dir_.path(), "ca");
        for (const char* name : {"A", "B", "C", "D"}) {
            files_[name[0] - 'A'] = ca_->issue(name);
        }
        harness::TestCa other(dir_.path(), "other");
        rogue_ = other.issue("A", "rogueA");

        auto* b = new SslSecurity();
        ASSERT_EQ(
            b->initializeSsl(ks(files_[1].certificate), ks(files_[1].key), ks(ca_->certificate()), ks("")), 0)
            << b->why().data();
        SslSecurity::set_process(b);
        frame_ = std::make_unique<LinkFrame>();
        frame_->commandTable().set(kWho, "LinkWho", CommandDriver<Who>::run);
        frame_->commandTable().allowOverLink(kWho);
        frame_->commandTable().set(kLocalOnly, "LinkLocalOnly", CommandDriver<LocalOnly>::run);
        frame_->commandTable().set(kPlusOne, "LinkPlusOne", CommandDriver<PlusOne>::run);
        frame_->commandTable().allowOverLink(kPlusOne);
        listener_.port = NetProcess::kAnyPort;
        ASSERT_GE(frame_->startSslConnectionThread(&listener_), 0);
        served = 0;
        Connection::io_timeout_s = 5;
        Connection::setLocalKind(KIND_SCHEDD);
    }
    void TearDown() override {
        frame_.reset();
        SslSecurity::set_process(nullptr);
        MungeCredential::setLocalHost(nullptr);
        config_.releaseMClusterVector(config_.mcluster_vector);
        KzConfig::processCluster()->setMCluster(nullptr);
        KzConfig::initialize();
        KzMCluster::clear_table();
        Machine::clear_table();
        dir_.remove();
    }
    // A client set-up with the certificate of files (the test authority trusted).
    std::unique_ptr<SslSecurity> client(const harness::TestCa::Files& files) {
        auto s = std::make_unique<SslSecurity>();
        EXPECT_EQ(s->initializeSsl(ks(files.certificate), ks(files.key), ks(ca_->certificate()), ks("")), 0)
            << s->why().data();
        return s;
    }
    ClientStream* open(SslSecurity* security, const char* host, const string& cluster, string& reason) {
        MungeCredential::setLocalHost(host);
        return Connection::openSecureStream("127.0.0.1", listener_.port, cluster, nullptr, &reason, security);
    }
    // A raw TCP connection to the SSL port.
    int connectRaw() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listener_.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

    harness::TempDir dir_{"kelda-link"};
    KzConfig config_;
    std::unique_ptr<harness::TestCa> ca_;
    harness::TestCa::Files files_[4];
    harness::TestCa::Files rogue_;
    std::unique_ptr<LinkFrame> frame_;
    InetListenInfo listener_;
};

TEST_F(Link, AConfiguredJobManagerOfAnotherClusterIsProvedByItsCertificate) {
    auto a = client(files_[0]);
    string reason;
    std::unique_ptr<ClientStream> s(open(a.get(), "a2", "B", reason));
    ASSERT_NE(s, nullptr) << reason.data();
    EXPECT_EQ(s->sender_cluster(), string("B"));
    EXPECT_EQ(s->peerKind(), KIND_SCHEDD);
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, kWho);
    ASSERT_TRUE(s->route(word) && s->endofrecord(1));
    s->decode();
    string cluster, host;
    int uid = 0, daemon = 1;
    ASSERT_TRUE(s->skiprecord() && s->route(cluster) && s->route(host) && s->route(uid) && s->route(daemon));
    EXPECT_EQ(cluster, string("A"));
    EXPECT_EQ(host, string("a2"));
    // No uid of this cluster, and never one of its daemons.
    EXPECT_EQ(uid, -1);
    EXPECT_EQ(daemon, 0);
    EXPECT_EQ(served.load(), 1);

    // A transaction the table does not serve over links ends the link unrun.
    s->encode();
    word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, kLocalOnly);
    ASSERT_TRUE(s->route(word) && s->endofrecord(1));
    s->decode();
    EXPECT_FALSE(s->skiprecord() && s->route(uid));
    EXPECT_EQ(served.load(), 1);
}

TEST_F(Link, UnprovedPeersAreRefusedBeforeAnyTransaction) {
    auto c = client(files_[2]);
    auto d = client(files_[3]);
    auto a = client(files_[0]);
    auto rogue = std::make_unique<SslSecurity>();
    // The rogue trusts the test authority; its own certificate comes from another one.
    ASSERT_EQ(rogue->initializeSsl(ks(rogue_.certificate), ks(rogue_.key), ks(ca_->certificate()), ks("")),
              0);
    struct Case {
        const char* what;
        SslSecurity* security;
        const char* host;
        const char* cluster;
        const char* reason;
    };
    const Case cases[] = {
        {"an unconfigured cluster's certificate", d.get(), "a1", "B", "refused the connection"},
        {"C's certificate claiming A's host", c.get(), "a1", "B", "refused the connection"},
        {"a host of its cluster that is no job manager", a.get(), "a9", "B", "refused the connection"},
        // TLS 1.3 ends the client's handshake before the server has checked its certificate: the refusal
        // reaches the client as a reset at the handshake record's send or as no answer to it.
        {"a certificate of an untrusted authority", rogue.get(), "a1", "B", "the handshake"},
        {"a server whose certificate names another cluster", a.get(), "a1", "C", "names cluster B, not C"},
    };
    for (const Case& k : cases) {
        string reason;
        std::unique_ptr<ClientStream> s(open(k.security, k.host, k.cluster, reason));
        EXPECT_EQ(s, nullptr) << k.what;
        EXPECT_NE(std::string(reason.data()).find(k.reason), std::string::npos)
            << k.what << ": " << reason.data();
        if (s != nullptr) {
            unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, kWho);
            s->route(word) && s->endofrecord(1);
        }
    }

    // Plain TCP on the SSL port: a MUNGE-style handshake record is no TLS.
    int fd = connectRaw();
    const char plain[] = "\x80\x00\x00\x08KZC1 2 ";
    ASSERT_EQ(::write(fd, plain, sizeof plain - 1), static_cast<ssize_t>(sizeof plain - 1));
    char byte;
    EXPECT_LE(::read(fd, &byte, 1), 0) << "the listener answered plain TCP";
    ::close(fd);

    // TLS without a client certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_file(ctx, ca_->certificate().c_str());
    SSL* ssl = SSL_new(ctx);
    fd = connectRaw();
    SSL_set_fd(ssl, fd);
    int rc = SSL_connect(ssl);
    // TLS 1.3 reports the refused client certificate at the first read.
    char buf[16];
    if (rc == 1) {
        const char some[] = "a1";
        SSL_write(ssl, some, 2);
        rc = SSL_read(ssl, buf, sizeof buf);
    }
    EXPECT_LE(rc, 0) << "a client without a certificate was answered";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);

    // A peer that trickles its TLS handshake is closed when the handshake's time passes as a whole, while
    // it still trickles (each byte alone comes well within the time).
    frame_->settings().handshake_timeout = 1;
    fd = connectRaw();
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03};
    size_t sent = 0;
    bool closed = false;
    for (; sent < sizeof hello && !closed; ++sent) {
        if (::send(fd, &hello[sent], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (::poll(&p, 1, 400) > 0) {
            closed = ::read(fd, buf, sizeof buf) <= 0;
        }
    }
    EXPECT_TRUE(closed) << "the trickling peer was not closed";
    EXPECT_LT(sent, sizeof hello);
    ::close(fd);
    frame_->settings().handshake_timeout = 30;

    EXPECT_EQ(served.load(), 0);
    // The listener still serves a proved peer afterwards.
    string reason;
    std::unique_ptr<ClientStream> ok(open(a.get(), "a1", "B", reason));
    EXPECT_NE(ok, nullptr) << reason.data();
}

// The multicluster job-manager queue of a machine of another cluster goes over the TLS link, to that
// cluster's SECURE_SCHEDD_PORT. This process plays both ends: its configuration makes it a job manager of
// cluster A whose remote cluster B has the inbound host localhost, B's port the listener's.
TEST_F(Link, TheMulticlusterQueueOfAnotherClustersMachineSpeaksTls) {
    const std::string text =
        "MULTICLUSTER = true\nCLUSTER_NAME = A\nmulticluster A {\n  LOCAL = true\n  "
        "OUTBOUND_HOSTS = a1\n}\nmulticluster B {\n  INBOUND_HOSTS = localhost\n  "
        "SECURE_SCHEDD_PORT = " +
        std::to_string(listener_.port) + "\n}\n";
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText(text.c_str(), "test.conf", set), 0) << parser.errorText().data();
    ASSERT_EQ(config_.installConfiguration(set), 0);
    // The process's certificate is B's: the queue expects B at the other end, the listener sees cluster B's
    // job manager localhost.
    MungeCredential::setLocalHost("localhost");
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine("localhost", 1), "test");
    auto* km = dynamic_cast<KzMachine*>(m.get());
    ASSERT_NE(km, nullptr);
    auto* ask = new Ask(41);
    ask->get_ref("test");
    ASSERT_EQ(km->queues().queueMulticlusterSchedd(ask), 1);
    EXPECT_TRUE(harness::eventually([&] { return ask->answer.load() == 42; }, 10000));
    EXPECT_EQ(served.load(), 0);
    ask->rel_ref("test");
    km->queues().shutdown();
}

// A self-signed certificate of "Kelda cluster A", as kzrclusterauth -k makes, in the listener's directory of
// trusted certificates (as its authorized_keys would hold it) proves cluster A.
TEST_F(Link, ASelfSignedCertificateOfTheClusterAuthenticationCommandServesALink) {
    harness::TestCa::Files own = ca_->selfSigned("Kelda cluster A", "kzA");
    std::string trusted = dir_.file("trustedB");
    ASSERT_EQ(::mkdir(trusted.c_str(), 0700), 0);
    ASSERT_EQ(::link(own.certificate.c_str(), (trusted + "/A.pem").c_str()), 0);
    auto* b = new SslSecurity;
    ASSERT_EQ(b->initializeSsl(ks(files_[1].certificate), ks(files_[1].key), ks(trusted), ""), 0)
        << b->why().data();
    SslSecurity::set_process(b);

    SslSecurity a;
    ASSERT_EQ(a.initializeSsl(ks(own.certificate), ks(own.key), ks(ca_->certificate()), ""), 0)
        << a.why().data();
    EXPECT_EQ(a.certificateName(), string("A"));
    string reason;
    std::unique_ptr<ClientStream> s(open(&a, "a1", "B", reason));
    ASSERT_NE(s, nullptr) << reason.data();
    // The test authority's own certificates are no longer trusted by this listener.
    SslSecurity c;
    ASSERT_EQ(c.initializeSsl(ks(files_[0].certificate), ks(files_[0].key), ks(ca_->certificate()), ""), 0);
    std::unique_ptr<ClientStream> refused(open(&c, "a1", "B", reason));
    EXPECT_EQ(refused, nullptr);
}

TEST_F(Link, ASetUpWithoutItsFilesFails) {
    SslSecurity s;
    struct Case {
        std::string certificate, key, trusted, ciphers;
        const char* reason;
    };
    const Case cases[] = {
        {files_[0].certificate, dir_.file("none.key"), ca_->certificate(), "", "cannot read the private key"},
        {files_[0].certificate, files_[1].key, ca_->certificate(), "", "does not belong to the certificate"},
        {dir_.file("none.pem"), files_[0].key, ca_->certificate(), "", "cannot read the certificate"},
        {files_[0].certificate, files_[0].key, dir_.file("nowhere"), "",
         "cannot read the trusted certificates"},
        {files_[0].certificate, files_[0].key, ca_->certificate(), "NOSUCH", "names no TLS 1.3 cipher suite"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(s.initializeSsl(ks(k.certificate), ks(k.key), ks(k.trusted), ks(k.ciphers)), -1)
            << k.reason;
        EXPECT_NE(std::string(s.why().data()).find(k.reason), std::string::npos) << s.why().data();
    }
    // A directory of certificates (as kzrclusterauth keeps them) is trusted file by file.
    std::string trusted = dir_.file("trusted");
    ASSERT_EQ(::mkdir(trusted.c_str(), 0700), 0);
    ASSERT_EQ(::link(ca_->certificate().c_str(), (trusted + "/ca.pem").c_str()), 0);
    ASSERT_EQ(::link(files_[2].certificate.c_str(), (trusted + "/C.pem").c_str()), 0);
    EXPECT_EQ(s.initializeSsl(ks(files_[0].certificate), ks(files_[0].key), ks(trusted), ks("")), 0)
        << s.why().data();
    EXPECT_EQ(s.certificateName(), string("A"));
}

}  // namespace

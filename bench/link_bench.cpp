// link_bench: bytes over the TLS link between clusters, beside a plain TLS copy of the same bytes.
//
// One frame in this process is a job manager of cluster B with its SSL listener (certificates of a test
// authority); a client of cluster A sends records of 1 MB over Connection::openSecureStream, each a
// transaction (the bytes as one XDR string, an int answer). The rival, in the same run: OpenSSL TLS 1.3
// with the same certificates over loopback, the same bytes written by SSL_write and read by SSL_read
// without the record streams. Printed: MB, seconds, MB per second of each, and the ratio.
//
//     link_bench [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/SslSecurity.h"
#include "tests/harness/harness.h"
#include "tests/harness/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
// The same number has to appear in the client's route word, in the command table and in the list
// of commands allowed over the link.
constexpr int kSink = 320;
// A megabyte here is 1,048,576 bytes, and one record carries exactly one, so records per second is
// also the MB per second printed.
constexpr int kMb = 1 << 20;

// The receiving end of one transaction: it reads the string the client sent and answers with its
// length, which link_rate compares with kMb. A status of 0 marks a transaction whose read or
// answer failed.
struct Sink : InboundTransAction {
    Sink(NetRecordStream* s, Machine* m) : InboundTransAction(kSink, s, m) {}
    void do_command() override {
        string bytes;
        if (!stream_->route(bytes)) {
            status = 0;
            return;
        }
        int n = bytes.length();
        // The stream is turned from reading to writing here; endofrecord(1) then closes the
        // answer, for which the client is waiting.
        stream_->encode();
        if (!stream_->route(n) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

// The frame that owns the listener and the command table. It reports the job manager's kind, the
// same kind the client puts into its route word.
class BenchFrame : public KzNetProcess {
public:
    int transactionOrigin() override { return KIND_SCHEDD; }
};

// Converts through a C string, so the text ends at its first null byte; paths and the text of x's
// used here have none.
string ks(const std::string& text) {
    return string(text.c_str());
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The records over the link: MB per second, -1 on a failure.
double link_rate(int port, const harness::TestCa::Files& a, const std::string& ca, int records) {
    // Client and server share this process, and the process-wide SslSecurity is the server's with
    // B's certificate. The client therefore has its own with A's and hands it to openSecureStream.
    SslSecurity client;
    if (client.initializeSsl(ks(a.certificate), ks(a.key), ks(ca), "") != 0) {
        std::fprintf(stderr, "client set-up: %s\n", client.why().data());
        return -1;
    }
    // The name is the one the configuration in main lists under OUTBOUND_HOSTS of cluster A.
    MungeCredential::setLocalHost("a1");
    string reason;
    std::unique_ptr<ClientStream> s(
        Connection::openSecureStream("127.0.0.1", port, "B", nullptr, &reason, &client));
    if (s == nullptr) {
        std::fprintf(stderr, "link: %s\n", reason.data());
        return -1;
    }
    string bytes(std::string(kMb, 'x').c_str());
    // The clock starts after the connection is open, so the handshake is not counted; tls_rate
    // does the same.
    auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        s->encode();
        // The route word goes ahead of the string in the record. Sink::do_command routes just the
        // string, so the word has been taken off by the time it runs.
        unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, kSink);
        int n = 0;
        if (!s->route(word) || !s->route(bytes) || !s->endofrecord(1)) {
            return -1;
        }
        s->decode();
        // skiprecord moves to the answer's record before the length is read. Waiting here keeps
        // one transaction under way at a time, so the rate includes a round trip for each record.
        if (!s->skiprecord() || !s->route(n) || n != kMb) {
            return -1;
        }
    }
    // 50 records in 0.5 s give 100 MB per second.
    return records / seconds_since(start);
}

// The same bytes by OpenSSL alone over loopback: MB per second, -1 on a failure.
double tls_rate(const harness::TestCa::Files& a, const harness::TestCa::Files& b, const std::string& ca,
                int records) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so bind picks a free one, and getsockname writes it back into addr
    // for the connect below. Listening before the thread starts lets the client connect even if
    // accept has not been reached yet.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return -1;
    }
    auto context = [&](bool server, const harness::TestCa::Files& f) {
        SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_use_certificate_file(ctx, f.certificate.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_file(ctx, ca.c_str());
        // Both ends check the other's certificate against the test authority; the second flag
        // makes the server refuse a client that sends none.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        return ctx;
    };
    SSL_CTX* sctx = context(true, b);
    SSL_CTX* cctx = context(false, a);
    // The server thread takes one connection and reads until the expected number of bytes has
    // arrived, however SSL_read splits them.
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(sctx);
        SSL_set_fd(ssl, fd);
        std::string buf(64 * 1024, '\0');
        if (SSL_accept(ssl) == 1) {
            long long total = 0;
            // The product is formed in 64 bits: 2000 records are 2,097,152,000 bytes, which an int
            // still holds, but 2048 would be 2^31 and overflow it.
            while (total < static_cast<long long>(records) * kMb) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) {
                    break;
                }
                total += n;
            }
            // The single byte tells the client that everything was read, so its clock does not
            // stop while data still sits in socket buffers. It is sent once for the whole copy,
            // not once per record.
            char one = 1;
            SSL_write(ssl, &one, 1);
        }
        SSL_free(ssl);
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    double rate = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(cctx);
        SSL_set_fd(ssl, fd);
        std::string bytes(kMb, 'x');
        if (SSL_connect(ssl) == 1) {
            auto start = Clock::now();
            bool ok = true;
            for (int i = 0; i < records && ok; ++i) {
                // On a blocking socket without partial writes, success returns the full length;
                // anything else ends the loop and gives -1.
                ok = SSL_write(ssl, bytes.data(), kMb) == kMb;
            }
            char one = 0;
            ok = ok && SSL_read(ssl, &one, 1) == 1;
            rate = ok ? records / seconds_since(start) : -1;
        }
        SSL_free(ssl);
    }
    ::close(fd);
    // The client's socket is closed before the join, so a server still reading after a failed copy
    // sees the end of the connection and finishes. The contexts are freed after it because the
    // thread uses sctx.
    server.join();
    ::close(listener);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored above, writing to a closed connection returns an error instead of
    // ending the process.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int records = quick ? 50 : 2000;
    harness::TempDir dir("kelda-link-bench");
    harness::TestCa ca(dir.path(), "ca");
    harness::TestCa::Files a = ca.issue("A");
    harness::TestCa::Files b = ca.issue("B");

    // The process plays cluster B, the local one, with SSL for its links; A is the remote cluster
    // whose client connects.
    const char* text =
        "MULTICLUSTER = true\nCLUSTER_NAME = B\nmulticluster A {\n  OUTBOUND_HOSTS = a1\n}\nmulticluster B "
        "{\n"
        "  LOCAL = true\n  INBOUND_HOSTS = b1\n  MULTICLUSTER_SECURITY = SSL\n}\n";
    KzConfigParser parser;
    KzStanzaSet set;
    KzConfig config;
    if (parser.parseText(text, "bench.conf", set) != 0 || config.installConfiguration(set) != 0) {
        std::fprintf(stderr, "configuration: %s\n", parser.errorText().data());
        return 1;
    }
    auto* security = new SslSecurity;
    if (security->initializeSsl(ks(b.certificate), ks(b.key), ks(ca.certificate()), "") != 0) {
        std::fprintf(stderr, "server set-up: %s\n", security->why().data());
        return 1;
    }
    // The security object, the local kind and the command table are all set before the listener
    // starts, so the first connection finds them ready. The object stays allocated until the
    // process ends.
    SslSecurity::set_process(security);
    Connection::setLocalKind(KIND_SCHEDD);
    BenchFrame frame;
    frame.commandTable().set(kSink, "BenchSink", CommandDriver<Sink>::run);
    frame.commandTable().allowOverLink(kSink);
    InetListenInfo listener;
    listener.port = NetProcess::kAnyPort;
    if (frame.startSslConnectionThread(&listener) < 0) {
        return 1;
    }

    // The port is read after the listener has started, when kAnyPort has been replaced by the real
    // one. The two copies run one after the other and do not compete for the processor.
    double link = link_rate(listener.port, a, ca.certificate(), records);
    double tls = tls_rate(a, b, ca.certificate(), records);
    std::printf("%-28s %8s %10s\n", "", "MB", "MB/s");
    std::printf("%-28s %8d %10.1f\n", "link (1 MB transactions)", records, link);
    std::printf("%-28s %8d %10.1f\n", "OpenSSL TLS 1.3 copy", records, tls);
    // A failed side is shown as -1.0 in the table above; the ratio and the row need both rates.
    if (link > 0 && tls > 0) {
        std::printf("link / TLS copy: %.2f\n", link / tls);
        char figure[64], rival[64], ratio[32];
        std::snprintf(figure, sizeof figure, "%.0f MB/s", link);
        std::snprintf(rival, sizeof rival, "OpenSSL TLS 1.3 copy: %.0f MB/s", tls);
        std::snprintf(ratio, sizeof ratio, "%.2f", link / tls);
        bench::row("1 MB transactions over the TLS link between clusters", figure, rival, ratio);
    }
    return link > 0 && tls > 0 ? 0 : 1;
}

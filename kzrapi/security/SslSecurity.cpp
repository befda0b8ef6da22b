/*
 * Carries the links between clusters over TLS 1.3 with certificates checked at both ends.
 * initializeSsl keeps the file paths, and readKeys builds a server and a client context from them,
 * installed together or not at all. wrap picks the context for its role and gives a new SSL object
 * to a TlsFileDesc. Its read and write run the handshake first, then call OpenSSL on the
 * non-blocking socket and poll whenever it asks to wait. done_ and failed_ carry the state between
 * calls: done_ alone is a working link, both together a dead one.
 */
#include "kzrapi/security/SslSecurity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <vector>

#include "kzrapi/thread/Thread.h"

namespace {

std::atomic<SslSecurity*> g_process{nullptr};

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call for the
// same failure finds nothing left to report.
string openssl_errors() {
    string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? string("no reason given") : text;
}

// The cluster a certificate names: its common name, or the name after "Kelda cluster " in the common
// name of the certificates kzrclusterauth makes.
string common_name(X509* cert) {
    if (cert == nullptr) {
        return string();
    }
    char buf[256] = {0};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    if (n <= 0) {
        return string();
    }
    static const char kPrefix[] = "Kelda cluster ";
    const size_t prefix = sizeof kPrefix - 1;
    // "Kelda cluster east" gives "east", while "east" is returned as it stands. The prefix with
    // nothing after it is also returned whole, so the result is not empty.
    if (std::strncmp(buf, kPrefix, prefix) == 0 && buf[prefix] != '\0') {
        return string(buf + prefix);
    }
    return string(buf);
}

// Every certificate of the file, or of every regular file of the directory, into the store.
bool load_trusted(X509_STORE* store, const string& path, string& why) {
    struct stat st;
    if (::stat(path.data(), &st) != 0) {
        why = "cannot read the trusted certificates " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<string> files;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.data());
        if (dir == nullptr) {
            why = "cannot read the directory " + path + ": " + std::strerror(errno);
            return false;
        }
        while (struct dirent* e = ::readdir(dir)) {
            string file = path + "/" + e->d_name;
            struct stat fs;
            // The dot test skips "." and ".." as well as hidden files. stat follows symbolic
            // links, so a link to a regular file counts as one.
            if (e->d_name[0] != '.' && ::stat(file.data(), &fs) == 0 && S_ISREG(fs.st_mode)) {
                files.push_back(file);
            }
        }
        ::closedir(dir);
    } else {
        files.push_back(path);
    }
    int loaded = 0;
    for (const string& f : files) {
        // One unreadable file fails the whole load, so a partly filled store is never put to use.
        if (X509_STORE_load_file(store, f.data()) == 1) {
            ++loaded;
        } else {
            why = "cannot read the trusted certificates of " + f + ": " + openssl_errors();
            return false;
        }
    }
    if (loaded == 0) {
        why = "no trusted certificate in " + path;
        return false;
    }
    return true;
}

SSL_CTX* make_context(bool server, const string& certificate, const string& key, const string& trusted,
                      const string& ciphers, string& name, string& why) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        why = "cannot make a TLS context: " + openssl_errors();
        return nullptr;
    }
    // The callers' text, including openssl_errors(), is built before the context is freed.
    auto fail = [&](const string& text) {
        why = text;
        SSL_CTX_free(ctx);
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Lets a write that OpenSSL asks to repeat come from another buffer address, provided the
    // bytes are the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!ciphers.empty() && SSL_CTX_set_ciphersuites(ctx, ciphers.data()) != 1) {
        return fail("the cipher list \"" + ciphers + "\" names no TLS 1.3 cipher suite: " + openssl_errors());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.data()) != 1) {
        return fail("cannot read the certificate " + certificate + ": " + openssl_errors());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.data(), SSL_FILETYPE_PEM) != 1) {
        // The certificate is loaded first because OpenSSL compares the key with it here. Peeking
        // leaves the queue intact for the general message below; the mismatch has its own message,
        // so its queue entry is cleared.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            return fail("the private key " + key + " does not belong to the certificate " + certificate);
        }
        return fail("cannot read the private key " + key + ": " + openssl_errors());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return fail("the private key " + key + " does not belong to the certificate " + certificate);
    }
    // load_trusted has already set why, so this path frees the context without going through fail.
    if (!load_trusted(SSL_CTX_get_cert_store(ctx), trusted, why)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // SSL_VERIFY_PEER alone would let a client connect to the server side without any certificate;
    // the second flag refuses it. On the client side that flag has no effect.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A session is never resumed: every connection proves its certificate anew.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // TLS 1.3 resumes sessions through tickets, so the server must also send none; switching the
    // cache off does not stop them.
    SSL_CTX_set_num_tickets(ctx, 0);
    name = common_name(SSL_CTX_get0_certificate(ctx));
    if (name.empty()) {
        return fail("the certificate " + certificate + " has no common name");
    }
    return ctx;
}

}  // namespace

// ---- TlsFileDesc

TlsFileDesc::TlsFileDesc(int fd, SSL* ssl, Role role, const string& expected_cluster)
    : FileDesc(fd), ssl_(ssl), role_(role), expected_cluster_(expected_cluster) {
    // Non-blocking mode makes OpenSSL return "want read" or "want write" instead of blocking,
    // which is what lets the time-outs work through poll.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    SSL_set_fd(ssl_, fd);
    if (role_ == SERVER) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
    }
}

TlsFileDesc::~TlsFileDesc() {
    // OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake there is no
    // session to close.
    if (done_ && !failed_) {
        // A close notice, without waiting for the peer's.
        SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
}

int TlsFileDesc::wait(int ssl_error, int timeout) {
    return wait_for(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeout);
}

// The outcome is final: later calls return it from done_ and failed_ without touching the socket,
// so a failed handshake is not tried again.
int TlsFileDesc::handshake(int timeout) {
    if (done_) {
        return failed_ ? 0 : 1;
    }
    Thread::ControlGap gap;
    ERR_clear_error();
    // The whole handshake within the time-out, however its bytes trickle in.
    using clock = std::chrono::steady_clock;
    // For a negative timeout this deadline is a placeholder: expired stays false and left becomes
    // -1.
    const clock::time_point deadline = clock::now() + std::chrono::seconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        int rc = SSL_do_handshake(ssl_);
        if (rc == 1) {
            break;
        }
        int e = SSL_get_error(ssl_, rc);
        const long long left_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // With a timeout of 0 this is true in the first round, so nothing is waited for. The
        // rounding up below keeps a short remainder from becoming 0: 800 ms left gives (800 + 999)
        // / 1000 = 1 second.
        const bool expired = timeout >= 0 && left_ms <= 0;
        // The wait counts whole seconds: the last one may end up to a second after the deadline.
        const int left = timeout < 0 ? -1 : static_cast<int>((left_ms + 999) / 1000);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !expired && wait(e, left) > 0) {
            continue;
        }
        done_ = failed_ = 1;
        // A refused certificate also surfaces as a general TLS error, so the verify result is
        // looked at before falling back to the error queue.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            why_ = "the TLS handshake did not end in time";
        } else if (SSL_get_verify_result(ssl_) != X509_V_OK) {
            why_ = string("the peer's certificate was refused: ") +
                   X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
        } else {
            why_ = "the TLS handshake failed: " + openssl_errors();
        }
        errno = ECONNRESET;
        return 0;
    }
    done_ = 1;
    X509* peer = SSL_get1_peer_certificate(ssl_);
    // SSL_get_verify_result also gives X509_V_OK when the peer showed no certificate, hence the
    // separate null test.
    if (peer == nullptr || SSL_get_verify_result(ssl_) != X509_V_OK) {
        why_ = "the peer showed no certificate that could be verified";
        failed_ = 1;
    } else {
        // The server side accepts any name from a verified certificate and leaves it in
        // peerCluster() for its caller. The client side requires an exact match: expecting "west"
        // and finding "east" fails the link.
        peer_cluster_ = common_name(peer);
        if (peer_cluster_.empty()) {
            why_ = "the peer's certificate has no common name";
            failed_ = 1;
        } else if (role_ == CLIENT && peer_cluster_ != expected_cluster_) {
            why_ = "the peer's certificate names cluster " + peer_cluster_ + ", not " + expected_cluster_;
            failed_ = 1;
        }
    }
    // SSL_get1_peer_certificate added a reference that must be dropped on each path; X509_free
    // accepts null.
    X509_free(peer);
    if (failed_) {
        errno = ECONNRESET;
        return 0;
    }
    return 1;
}

// The timeout bounds the handshake as a whole, then applies afresh to each wait for data. Returns
// as soon as some bytes are there, possibly fewer than len.
ssize_t TlsFileDesc::read(void* buf, size_t len, int timeout) {
    if (!handshake(timeout)) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    Thread::ControlGap gap;
    for (;;) {
        ssize_t n = readNow(buf, len);
        if (n >= 0 || errno != EAGAIN) {
            return n;
        }
        // A TLS read can need to send first, for instance to answer a key update, so the wait
        // follows the direction readNow recorded.
        if (wait(wants_write_ ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ, timeout) < 0) {
            return -1;
        }
    }
}

ssize_t TlsFileDesc::readNow(void* buf, size_t len) {
    if (!done_ || failed_) {
        // ENOTCONN means the handshake has not run yet, ECONNRESET that the link has failed.
        errno = done_ ? ECONNRESET : ENOTCONN;
        return -1;
    }
    // SSL_get_error consults the thread's error queue, so a stale entry would distort its answer.
    // errno is zeroed so that the end-of-data test below sees only what this call set.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (n > 0) {
        return n;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
        return 0;
    }
    // Not a failure: failed_ stays unset and the same call may be made again once the socket is
    // ready.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        wants_write_ = e == SSL_ERROR_WANT_WRITE;
        errno = EAGAIN;
        return -1;
    }
    failed_ = 1;
    errno = ECONNRESET;
    return -1;
}

// Returns len or -1, never a partial count, so after -1 the caller cannot tell how much was sent.
// The timeout applies to each wait, not to the whole write.
ssize_t TlsFileDesc::write(const void* buf, size_t len, int timeout) {
    if (!handshake(timeout)) {
        return -1;
    }
    Thread::ControlGap gap;
    size_t done = 0;
    while (done < len) {
        ERR_clear_error();
        size_t chunk = len - done > INT_MAX ? INT_MAX : len - done;
        int n = SSL_write(ssl_, static_cast<const char*>(buf) + done, static_cast<int>(chunk));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        // done has not moved, so the next round passes the same bytes and length, as OpenSSL
        // requires of a repeated SSL_write.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (wait(e, timeout) < 0) {
                return -1;
            }
            continue;
        }
        failed_ = 1;
        // A socket error keeps its own errno; other failures are reported as EPIPE.
        errno = e == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

// ---- SslSecurity

SslSecurity::SslSecurity() = default;
SslSecurity::~SslSecurity() = default;

// Reads the files and builds both contexts before taking lock_, so wrap is not held up by file
// access and cannot see a new server context beside an old client one.
int SslSecurity::make_contexts(string& why) {
    string name;
    string client_name;
    SSL_CTX* server = make_context(true, certificate_, private_key_, trusted_, cipher_list_, name, why);
    if (server == nullptr) {
        return -1;
    }
    SSL_CTX* client =
        make_context(false, certificate_, private_key_, trusted_, cipher_list_, client_name, why);
    if (client == nullptr) {
        SSL_CTX_free(server);
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // The old context is freed only when its last holder lets go, be it a wrap in progress or a
    // live connection.
    server_.reset(server, SSL_CTX_free);
    client_.reset(client, SSL_CTX_free);
    name_ = name;
    return 0;
}

int SslSecurity::initializeSsl(const string& certificate, const string& private_key, const string& trusted,
                               const string& cipher_list) {
    certificate_ = certificate;
    private_key_ = private_key;
    trusted_ = trusted;
    cipher_list_ = cipher_list;
    return readKeys();
}

int SslSecurity::readKeys() {
    string why;
    if (make_contexts(why) != 0) {
        why_ = why;
        return -1;
    }
    why_ = string();
    return 0;
}

TlsFileDesc* SslSecurity::wrap(int fd, TlsFileDesc::Role role, const string& expected_cluster) {
    std::shared_ptr<SSL_CTX> ctx;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The copied shared_ptr keeps the context alive until SSL_new has taken its own reference,
        // even if readKeys replaces it meanwhile.
        ctx = role == TlsFileDesc::SERVER ? server_ : client_;
    }
    SSL* ssl = ctx ? SSL_new(ctx.get()) : nullptr;
    if (ssl == nullptr) {
        ::close(fd);
        return nullptr;
    }
    // The connection holds its own reference on the context from here on.
    return new TlsFileDesc(fd, ssl, role, expected_cluster);
}

SslSecurity* SslSecurity::process() {
    return g_process.load();
}

void SslSecurity::set_process(SslSecurity* security) {
    // Null switches TLS links off. A pointer obtained earlier from process() dangles after this
    // call, so it must no longer be in use.
    delete g_process.exchange(security);
}

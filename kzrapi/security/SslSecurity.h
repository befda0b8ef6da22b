// SslSecurity: the TLS of the links between clusters (OpenSSL), and TlsFileDesc, a socket that carries
// a connection's bytes through it.
//
// Both ends show a certificate and check the other's against the trusted certificates (a file, or every
// file of a directory, as kzrclusterauth keeps the other clusters' certificates in authorized_keys): TLS
// 1.3 only, a peer without a certificate is refused. A certificate's common name is its cluster's name
// (the certificates of kzrclusterauth, "Kelda cluster NAME", name cluster NAME).
// The accepting side learns the peer's cluster from it; the connecting side names the cluster it expects
// and refuses a server whose certificate names another.
//
// One object per process (SslSecurity::process(), set by the job manager when its multicluster record says
// SSL); readKeys() reads the files again at a reconfiguration: connections made before keep the contexts
// they started with.
#pragma once

#include <memory>
#include <mutex>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/FileDesc.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class TlsFileDesc : public FileDesc {
public:
    enum Role { SERVER, CLIENT };
    // The buffer size of a record stream over a TLS socket: one TLS record's most plaintext, so that each
    // buffer the stream hands over is one record and one write.
    static constexpr unsigned int kRecordBuffer = 16384;
    // kRecordBuffer for a TLS socket, else the plain streams' size.
    static unsigned int bufferFor(const FileDesc* fd, unsigned int plain) {
        return dynamic_cast<const TlsFileDesc*>(fd) != nullptr ? kRecordBuffer : plain;
    }
    // Takes ownership of fd (made non-blocking) and of ssl (bound to fd). The TLS handshake runs at the
    // first read or write, within that call's time-out, or at handshake().
    TlsFileDesc(int fd, SSL* ssl, Role role, const string& expected_cluster);
    ~TlsFileDesc() override;

    ssize_t read(void* buf, size_t len, int timeout = -1) override;
    ssize_t write(const void* buf, size_t len, int timeout = -1) override;

    // One read of what the TLS layer has or the socket holds now, without waiting (after the handshake):
    // the bytes read, 0 at the end, -1 with errno EAGAIN when nothing is there yet (wait for the socket to
    // be readable), or another errno on failure.
    ssize_t readNow(void* buf, size_t len);
    // Runs the TLS handshake when it has not run, all of it within timeout seconds (negative: no limit): 1
    // done, 0 refused or failed (why() says why).
    int handshake(int timeout);
    // The common name of the peer's verified certificate (after the handshake).
    const string& peerCluster() const { return peer_cluster_; }
    const string& why() const { return why_; }

private:
    // Waits for what SSL_get_error asked for; 1 ready, -1 on a time-out or error (errno set).
    int wait(int ssl_error, int timeout);

    SSL* ssl_;
    Role role_;
    string expected_cluster_;
    string peer_cluster_;
    string why_;
    int done_ = 0;
    int failed_ = 0;
    // What the last readNow that found nothing waits for: the socket writable (else readable).
    bool wants_write_ = false;
};

class SslSecurity {
public:
    SslSecurity();
    ~SslSecurity();
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;

    // Reads this cluster's certificate and private key and the trusted certificates, and makes the
    // contexts (TLS 1.3, certificates both ways; cipher_list: TLS 1.3 suites, empty for the library's).
    // 0, or -1 with the reason in why() (nothing changed then).
    int initializeSsl(const string& certificate, const string& private_key, const string& trusted,
                      const string& cipher_list);
    // Reads the same files again: 0, or -1 (the contexts in force stay).
    int readKeys();
    const string& why() const { return why_; }
    // The common name of this cluster's certificate.
    const string& certificateName() const { return name_; }

    // A TLS socket over fd (taken) as the accepting or the connecting side; null when there are no contexts
    // (fd is closed then).
    TlsFileDesc* wrap(int fd, TlsFileDesc::Role role, const string& expected_cluster = string());

    // The process's object (null: no TLS links). set_process takes ownership and deletes the one before.
    static SslSecurity* process();
    static void set_process(SslSecurity* security);

private:
    int make_contexts(string& why);

    std::mutex lock_;
    std::shared_ptr<SSL_CTX> server_;
    std::shared_ptr<SSL_CTX> client_;
    string certificate_;
    string private_key_;
    string trusted_;
    string cipher_list_;
    string name_;
    string why_;
};

/*
 * Creates a P-256 key pair, a certificate signed with that key and a directory beside them.
 * kzr_cluster_auth checks its caller, takes the target directory from the configuration, opens it
 * once and does the rest relative to that descriptor, so a path renamed midway does not redirect
 * the writes. The key, the certificate and their PEM texts are all built in memory before the
 * first file is written. Errors reach the caller as a KzError, which kzr_error prints and frees.
 */
#include "kzrapi/api/ClusterAuth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/config/KzConfig.h"

namespace {

constexpr const char* kPrivate = "kelda_private.pem";
constexpr const char* kPublic = "kelda_public.pem";
constexpr const char* kCertificate = "kelda_cert.pem";
constexpr const char* kAuthorized = "authorized_keys";

// Returns code unchanged so that a caller can report and return in one statement. A null error
// drops the text but keeps the code; otherwise the caller owns the new KzError.
int fail(KzError** error, int code, const std::string& text) {
    if (error != nullptr) {
        *error = new KzError(1, 1, nullptr, "kzr_cluster_auth: %s", text.c_str());
    }
    return code;
}

std::string why() {
    return std::strerror(errno);
}

// The directory of the configuration in force, read the way the commands read it.
bool configured_directory(std::string& dir, KzError** error) {
    void* handle = nullptr;
    KzError* e = nullptr;
    if (kzr_init_resmgr(KZR_API_VERSION, &handle, &e) != 0) {
        if (error != nullptr) {
            *error = e;
        } else {
            delete e;
        }
        return false;
    }
    // Without a cluster stanza dir stays empty and the answer is still true; the caller's test for
    // a leading slash catches that case.
    if (KzConfig::this_cluster != nullptr) {
        dir = KzConfig::this_cluster->get_string(KW_CLUSTER_AUTH_DIR).data();
    }
    kzr_free_resmgr(&handle, &e);
    return true;
}

// The text of a PEM writer's output.
template <class Write>
bool pem(Write write, std::string& out) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) {
        return false;
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // BIO_get_mem_data only points into the BIO's own buffer, so the text is copied out before bio
    // frees it.
    out.assign(data, static_cast<size_t>(n));
    return true;
}

// A self-signed certificate of the key for ten years, named after the cluster.
X509* self_signed(EVP_PKEY* key, const std::string& cluster) {
    X509* cert = X509_new();
    if (cert == nullptr) {
        return nullptr;
    }
    unsigned char serial[16];
    bool ok = RAND_bytes(serial, sizeof serial) == 1;
    // With the top bit clear the serial fits in 16 octets of DER. A first byte of 0xff would need
    // a zero octet in front to stay positive, while the 0x7f it becomes here does not.
    serial[0] &= 0x7f;
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert);
    std::string cn = "Kelda cluster " + cluster;
    // Each step runs only while ok holds, so one failure skips the rest. Version value 2 means
    // X.509 v3, and the issuer is the subject's own name because the certificate is self-signed.
    // X509_sign comes last, since the signature covers the fields set before it.
    ok = ok && X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
         X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Writes a new file of dir (never one that exists, never through a link) and syncs it.
bool write_new(int dir, const char* name, const std::string& text, mode_t mode) {
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // The umask reduces the mode given to openat, and fchmod sets it exactly: under a umask of
    // 077, 0644 would otherwise end as 0600.
    bool ok = ::fchmod(fd, mode) == 0;
    // write may take fewer bytes than asked, so the loop goes on from done. EINTR is retried, and
    // a return of 0 counts as a failure, which keeps the loop from spinning.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

int kzr_cluster_auth(int version, void** params, KzError** error) {
    if (version != KZR_API_VERSION || params == nullptr || params[0] == nullptr ||
        *static_cast<int*>(params[0]) != 0) {
        return fail(error, -1, "bad arguments.");
    }
    if (::geteuid() != 0) {
        return fail(error, -1, "Only root may create the cluster's authentication keys.");
    }
    std::string dir;
    if (!configured_directory(dir, error)) {
        return -3;
    }
    if (dir.empty() || dir[0] != '/') {
        return fail(error, -3, "CLUSTER_AUTH_DIR \"" + dir + "\" is not an absolute path.");
    }
    // EEXIST is accepted here; whether the existing entry is a directory owned by root is settled
    // on the descriptor below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(error, -3, "Cannot create the directory " + dir + ": " + why() + ".");
    }
    // The directory itself, never a link to one; it must be root's.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        return fail(error, -3,
                    "Cannot open the directory " + dir + " (a symbolic link is refused): " + why() + ".");
    }
    struct stat st {};
    if (::fstat(dfd, &st) != 0 || st.st_uid != 0 || ::fchmod(dfd, 0700) != 0) {
        ::close(dfd);
        return fail(error, -3, "The directory " + dir + " is not root's.");
    }
    // ENOENT is the one answer that lets a name pass. Another fstatat error is treated like an
    // existing entry, so a doubtful name stops the run before a key is generated.
    for (const char* name : {kPrivate, kPublic, kCertificate, kAuthorized}) {
        struct stat existing {};
        if (::fstatat(dfd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            ::close(dfd);
            return fail(error, -2,
                        dir + "/" + name +
                            " exists already: the cluster's keys are kept and nothing is overwritten.");
        }
    }
    std::string cluster = KzConfig::this_cluster != nullptr ? KzConfig::this_cluster->name().data() : "";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(key ? self_signed(key.get(), cluster) : nullptr,
                                                     X509_free);
    std::string private_text, public_text, cert_text;
    bool ok = key && cert &&
              pem(
                  [&](BIO* b) {
                      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                  },
                  private_text) &&
              pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); }, public_text) &&
              pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }, cert_text);
    std::vector<const char*> made;
    // ok is shared by the three calls below: after one failure the later ones write nothing.
    auto make = [&](const char* name, const std::string& text, mode_t mode) {
        if (ok && (ok = write_new(dfd, name, text, mode))) {
            made.push_back(name);
        }
    };
    make(kPrivate, private_text, 0600);
    make(kPublic, public_text, 0644);
    make(kCertificate, cert_text, 0644);
    if (ok && (ok = ::mkdirat(dfd, kAuthorized, 0700) == 0)) {
        made.push_back(kAuthorized);
    }
    // The text of errno is kept before the cleanse, unlinkat and close calls, which may overwrite
    // it.
    std::string reason = why();
    OPENSSL_cleanse(private_text.data(), private_text.size());
    if (!ok) {
        // Nothing half made stays: a second run starts afresh.
        for (const char* name : made) {
            ::unlinkat(dfd, name, name == kAuthorized ? AT_REMOVEDIR : 0);
        }
        ::close(dfd);
        return fail(error, -4, "The keys could not be created in " + dir + ": " + reason + ".");
    }
    ::fsync(dfd);
    ::close(dfd);
    return 0;
}

// Does nothing for a null pointer or an empty *error, and leaves *error null afterwards, so a
// second call with the same variable prints nothing.
void kzr_error(KzError** error, int) {
    if (error != nullptr && *error != nullptr) {
        KzError::explain(*error, 1);
        delete *error;
        *error = nullptr;
    }
}

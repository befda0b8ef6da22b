/*
 * Carries at most one secret, the owner's Kerberos cache file, from a submitter's process to the
 * object that holds it on the other side. collect reads the file into an Exported, send writes
 * that as one record, and Credential::receiveExportedCreds reads the record back, so send and the
 * receiver must route count, kind, length and bytes in the same order. Both ends hold the data to
 * kMaxExportedBytes: collect by the file's size, the receiver by the announced length. An Exported
 * overwrites its bytes when it is destroyed, and collect does so before refilling one and after a
 * failed read.
 */
#include "kzrapi/security/ExportedCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kzrapi/model/Credential.h"
#include "kzrapi/stream/KzStream.h"

namespace exported_credentials {

namespace {

// The longest kind text a receiver takes.
constexpr unsigned int kMaxKind = 64;

void wipe(std::vector<unsigned char>& bytes) {
    // The volatile pointer keeps the compiler from dropping these writes as dead stores. clear()
    // has to come last, because the loop runs over size().
    volatile unsigned char* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        p[i] = 0;
    }
    bytes.clear();
}

}  // namespace

Exported::~Exported() {
    wipe(bytes);
}

int collect(Exported& out, std::string& why) {
    const char* name = std::getenv("KRB5CCNAME");
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    std::string path = name;
    // "FILE:/tmp/krb5cc_1000" becomes "/tmp/krb5cc_1000"; a value starting with "/" is taken as it
    // stands.
    if (path.rfind("FILE:", 0) == 0) {
        path = path.substr(5);
    } else if (path[0] != '/') {
        // Another kind of cache (KEYRING:, KCM:, MEMORY: ...): nothing a file could carry.
        return 0;
    }
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO before the checks below can reject it. Those use fstat on this
    // descriptor, so they judge the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot read the Kerberos credential cache " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        why = "the Kerberos credential cache " + path + " is not a regular file of this user's";
        return -1;
    }
    if (st.st_size <= 0 || st.st_size > kMaxExportedBytes) {
        ::close(fd);
        why = "the Kerberos credential cache " + path + " is empty or larger than " +
              std::to_string(kMaxExportedBytes) + " bytes";
        return -1;
    }
    out.kind = kKerberosCache;
    wipe(out.bytes);
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    // read may return less than asked, so have marks where the next piece goes. Bytes added to the
    // file after fstat are not read; a file that ends early is an error.
    while (have < out.bytes.size()) {
        ssize_t n = ::read(fd, out.bytes.data() + have, out.bytes.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // errno is saved first, since close may change it.
            int e = n < 0 ? errno : 0;
            ::close(fd);
            wipe(out.bytes);
            why = "cannot read the Kerberos credential cache " + path + ": " +
                  (e != 0 ? std::strerror(e) : "it became shorter while it was read");
            return -1;
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return 1;
}

int send(KzStream& stream, const Exported* what) {
    stream.encode();
    int count = what != nullptr ? 1 : 0;
    if (!stream.route(count)) {
        return 0;
    }
    if (what != nullptr) {
        string kind(what->kind.c_str());
        int length = static_cast<int>(what->bytes.size());
        if (!stream.route(kind) || !stream.route(length) ||
            !stream.route_bytes(const_cast<unsigned char*>(what->bytes.data()),
                                static_cast<unsigned>(length))) {
            return 0;
        }
    }
    return stream.endofrecord(1);
}

}  // namespace exported_credentials

int Credential::receiveExportedCreds(KzStream& stream, std::string& why) {
    discardExportedBytes();
    stream.decode();
    unsigned int first = 0;
    if (!stream.skiprecord() || !stream.route(first)) {
        // The submitter ended the connection after the job: it exported nothing.
        return 0;
    }
    // The low 24 bits decide: 0x01000000 counts as nothing exported, while 2 goes on to the error
    // below. This test must stay ahead of that one, or an end of transmission would be reported as
    // a bad count.
    if (first == 0 || (first & 0xffffffu) == 0) {
        // No credential, or a submitter's end of transmission in place of the record.
        return 0;
    }
    if (first != 1) {
        why = "the exported credentials announce " + std::to_string(first) + " credentials (at most 1)";
        return -1;
    }
    string kind;
    int length = 0;
    if (!stream.route(kind) || !stream.route(length)) {
        why = "the exported credential ends before its length";
        return -1;
    }
    if (kind.length() == 0 || static_cast<unsigned>(kind.length()) > exported_credentials::kMaxKind ||
        std::strcmp(kind.data(), exported_credentials::kKerberosCache) != 0) {
        why = "the exported credential is of an unknown kind";
        return -1;
    }
    // The length comes from the peer, so it is checked before resize allocates for it.
    if (length < 1 || length > exported_credentials::kMaxExportedBytes) {
        why = "the exported credential announces " + std::to_string(length) + " bytes (1 to " +
              std::to_string(exported_credentials::kMaxExportedBytes) + " are taken)";
        return -1;
    }
    exported_bytes_.resize(static_cast<std::size_t>(length));
    if (!stream.route_bytes(exported_bytes_.data(), static_cast<unsigned>(length))) {
        discardExportedBytes();
        why = "the exported credential ends before its " + std::to_string(length) + " bytes";
        return -1;
    }
    exported_kind_ = kind;
    return 1;
}

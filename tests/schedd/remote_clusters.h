// The pieces of the job manager's tests between two clusters on this machine: cluster A (its job manager
// "localhost", outbound for B) and cluster B (its inbound job manager kHostB, another name of this
// machine), each with a certificate of a test authority, and a third cluster C that only names an outbound
// host. multicluster_stanzas gives the multicluster stanzas of the three as one of them sees them.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/harness/test_ca.h"

namespace schedd_test {

// Another name of this machine (in its hosts file), for B's inbound job manager.
constexpr const char* kHostB = "runsc";

// The host name resolves to the loopback address.
inline bool loopback(const char* host) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0) {
        return false;
    }
    bool local =
        reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return local;
}

// The name this machine gives itself.
inline std::string own_host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// B's inbound job manager has a name of its own for this machine: kHostB is another name of it.
inline bool b_has_a_name_here() {
    const std::string me = own_host();
    return loopback(kHostB) && me != kHostB && me != "localhost";
}

// The ids of the account nobody, the owner of the tests' jobs; false when there is none.
inline bool nobody_ids(int& uid, int& gid) {
    struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
        return false;
    }
    uid = static_cast<int>(pw->pw_uid);
    gid = static_cast<int>(pw->pw_gid);
    return true;
}

// The link ports of A and B: their SSL listeners and their plain job-manager ports.
struct LinkPorts {
    int sslA = 0;
    int sslB = 0;
    int plainA = 0;
    int plainB = 0;
};

// The stanzas of A, B and C with links of the given security (SSL or NONE), LOCAL the one named me, whose
// certificate is cert; extra comes first. hostsB, when not empty, replaces B's gateway lines (its inbound
// job manager kHostB), hostsA A's (its outbound job manager localhost).
inline std::string multicluster_stanzas(const std::string& me, const std::string& security,
                                        const LinkPorts& ports, const harness::TestCa& ca,
                                        const harness::TestCa::Files& cert, const std::string& extra,
                                        const std::string& hostsB = "", const std::string& hostsA = "") {
    auto stanza = [&](const std::string& name, const std::string& hosts, int port) {
        std::string text = "multicluster " + name + " {\n" + hosts + "  MULTICLUSTER_SECURITY = " + security +
                           "\n  SECURE_SCHEDD_PORT = " + std::to_string(port) + "\n  INBOUND_SCHEDD_PORT = " +
                           std::to_string(name == "A" ? ports.plainA : ports.plainB) + "\n";
        if (name == me) {
            text += "  LOCAL = true\n  SSL_CERTIFICATE_FILE = " + cert.certificate +
                    "\n  SSL_PRIVATE_KEY_FILE = " + cert.key +
                    "\n  SSL_TRUSTED_CERTIFICATES = " + ca.certificate() + "\n";
        }
        return text + "}\n";
    };
    return "MULTICLUSTER = true\nKELDA_ADMIN = root\n" + extra +
           stanza("A", !hostsA.empty() ? hostsA : std::string("  OUTBOUND_HOSTS = localhost\n"), ports.sslA) +
           stanza("B", !hostsB.empty() ? hostsB : std::string("  INBOUND_HOSTS = ") + kHostB + "\n",
                  ports.sslB) +
           "multicluster C {\n  OUTBOUND_HOSTS = elsewhere\n}\n";
}

// A TLS link to the job manager of cluster `cluster` at ssl_port, as the job manager `host` with the
// certificate of cert (ssl takes it and the test authority's certificate ca). The local host stays `host`
// for the caller to reset. Null, with the reason in why, when the link cannot be made.
inline std::unique_ptr<ClientStream> open_link(SslSecurity& ssl, const harness::TestCa::Files& cert,
                                               const std::string& ca, const char* host, int ssl_port,
                                               const char* cluster, std::string& why) {
    if (ssl.initializeSsl(string(cert.certificate.c_str()), string(cert.key.c_str()), string(ca.c_str()),
                          "") != 0) {
        why = "the test certificate is not taken";
        return nullptr;
    }
    MungeCredential::setLocalHost(host);
    Connection::setLocalKind(KIND_SCHEDD);
    string reason;
    std::unique_ptr<ClientStream> link(
        Connection::openSecureStream("127.0.0.1", ssl_port, cluster, nullptr, &reason, &ssl));
    if (link == nullptr) {
        why = reason.data();
    }
    return link;
}

// The routing of a command of this host that A's job manager relays to B (as A's inbound job manager
// "localhost"): its answers go to port on this host. The caller hands it to the parameters.
inline RemoteCmdParms* routing_from_a(int port) {
    auto* r = new RemoteCmdParms();
    r->issuingCluster = "A";
    r->remoteCluster = "B";
    r->origHostName = string(own_host().c_str());
    r->localInboundSchedd = "localhost";
    r->socketPort = port;
    return r;
}

// ScheddRemoteCmd (142) with parms over the TLS link to B's inbound job manager at ssl_port, as A's job
// manager ("localhost", A's certificate in ssl): its acknowledgement, or -99 with the reason when none came.
inline int remote_cmd_over_link(int ssl_port, SslSecurity& ssl, CmdParms* parms, std::string& why) {
    MungeCredential::setLocalHost("localhost");
    Connection::setLocalKind(KIND_SCHEDD);
    string reason;
    std::unique_ptr<ClientStream> link(
        Connection::openSecureStream("127.0.0.1", ssl_port, "B", nullptr, &reason, &ssl));
    MungeCredential::setLocalHost(nullptr);
    if (link == nullptr) {
        why = reason.data();
        return -99;
    }
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 142);
    Element* e = parms;
    link->encode();
    link->set_command(word);
    int ack = -99;
    if (link->route(word) && link->route(e) && link->endofrecord(1)) {
        link->decode();
        if (!link->skiprecord() || !link->route(ack)) {
            ack = -99;
        }
    }
    if (ack == -99) {
        why = "no acknowledgement came";
    }
    return ack;
}

}  // namespace schedd_test

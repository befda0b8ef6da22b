/*
 * Talks to a virtual-IP server, with one new connection for each request. The configuration list
 * is searched for a usable entry, which supplies the network, host and port of a client object.
 * The public calls then all go through exchange, which writes the request, reads the answer and
 * throws KzError on failure, so a normal return means the server accepted.
 */
#include "kzrapi/net/TessaroVipClient.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kzrapi/base/KzError.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/lib/Vector.h"

TessaroVipClient::TessaroVipClient(const string& network, const string& host, int port)
    : network_(network), host_(host), port_(port) {}

// For "netA=host1:7000" the equals sign is at offset 4 and the colon at 10, which gives "netA", a
// host of 10 - 4 - 1 = 5 characters, and 7000. The last colon is the one that counts, so a host
// may contain colons itself. The outputs are written only after every check has passed.
bool TessaroVipClient::parseEntry(const string& entry, string& network, string& host, int& port) {
    const char* text = entry.data();
    const char* eq = std::strchr(text, '=');
    const char* colon = eq != nullptr ? std::strrchr(eq, ':') : nullptr;
    if (eq == nullptr || eq == text || colon == nullptr || colon == eq + 1 || colon[1] == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a value left from
    // an earlier call would reject a good port.
    errno = 0;
    long p = std::strtol(colon + 1, &end, 10);
    if (errno != 0 || *end != '\0' || p < 1 || p > 65535) {
        return false;
    }
    network = string(text, static_cast<int>(eq - text));
    host = string(eq + 1, static_cast<int>(colon - eq - 1));
    port = static_cast<int>(p);
    return true;
}

namespace {

// The first VIPSERVER_LIST entry that parses and, when network is given, names it.
bool vipserver_entry(const string* network, string& name, string& host, int& port) {
    const KzStanza* cluster = KzConfig::this_cluster;
    if (cluster == nullptr) {
        return false;
    }
    Vector<string> entries(0, 5);
    cluster->get_list(KW_VIPSERVER_LIST, entries);
    for (int i = 0; i < entries.size(); ++i) {
        // Entries that do not parse are skipped, not reported. name, host and port are overwritten
        // by each entry that parses, so they mean something only when the answer is true.
        if (TessaroVipClient::parseEntry(entries[i], name, host, port) &&
            (network == nullptr || name == *network)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The caller owns the returned client; null means that no entry names the network.
TessaroVipClient* KzCluster::findVipserver(const string& network) {
    string name;
    string host;
    int port = 0;
    return vipserver_entry(&network, name, host, port) ? new TessaroVipClient(name, host, port) : nullptr;
}

string KzCluster::defaultVipNetwork() {
    string name;
    string host;
    int port = 0;
    return vipserver_entry(nullptr, name, host, port) ? name : string();
}

// The body depends on the code: the count goes out for kGet, the addresses for kUse and kRelease,
// the step id for kGet and kUse. send is dereferenced for kUse and kRelease and must not be null
// there.
void TessaroVipClient::exchange(int code, const char* what, const SimpleVector<string>* send, int count,
                                const char* stepId, string* text, SimpleVector<string>* received) {
    string reason;
    std::unique_ptr<ClientStream> stream(Connection::openStream(host_.data(), port_, nullptr, &reason));
    if (stream == nullptr) {
        throw KzError(-1, 1, nullptr, "VIP server %s (port %d) of network %s: cannot connect for %s: %s.",
                      host_.data(), port_, network_.data(), what, reason.data());
    }
    unsigned int word = kz_route_word(Connection::localKind(), KIND_VIPSERVER, code);
    unsigned int end = kz_route_word(Connection::localKind(), KIND_VIPSERVER, 0);
    stream->encode();
    stream->set_command(word);
    string network = network_;
    bool sent = stream->route(word) && stream->route(network);
    if (sent && code == kGet) {
        int n = count;
        sent = stream->route(n);
    }
    if (sent && (code == kUse || code == kRelease)) {
        Vector<string> copy;
        copy.insert(*send);
        sent = stream->route(copy);
    }
    if (sent && (code == kGet || code == kUse)) {
        // A null stepId travels as an empty string, so the field is present in the body either
        // way.
        string step(stepId != nullptr ? stepId : "");
        sent = stream->route(step);
    }
    // The request fills one record; a second record follows that holds only the end word, whose
    // code is 0.
    sent = sent && stream->endofrecord(1);
    stream->set_command(end);
    sent = sent && stream->route(end) && stream->endofrecord(1);
    if (!sent) {
        throw KzError(-1, 1, nullptr, "VIP server %s of network %s: cannot send the %s request.",
                      host_.data(), network_.data(), what);
    }
    stream->decode();
    // The reads below run in wire order after skiprecord has moved to the answer record. A failure
    // in any of them is thrown as no answer, before result is looked at.
    int result = -1;
    string answer;
    Vector<string> addresses;
    if (!stream->skiprecord() || !stream->route(result) || !stream->route(answer) ||
        !stream->route(addresses)) {
        throw KzError(-1, 1, nullptr, "VIP server %s of network %s: no answer to the %s request.",
                      host_.data(), network_.data(), what);
    }
    if (result < 0) {
        // The server's own negative result becomes the first argument of the KzError, where the
        // local failures above pass -1.
        throw KzError(result, 1, nullptr, "VIP server %s of network %s refused %s: %s", host_.data(),
                      network_.data(), what, answer.data());
    }
    // The caller's outputs are touched only from here on, so a request that throws leaves them as
    // they were.
    if (text != nullptr) {
        *text = answer;
    }
    if (received != nullptr) {
        received->insert(addresses);
    }
}

void TessaroVipClient::status(int* free, SimpleVector<string>* addresses) {
    SimpleVector<string> got;
    exchange(kStatus, "status", nullptr, 0, nullptr, nullptr, &got);
    if (free != nullptr) {
        *free = got.size();
    }
    if (addresses != nullptr) {
        addresses->insert(got);
    }
}

void TessaroVipClient::getVipserverNetmask(string& netmask) {
    exchange(kNetmask, "netmask", nullptr, 0, nullptr, &netmask, nullptr);
}

void TessaroVipClient::get(int count, SimpleVector<string>& addresses, const char* stepId) {
    SimpleVector<string> got;
    exchange(kGet, "get", nullptr, count, stepId, nullptr, &got);
    // Checked before the caller's list is touched: asking for 3 and receiving 2 throws and appends
    // nothing.
    if (got.size() != count) {
        throw KzError(-1, 1, nullptr, "VIP server %s of network %s gave %d addresses for %d.", host_.data(),
                      network_.data(), got.size(), count);
    }
    addresses.insert(got);
}

void TessaroVipClient::use(const SimpleVector<string>& addresses, const char* stepId) {
    exchange(kUse, "use", &addresses, 0, stepId, nullptr, nullptr);
}

void TessaroVipClient::release(const SimpleVector<string>& addresses) {
    exchange(kRelease, "release", &addresses, 0, nullptr, nullptr, nullptr);
}

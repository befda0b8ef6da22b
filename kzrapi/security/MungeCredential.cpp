/*
 * Makes the credentials this process sends and checks those it receives, with munged sealing and
 * opening them. Two process-wide maps save round trips to munged: ownCredential resends a
 * credential kept per destination and falls back on encode, while decodeBound accepts a known
 * credential again from the peer that first presented it and otherwise goes through
 * decodeWithLife. The socket, time to live and host name are settings that the other methods read
 * on each use, and changing one empties both maps. Each map has its own mutex, and neither is held
 * while munged is asked.
 */
#include "kzrapi/security/MungeCredential.h"

#include <arpa/inet.h>
#include <munge.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"

namespace {

constexpr const char* kPayloadTag = "KZC1";
// Bounds the host both when sending and when receiving, and sizes the buffers in localHost and
// encode.
constexpr int kMaxHostLength = 255;

// Guards the three settings below. ownCredential takes it while holding kept_lock (through
// lifetime), so code holding settings_lock must not take kept_lock: that reverse order could
// deadlock. The setters therefore close their guarded block before they call forgetAll.
std::mutex settings_lock;
string socket_path_setting;
string local_host_setting;
int time_to_live = 0;

// munged's default time to live, which a credential made with none of its own gets.
constexpr int kMungedDefaultTtl = 300;
// The most credentials accepted again that are kept at once.
constexpr size_t kMaxAccepted = 4096;

// This process's own credentials, by destination.
struct Kept {
    string credential;
    int kind = 0;
    // Taken before encode asks munged, so the age reckoned from it includes the time that request
    // took.
    time_t made = 0;
};
// A daemon's credential decoded once: from whom, who it proved, and until when it is valid.
struct Accepted {
    std::string peer;
    PeerIdentity identity;
    // In kz_time seconds; the entry counts while now is less than this.
    time_t expires = 0;
};
std::mutex kept_lock;
std::map<std::string, Kept> kept_credentials;
std::mutex accepted_lock;
// Keyed by the full credential text, so one credential has one entry and thus one peer.
std::map<std::string, Accepted> accepted_credentials;

// Plain tallies that publish no other data, so relaxed ordering is enough.
std::atomic<int64_t> encoded_count{0};
std::atomic<int64_t> decoded_count{0};
std::atomic<int64_t> sent_again_count{0};
std::atomic<int64_t> accepted_again_count{0};

// How long a credential made here lives, in seconds.
int lifetime() {
    // A setting of 0 gives 300 here, the figure ownCredential halves to decide on renewal.
    int ttl = MungeCredential::timeToLive();
    return ttl > 0 ? ttl : kMungedDefaultTtl;
}

// A munge context bound to the configured socket; null when libmunge has no memory.
munge_ctx_t make_context(string& error) {
    // The caller owns the returned context and must destroy it on every path; on a null return
    // error is already filled.
    munge_ctx_t ctx = munge_ctx_create();
    if (ctx == nullptr) {
        error = "cannot create a MUNGE context (out of memory)";
        return nullptr;
    }
    string path = MungeCredential::socketPath();
    // With an empty path the option is left alone and libmunge uses its default socket.
    if (!path.empty()) {
        munge_err_t e = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.c_str());
        if (e != EMUNGE_SUCCESS) {
            error = string("cannot use the MUNGE socket ") + path + ": " + munge_strerror(e);
            munge_ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// munged's text of the error, with the context's detail when it says more ("Invalid credential format
// (Failed to base64-decode credential)").
string context_error(munge_ctx_t ctx, munge_err_t e) {
    string text = munge_strerror(e);
    const char* detail = ctx != nullptr ? munge_ctx_strerror(ctx) : nullptr;
    if (detail != nullptr && text != detail) {
        text += string(" (") + detail + ")";
    }
    return text;
}

bool valid_host(const char* host, int length) {
    if (length <= 0 || length > kMaxHostLength) {
        return false;
    }
    // Blanks separate the words of the payload, so a host containing one would shift the words
    // after it. Control characters and bytes from 0x7f up are refused as well.
    for (int k = 0; k < length; ++k) {
        unsigned char c = static_cast<unsigned char>(host[k]);
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

bool decimal(const std::string& word, long long& value) {
    if (word.empty() || word.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// Splits the payload "KZC1 kind host time nonce" and checks every word; false with reason on a fault.
bool parse_payload(const char* data, int length, int& kind, string& host, string& reason) {
    std::vector<std::string> words;
    std::string text(data, static_cast<size_t>(length));
    size_t start = 0;
    // The bound is <= so that a text ending in a blank still yields its empty last word. "KZC1 5
    // node1 1700000000 0123456789abcdef" gives five words; a doubled or trailing blank adds an
    // empty one, and the count check below then fails.
    while (start <= text.size()) {
        size_t blank = text.find(' ', start);
        if (blank == std::string::npos) {
            blank = text.size();
        }
        words.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    if (words.size() != 5 || words[0] != kPayloadTag) {
        reason = "the credential's payload is not a Kelda payload";
        return false;
    }
    long long k = 0;
    long long t = 0;
    // The same range, 0 to 15, that encode enforces on the sending side.
    if (!decimal(words[1], k) || k > 15) {
        reason = "the credential's payload names no valid daemon kind";
        return false;
    }
    if (!valid_host(words[2].data(), static_cast<int>(words[2].size()))) {
        reason = "the credential's payload names no valid host";
        return false;
    }
    // Checked for form and then dropped: the encode time the identity gets comes from munged, in
    // decodeWithLife.
    if (!decimal(words[3], t)) {
        reason = "the credential's payload has no valid time";
        return false;
    }
    if (words[4].size() != 16) {
        reason = "the credential's payload has no valid nonce";
        return false;
    }
    for (char c : words[4]) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            reason = "the credential's payload has no valid nonce";
            return false;
        }
    }
    // The outputs are set only here, once every word has passed.
    kind = static_cast<int>(k);
    host = string(words[2].data(), static_cast<int>(words[2].size()));
    return true;
}

string user_name_of(uid_t uid) {
    lookup_cache::Account found;
    // An account that cannot be looked up gives an empty name; the credential is not refused for
    // it.
    return lookup_cache::account(uid, found) == 0 ? found.name : string();
}

uint64_t nonce() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        // No entropy source: the nonce only makes payloads differ; munged's own salt seals the credential.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        value = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid());
    }
    return value;
}

}  // namespace

void MungeCredential::setSocketPath(const char* path) {
    {
        std::lock_guard<std::mutex> guard(settings_lock);
        string next = path != nullptr ? path : "";
        // Setting the same path again returns early and so keeps both maps; the other two setters
        // do likewise.
        if (next == socket_path_setting) {
            return;
        }
        socket_path_setting = next;
    }
    // Another munged may hold another key: nothing made or decoded through the old one is used again.
    forgetAll();
}

string MungeCredential::socketPath() {
    {
        std::lock_guard<std::mutex> guard(settings_lock);
        if (!socket_path_setting.empty()) {
            return socket_path_setting;
        }
    }
    const char* env = std::getenv("KELDA_MUNGE_SOCKET");
    return env != nullptr ? string(env) : string();
}

void MungeCredential::setTimeToLive(int seconds) {
    {
        std::lock_guard<std::mutex> guard(settings_lock);
        int next = seconds > 0 ? seconds : 0;
        if (next == time_to_live) {
            return;
        }
        time_to_live = next;
    }
    // Kept credentials carry the old time to live, but their age would be judged by the new one.
    // After a change from 60 to 600 seconds, one made before would be sent until it was 300
    // seconds old, long after it had expired.
    forgetAll();
}

int MungeCredential::timeToLive() {
    std::lock_guard<std::mutex> guard(settings_lock);
    return time_to_live;
}

void MungeCredential::setLocalHost(const char* name) {
    {
        std::lock_guard<std::mutex> guard(settings_lock);
        string next = name != nullptr ? name : "";
        if (next == local_host_setting) {
            return;
        }
        local_host_setting = next;
    }
    // The kept credentials name the old host.
    forgetAll();
}

string MungeCredential::localHost() {
    {
        std::lock_guard<std::mutex> guard(settings_lock);
        if (!local_host_setting.empty()) {
            return local_host_setting;
        }
    }
    // The buffer is zeroed and gethostname is given one byte less, so the name ends in a null byte
    // even when it is cut short.
    char name[kMaxHostLength + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

int MungeCredential::encode(int daemon_kind, string& credential, string& error) {
    if (daemon_kind < 0 || daemon_kind > 15) {
        error = "the daemon kind " + to_string(daemon_kind) + " is out of range";
        return -1;
    }
    string host = localHost();
    if (!valid_host(host.data(), host.length())) {
        error = "this host's name \"" + host + "\" cannot be sent in a credential";
        return -1;
    }
    // The longest payload fits: tag 4, kind 2, host 255, time 20, nonce 16 and four blanks make
    // 301 characters plus the null byte, against 335 bytes. The kind and host checks above are
    // what guarantee this.
    char payload[kMaxHostLength + 80];
    int n = std::snprintf(payload, sizeof payload, "%s %d %s %lld %016llx", kPayloadTag, daemon_kind,
                          host.c_str(), static_cast<long long>(kz_time()),
                          static_cast<unsigned long long>(nonce()));
    munge_ctx_t ctx = make_context(error);
    if (ctx == nullptr) {
        return -1;
    }
    int ttl = timeToLive();
    if (ttl > 0) {
        munge_ctx_set(ctx, MUNGE_OPT_TTL, ttl);
    }
    char* text = nullptr;
    munge_err_t e;
    {
        // A round trip to munged: the control lock is not held while it blocks.
        Thread::ControlGap gap;
        e = munge_encode(&text, ctx, payload, n);
    }
    // Counts requests made to munged, failed ones included.
    encoded_count.fetch_add(1, std::memory_order_relaxed);
    if (e != EMUNGE_SUCCESS) {
        error = "cannot make a MUNGE credential: " + context_error(ctx, e);
        std::free(text);
        munge_ctx_destroy(ctx);
        return -1;
    }
    credential = text;
    std::free(text);
    munge_ctx_destroy(ctx);
    return 0;
}

int MungeCredential::decode(const char* credential, PeerIdentity& identity, string& reason) {
    return decodeWithLife(credential, identity, reason, nullptr);
}

int MungeCredential::decodeWithLife(const char* credential, PeerIdentity& identity, string& reason,
                                    int* ttl) {
    // Reset before anything can fail, so a refused credential does not leave an earlier sender's
    // identity in place.
    identity = PeerIdentity();
    if (credential == nullptr || credential[0] == '\0') {
        reason = "the credential is empty";
        return EMUNGE_BAD_CRED;
    }
    // Checked before munged is asked, so an overlong text costs no round trip.
    if (std::strlen(credential) > kMaxLength) {
        reason = "the credential is longer than " + to_string(kMaxLength) + " bytes";
        return kTooLong;
    }
    munge_ctx_t ctx = make_context(reason);
    if (ctx == nullptr) {
        return EMUNGE_SNAFU;
    }
    void* payload = nullptr;
    int length = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    munge_err_t e;
    {
        Thread::ControlGap gap;
        e = munge_decode(credential, ctx, &payload, &length, &uid, &gid);
    }
    decoded_count.fetch_add(1, std::memory_order_relaxed);
    if (e != EMUNGE_SUCCESS) {
        // An expired, rewound or replayed credential still comes with its payload: refused all the same.
        reason = context_error(ctx, e);
        std::free(payload);
        munge_ctx_destroy(ctx);
        return e;
    }
    int kind = 0;
    string host;
    bool ok =
        payload != nullptr && parse_payload(static_cast<const char*>(payload), length, kind, host, reason);
    std::free(payload);
    if (!ok) {
        if (payload == nullptr) {
            reason = "the credential has no payload";
        }
        munge_ctx_destroy(ctx);
        return kBadPayload;
    }
    time_t encoded = 0;
    struct in_addr address {};
    char origin[INET_ADDRSTRLEN] = {};
    // These values live in the context, so they must be read before it is destroyed. When no
    // address can be had, origin stays an empty string.
    munge_ctx_get(ctx, MUNGE_OPT_ENCODE_TIME, &encoded);
    if (munge_ctx_get(ctx, MUNGE_OPT_ADDR4, &address) == EMUNGE_SUCCESS) {
        inet_ntop(AF_INET, &address, origin, sizeof origin);
    }
    // Zeroed first, so that a failed query leaves 0, which decodeBound takes as a reason not to
    // keep the credential.
    if (ttl != nullptr) {
        *ttl = 0;
        munge_ctx_get(ctx, MUNGE_OPT_TTL, ttl);
    }
    munge_ctx_destroy(ctx);

    identity = PeerIdentity(static_cast<int>(uid), static_cast<int>(gid), host, kind, user_name_of(uid));
    identity.setEncodeTime(encoded);
    identity.setOrigin(origin);
    return 0;
}

int MungeCredential::ownCredential(const string& destination, int daemon_kind, string& credential,
                                   string& error) {
    const std::string key(destination.data(), static_cast<size_t>(destination.length()));
    const time_t now = kz_time();
    {
        std::lock_guard<std::mutex> guard(kept_lock);
        auto found = kept_credentials.find(key);
        // Renewed at half its life, so that a receiver whose clock runs somewhat ahead still takes it.
        if (found != kept_credentials.end() && found->second.kind == daemon_kind &&
            now >= found->second.made && now - found->second.made < lifetime() / 2) {
            credential = found->second.credential;
            sent_again_count.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
    }
    // kept_lock is released by now, so a slow munged does not hold up other destinations. Two
    // threads may thus both make a credential for one destination; each sends its own, and the one
    // stored last is kept.
    if (encode(daemon_kind, credential, error) != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(kept_lock);
    kept_credentials[key] = Kept{credential, daemon_kind, now};
    return 0;
}

void MungeCredential::forget(const string& destination) {
    std::lock_guard<std::mutex> guard(kept_lock);
    kept_credentials.erase(std::string(destination.data(), static_cast<size_t>(destination.length())));
}

void MungeCredential::forgetAll() {
    {
        // The two locks are taken one after the other, never together, which leaves no order
        // between them to respect. A caller must hold neither.
        std::lock_guard<std::mutex> guard(kept_lock);
        kept_credentials.clear();
    }
    std::lock_guard<std::mutex> guard(accepted_lock);
    accepted_credentials.clear();
}

int MungeCredential::decodeBound(const char* credential, const string& peer, PeerIdentity& identity,
                                 string& reason) {
    // Without a peer there is nothing to bind the credential to. Null and overlong texts also go
    // to decode, which gives the reason for refusing them, so they do not become map keys.
    if (peer.empty() || credential == nullptr || std::strlen(credential) > kMaxLength) {
        return decode(credential, identity, reason);
    }
    const std::string text(credential);
    const std::string who(peer.data(), static_cast<size_t>(peer.length()));
    const time_t now = kz_time();
    {
        std::lock_guard<std::mutex> guard(accepted_lock);
        auto found = accepted_credentials.find(text);
        if (found != accepted_credentials.end() && now < found->second.expires) {
            if (found->second.peer == who) {
                identity = found->second.identity;
                accepted_again_count.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            // The credential of one peer presented by another: a replay, whatever munged would say.
            identity = PeerIdentity();
            reason = munge_strerror(EMUNGE_CRED_REPLAYED);
            return EMUNGE_CRED_REPLAYED;
        }
        // Only an expired entry gets this far. It is dropped, and the credential goes to munged
        // again for a fresh verdict.
        if (found != accepted_credentials.end()) {
            accepted_credentials.erase(found);
        }
    }
    int ttl = 0;
    int result = decodeWithLife(credential, identity, reason, &ttl);
    if (result != 0 || !identity.isDaemon() || ttl <= 0) {
        // Commands send a credential once; theirs stay munged's alone to judge.
        return result;
    }
    // The earlier of two limits, for when the sender's clock runs ahead. With a time to live of
    // 300 and now at 1010, a credential encoded at 1000 is kept until 1300, but one dated 1020
    // until 1310 instead of 1320.
    time_t expires = std::min<time_t>(identity.encodeTime() + ttl, now + ttl);
    std::lock_guard<std::mutex> guard(accepted_lock);
    // Expired entries go first. If the map is still full, the first in key order is removed, which
    // is not necessarily the oldest, so the insertion below cannot take the map past kMaxAccepted.
    if (accepted_credentials.size() >= kMaxAccepted) {
        for (auto it = accepted_credentials.begin(); it != accepted_credentials.end();) {
            it = it->second.expires <= now ? accepted_credentials.erase(it) : std::next(it);
        }
        if (accepted_credentials.size() >= kMaxAccepted) {
            accepted_credentials.erase(accepted_credentials.begin());
        }
    }
    accepted_credentials[text] = Accepted{who, identity, expires};
    return 0;
}

MungeCredential::Counts MungeCredential::counts() {
    Counts c;
    // The four are read one by one, so under load they need not belong to the same instant.
    c.encoded = encoded_count.load(std::memory_order_relaxed);
    c.decoded = decoded_count.load(std::memory_order_relaxed);
    c.sent_again = sent_again_count.load(std::memory_order_relaxed);
    c.accepted_again = accepted_again_count.load(std::memory_order_relaxed);
    return c;
}

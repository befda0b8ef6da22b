/*
 * Hands out virtual IP addresses from pools keyed by network name and keeps the holders in a state
 * file. initialize builds the pools from the options, lays the saved holders over them and then
 * registers five commands, each with this server as its data. A request is decoded in do_command,
 * passed to the matching operation and answered with that operation's result, text and addresses.
 * The operations hold lock_ from the pool lookup to the return, so a change and the rewrite of the
 * state file are one step to other requests.
 */
#include "peers/vipserver/VipServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/TessaroVipClient.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/lib/Vector.h"

namespace {

constexpr const char kPoolOption[] = "--pool=";
constexpr const char kStateOption[] = "--state=";
constexpr const char kNone[] = "-";

// inet_pton accepts just the full four-part form, so an empty string or "10.9" fails. The parsed
// value is dropped, because addresses are kept and compared as text.
bool dotted_quad(const std::string& text) {
    struct in_addr a {};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// One request of a client: the network and what the code carries, answered with a result, a text and
// addresses (TessaroVipClient.h).
class VipInboundTransaction : public InboundTransAction {
public:
    VipInboundTransaction(int code, NetRecordStream* s, Machine* m) : InboundTransAction(code, s, m) {}

    // The cluster's root daemons only: a job manager or an execution daemon, as their credentials prove.
    int commandFilter() override {
        const PeerIdentity who = PeerIdentity::of(*stream_);
        // Both tests must hold: a sender with one of the two kinds is still turned away unless its
        // identity is that of a daemon.
        if (who.isDaemon() && (who.kind() == KIND_SCHEDD || who.kind() == KIND_STARTD)) {
            return 0;
        }
        dprintfx(D_ALWAYS, "VIP: %s refused: %s is not a root daemon of the cluster.\n",
                 transaction_name(code_), who.describe().data());
        return 1;
    }

    // The fields are read in wire order, and which ones are present depends on the code: kStatus
    // and kNetmask carry the network alone, kGet adds count and step, kUse adds addresses and
    // step, kRelease adds addresses. The first failed read skips the later ones, and no operation
    // is then called.
    void do_command() override {
        VipServer& server = *static_cast<VipServer*>(data());
        const PeerIdentity who = PeerIdentity::of(*stream_);
        string network;
        int count = 0;
        Vector<string> addresses;
        string step;
        bool read = stream_->route(network) != 0;
        if (read && code_ == TessaroVipClient::kGet) {
            read = stream_->route(count) != 0;
        }
        if (read && (code_ == TessaroVipClient::kUse || code_ == TessaroVipClient::kRelease)) {
            read = stream_->route(addresses) != 0;
        }
        if (read && (code_ == TessaroVipClient::kGet || code_ == TessaroVipClient::kUse)) {
            read = stream_->route(step) != 0;
        }
        // Stays -1 for an unreadable request; the operations use -2 and below, so the client can
        // tell the two apart.
        int result = -1;
        std::string text;
        Vector<string> out;
        if (!read) {
            text = "the request could not be read";
        } else {
            const std::string net(network.data());
            switch (code_) {
                case TessaroVipClient::kStatus:
                    result = server.freeAddresses(net, out, text);
                    break;
                case TessaroVipClient::kNetmask:
                    result = server.netmask(net, text);
                    break;
                case TessaroVipClient::kGet:
                    result = server.get(net, count, step.data(), out, text);
                    break;
                case TessaroVipClient::kUse:
                    result = server.use(net, addresses, step.data(), text);
                    break;
                // Of the five registered codes only kRelease is left for this branch.
                default:
                    result = server.release(net, addresses, text);
                    break;
            }
        }
        // The text is logged for negative results alone, since on success it can be the answer
        // itself, as with the netmask.
        dprintfx(D_ALWAYS, "VIP: %s of network %s for %s from %s: %d%s%s\n", transaction_name(code_),
                 network.data(), step.empty() ? "-" : step.data(), who.describe().data(), result,
                 result < 0 ? ", " : "", result < 0 ? text.c_str() : "");
        stream_->encode();
        // The answer has the same three fields for each code, failed requests included, so the
        // client can decode it without knowing the outcome.
        string answer(text.c_str());
        if (!stream_->route(result) || !stream_->route(answer) || !stream_->route(out) ||
            !stream_->endofrecord(1)) {
            dprintfx(D_ALWAYS, "VIP: cannot answer %s to %s.\n", transaction_name(code_),
                     who.describe().data());
            // This marks a failure to deliver the answer. A negative result that was sent leaves
            // status as it was.
            status = 0;
        }
    }
};

// Fixes the command code in the type, which leaves a constructor of stream and machine only and
// gives each command its own class for CommandDriver.
template <int Code>
class VipTx : public VipInboundTransaction {
public:
    VipTx(NetRecordStream* s, Machine* m) : VipInboundTransaction(Code, s, m) {}
};

}  // namespace

VipServer::VipServer() : KzNetProcess(1) {}

bool VipServer::parsePool(const char* text) {
    // NETWORK/NETMASK/ADDR,ADDR,...
    std::string all(text);
    size_t a = all.find('/');
    size_t b = a == std::string::npos ? a : all.find('/', a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0) {
        return false;
    }
    Pool pool;
    pool.netmask = all.substr(a + 1, b - a - 1);
    if (!dotted_quad(pool.netmask)) {
        return false;
    }
    std::stringstream list(all.substr(b + 1));
    // Two commas in a row give an empty item, which dotted_quad refuses. An empty list gives no
    // item at all and is caught by the check after the loop.
    for (std::string one; std::getline(list, one, ',');) {
        if (!dotted_quad(one)) {
            return false;
        }
        pool.addresses.push_back(Address{one, std::string(), std::string()});
    }
    if (pool.addresses.empty()) {
        return false;
    }
    // A second option for the same network replaces the earlier pool; the two lists are not
    // merged.
    pools_[all.substr(0, a)] = pool;
    return true;
}

// Takes out the options known here and passes the rest to the base class, which sees an argument
// list without them. argv[0] is kept whatever it looks like.
int VipServer::initialize(int argc, char** argv) {
    std::vector<char*> frame_args;
    const char* bad = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        // sizeof counts the terminating zero, so 8 - 1 = 7 characters of "--pool=" are compared,
        // and the value starts right after them.
        if (i > 0 && std::strncmp(a, kPoolOption, sizeof kPoolOption - 1) == 0) {
            if (!parsePool(a + sizeof kPoolOption - 1)) {
                bad = a;
            }
            continue;
        }
        if (i > 0 && std::strncmp(a, kStateOption, sizeof kStateOption - 1) == 0) {
            state_file_ = a + sizeof kStateOption - 1;
            continue;
        }
        frame_args.push_back(argv[i]);
    }
    // Keeps the convention that argv ends in a null pointer; the count passed on leaves it out.
    frame_args.push_back(nullptr);
    KzNetProcess::initialize(static_cast<int>(frame_args.size()) - 1, frame_args.data());
    // usage() ends the process, so the steps below can rely on at least one pool and a state file
    // name.
    if (bad != nullptr || pools_.empty() || state_file_.empty()) {
        dprintfx(D_ALWAYS, "%s: Bad or missing option %s.\n", dprintf_command(),
                 bad != nullptr ? bad : (pools_.empty() ? "--pool" : "--state"));
        usage();
    }
    // Must come after the pools are built, because it only fills in addresses they already
    // contain, and before the commands are registered, so that requests see the saved holders.
    if (!loadState()) {
        dprintfx(D_ALWAYS, "%s: Cannot read the state file %s.\n", dprintf_command(), state_file_.c_str());
        exit(1);
    }
    CommandTable& t = commandTable();
    t.set(TessaroVipClient::kStatus, "VipStatus", CommandDriver<VipTx<TessaroVipClient::kStatus>>::run, this);
    t.set(TessaroVipClient::kNetmask, "VipNetmask", CommandDriver<VipTx<TessaroVipClient::kNetmask>>::run,
          this);
    t.set(TessaroVipClient::kGet, "VipGet", CommandDriver<VipTx<TessaroVipClient::kGet>>::run, this);
    t.set(TessaroVipClient::kUse, "VipUse", CommandDriver<VipTx<TessaroVipClient::kUse>>::run, this);
    t.set(TessaroVipClient::kRelease, "VipRelease", CommandDriver<VipTx<TessaroVipClient::kRelease>>::run,
          this);
    return 0;
}

bool VipServer::loadState() {
    std::ifstream in(state_file_);
    if (!in) {
        return true;  // a new server: everything free
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string address, holder, last;
        if (!(words >> address >> holder >> last)) {
            continue;
        }
        for (auto& [name, pool] : pools_) {
            if (Address* a = find(pool, address)) {
                a->holder = holder == kNone ? std::string() : holder;
                a->last = last == kNone ? std::string() : last;
            }
        }
    }
    return true;
}

// Callers hold lock_, which also keeps two writers off the same ".new" file. Until the rename
// succeeds the old state file stays in place, so a failure here leaves the previous contents
// readable.
bool VipServer::saveState() {
    const std::string next = state_file_ + ".new";
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::string text;
    for (auto& [name, pool] : pools_) {
        for (const Address& a : pool.addresses) {
            text += a.address + " " + (a.holder.empty() ? kNone : a.holder) + " " +
                    (a.last.empty() ? kNone : a.last) + "\n";
        }
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The data is forced to disk before the rename, so the new name does not point at contents
    // still in memory. ok stands last in these conditions so that fsync and close run even after a
    // failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(next.c_str(), state_file_.c_str()) == 0;
}

// The result points into the pool's own vector, so callers change the entry in place, under lock_.
// It would dangle if addresses were added or removed meanwhile.
VipServer::Address* VipServer::find(Pool& pool, const std::string& address) {
    for (Address& a : pool.addresses) {
        if (a.address == address) {
            return &a;
        }
    }
    return nullptr;
}

int VipServer::netmask(const std::string& network, std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pools_.find(network);
    if (it == pools_.end()) {
        text = "no network " + network;
        return -2;
    }
    text = it->second.netmask;
    return 0;
}

// Looks at the holder alone: an address remembered for an earlier step still counts as free.
int VipServer::freeAddresses(const std::string& network, SimpleVector<string>& out, std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pools_.find(network);
    if (it == pools_.end()) {
        text = "no network " + network;
        return -2;
    }
    for (const Address& a : it->second.addresses) {
        if (a.holder.empty()) {
            out.insert(string(a.address.c_str()));
        }
    }
    return 0;
}

int VipServer::get(const std::string& network, int count, const std::string& step, SimpleVector<string>& out,
                   std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pools_.find(network);
    if (it == pools_.end()) {
        text = "no network " + network;
        return -2;
    }
    if (step.empty() || count < 1) {
        text = "a step and a count of at least 1 are needed";
        return -3;
    }
    // Addresses never given out first, then the free ones in pool order: an address freed by one step
    // stays its own for a restart as long as others are free.
    std::vector<Address*> chosen;
    // Pass 0 takes free addresses with no last step, pass 1 those with one. With .1 free but last
    // used, .2 held and .3 never given, a request for two chooses .3 and then .1.
    for (int pass = 0; pass < 2 && static_cast<int>(chosen.size()) < count; ++pass) {
        for (Address& a : it->second.addresses) {
            if (static_cast<int>(chosen.size()) < count && a.holder.empty() &&
                (pass == 0) == a.last.empty()) {
                chosen.push_back(&a);
            }
        }
    }
    if (static_cast<int>(chosen.size()) < count) {
        text = "only " + std::to_string(chosen.size()) + " free addresses for " + std::to_string(count);
        return -4;
    }
    // Marking starts only once the full count is found, so a refusal with -4 leaves the pool
    // untouched.
    for (Address* a : chosen) {
        a->holder = step;
        a->last = step;
        out.insert(string(a->address.c_str()));
    }
    if (!saveState()) {
        text = "the state file cannot be written";
        for (Address* a : chosen) {
            a->holder.clear();
        }
        out.clear();
        return -5;
    }
    return 0;
}

int VipServer::use(const std::string& network, const SimpleVector<string>& addresses, const std::string& step,
                   std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pools_.find(network);
    if (it == pools_.end()) {
        text = "no network " + network;
        return -2;
    }
    // The whole list is checked before any holder is set, so one bad address refuses the request
    // without a partial change.
    std::vector<Address*> chosen;
    for (int i = 0; i < addresses.size(); ++i) {
        Address* a = find(it->second, addresses[i].data());
        if (a == nullptr) {
            text = std::string("address ") + addresses[i].data() + " is not in the pool";
            return -6;
        }
        // After h.1.0 releases an address its holder is empty but last is still h.1.0: h.1.0
        // passes, h.2.0 gets -7. A step that already holds the address passes too, so use can be
        // repeated.
        if ((!a->holder.empty() && a->holder != step) || a->last != step) {
            text = std::string("address ") + addresses[i].data() + " is not step " + step + "'s";
            return -7;
        }
        chosen.push_back(a);
    }
    for (Address* a : chosen) {
        a->holder = step;
    }
    if (!saveState()) {
        text = "the state file cannot be written";
        return -5;
    }
    return 0;
}

int VipServer::release(const std::string& network, const SimpleVector<string>& addresses, std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pools_.find(network);
    if (it == pools_.end()) {
        text = "no network " + network;
        return -2;
    }
    // Only the holder is cleared; last stays, which is what lets the step take the address back
    // through use. Addresses outside the pool are skipped without an error.
    for (int i = 0; i < addresses.size(); ++i) {
        if (Address* a = find(it->second, addresses[i].data())) {
            a->holder.clear();
        }
    }
    if (!saveState()) {
        text = "the state file cannot be written";
        return -5;
    }
    return 0;
}

int VipServer::startThreads() {
    int rc = KzNetProcess::startThreads();
    int addresses = 0;
    for (auto& [name, pool] : pools_) {
        addresses += static_cast<int>(pool.addresses.size());
    }
    // Logged after the base class has started its threads; the process test counts these "Ready:"
    // lines to learn that a start is complete.
    dprintfx(D_ALWAYS, "%s: Ready: %d networks, %d addresses, state file %s.\n", dprintf_command(),
             static_cast<int>(pools_.size()), addresses, state_file_.c_str());
    return rc;
}

void VipServer::usage() {
    dprintfx(D_ALWAYS,
             "%s: Usage: %s [-f] --stream-port=N --state=FILE --pool=NETWORK/NETMASK/ADDR,ADDR,... "
             "[--pool=...] [--<setting>=<value> ...]\n",
             dprintf_command(), programName().data());
    exit(1);
}

/*
 * Plays a node's adapter side towards a region manager: sends the node's interfaces, takes in a
 * heartbeat map and beats along its pairs. Outgoing transactions are queued on the region
 * manager's machine record and write their bodies when they run. An incoming map lands in the
 * variables under beat_lock, which the beater thread copies from, while the atomic beating flag
 * lets signals pause the beats without losing the map. take_options has to run before start,
 * because the first send uses the file, host and port it stores.
 */
#include "tests/peers/test_startd_adapters.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/MemoryStream.h"
#include "tests/harness/datagram.h"

namespace {

bool adapters_on = false;

std::string adapters_file;
std::string region_manager_host = "localhost";
int region_manager_port = 9680;

// The pairs the last map gave, its port and interval; the beater reads them.
std::mutex beat_lock;
std::vector<KzAdapterHeartbeat::Pair> beat_pairs;
int beat_port = 0;
// Stays 0 until the first map arrives, and the beater sends nothing while it is 0.
int beat_interval = 0;
std::atomic<bool> beating{true};

KzAdapter* make_adapter(const std::string& name, const std::string& address, const std::string& netmask) {
    auto* a = new KzAdapter(name.c_str());
    a->set_interfaceName(name.c_str());
    a->set_interfaceAddress(address.c_str());
    a->set_interfaceNetmask(netmask.c_str());
    a->set_networkType("ethernet");
    return a;
}

// The node's record from the adapters file; the number of interfaces into *count.
Ref<KzMachine> node_record(int* count) {
    // The file is read anew on each call, so an edited file shows in the next record sent without
    // a restart.
    Ref<KzMachine> m(new KzMachine(MungeCredential::localHost()), "TestStartd");
    std::ifstream in(adapters_file);
    std::string line;
    *count = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name;
        // A blank line or a lone word fails the second extraction and is skipped; kind[0] is
        // looked at only once both words were read, so kind is not empty there.
        if (!(words >> kind >> name) || kind[0] == '#') {
            continue;
        }
        UiLink<KzAdapter>* cursor = nullptr;
        if (kind == "adapter") {
            std::string address, netmask;
            words >> address >> netmask;
            m->adapters().insert_last(make_adapter(name, address, netmask), cursor);
            ++*count;
        } else if (kind == "aggregate") {
            auto* aggregate = new KzAggregateAdapter(name.c_str());
            aggregate->set_interfaceName(name.c_str());
            std::string member;
            while (words >> member) {
                size_t eq = member.find('=');
                size_t slash = member.find('/');
                if (eq == std::string::npos || slash == std::string::npos) {
                    continue;
                }
                aggregate->addMember(make_adapter(member.substr(0, eq), member.substr(eq + 1, slash - eq - 1),
                                                  member.substr(slash + 1)));
                // Members are counted, not the aggregate itself: an aggregate of two adds 2 to the
                // logged number.
                ++*count;
            }
            m->adapters().insert_last(aggregate, cursor);
        }
    }
    return m;
}

// Common frame of the outgoing commands: a derived class writes only its body, and this class sets
// the direction, closes the record and logs. Used directly, it sends an empty body.
class Report : public OutboundTransAction {
public:
    Report(int code, const char* what) : OutboundTransAction(code, SOCKET_STREAM), what_(what) {
        source_kind = KIND_STARTD;
        destination_kind = KIND_REGION_MANAGER;
    }
    void do_command() override {
        stream_->encode();
        // A body that fails returns 0 and the record is not closed. what_ is read after body(),
        // which lets SendAllAdapters put its interface count into the log line.
        status = body() && stream_->endofrecord(1);
        if (status) {
            dprintfx(D_ALWAYS, "TestStartd: sent %s.\n", what_.c_str());
        }
    }

protected:
    virtual int body() { return 1; }
    std::string what_;
};

class SendAllAdapters : public Report {
public:
    SendAllAdapters() : Report(120, "120") {}
    int body() override {
        int count = 0;
        Ref<KzMachine> m = node_record(&count);
        // The record is first encoded into memory because it travels as one counted byte string.
        // The buffer is a stream of its own, so the command word and list mode are set on it and
        // not on stream_.
        MemoryStream buffer;
        buffer.set_command(kz_route_word(KIND_STARTD, KIND_REGION_MANAGER, 120));
        buffer.listMode = 0;
        Element* e = m.get();
        datum d{nullptr, 0};
        if (!buffer.route(e) || !buffer.flush_to(&d)) {
            return 0;
        }
        auto* out = dynamic_cast<NetStream*>(stream_);
        int ok = out != nullptr && out->route(&d);
        // The bytes from flush_to are freed here whether or not the route worked, so out->route
        // must come first.
        std::free(d.dptr);
        what_ = "120 with " + std::to_string(count) + " interfaces";
        return ok;
    }
};

class AdapterStatus : public Report {
public:
    AdapterStatus() : Report(191, "191") {}
    int body() override {
        int count = 0;
        Ref<KzMachine> m = node_record(&count);
        stream_->listMode = 0;
        Element* e = m.get();
        int ok = stream_->route(e);
        // The list mode belongs to the stream, not to this record, so it is set to 1 again even
        // when the route failed.
        stream_->listMode = 1;
        return ok;
    }
};

void send_to_region_manager(OutboundTransAction* t) {
    Machine* m = Machine::find_machine(region_manager_host.c_str(), 1);
    auto* km = dynamic_cast<KzMachine*>(m);
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "TestStartd: no machine record for %s.\n", region_manager_host.c_str());
        return;
    }
    km->queueTransaction("RegionManager", region_manager_port, t, SOCKET_STREAM, 0);
    m->rel_ref("Machine* Machine::find_machine(const char*, int)");
}

// Takes a map in three steps: decode, acknowledge, publish. A map that cannot be decoded gets no
// acknowledgement and leaves the earlier pairs in use; a failed acknowledgement clears status, but
// the map is still published.
struct HeartbeatMapIn : InboundTransAction {
    HeartbeatMapIn(NetRecordStream* s, Machine* m) : InboundTransAction(190, s, m) {}
    void do_command() override {
        Ref<KzAdapterHeartbeat> map(new KzAdapterHeartbeat(), "TestStartd");
        stream_->decode();
        if (!map->routeFastPath(*stream_)) {
            dprintfx(D_ALWAYS, "TestStartd: cannot decode the heartbeat map.\n");
            status = 0;
            return;
        }
        int ack = 0;
        stream_->encode();
        if (!stream_->route(ack) || !stream_->endofrecord(1)) {
            status = 0;
        }
        std::string pairs;
        for (const auto& p : map->pairs()) {
            pairs += std::string(" ") + p.first.data() + ">" + p.second.data();
        }
        dprintfx(D_ALWAYS, "TestStartd: heartbeat map: interval %d port %d pairs %d:%s\n", map->interval(),
                 map->port(), static_cast<int>(map->pairs().size()), pairs.c_str());
        // Taken only after the stream work, so the beater never waits for the network. Pairs and
        // port change under one lock, so beat_once cannot mix new pairs with an old port. The new
        // map replaces the old one entirely.
        std::lock_guard<std::mutex> lock(beat_lock);
        beat_pairs.assign(map->pairs().begin(), map->pairs().end());
        beat_port = map->port();
        beat_interval = map->interval();
    }
};

// Copies the map under the lock and sends after releasing it, so a slow send does not hold up a
// new map. A pair that fails is logged and the others are still tried.
void beat_once() {
    std::vector<KzAdapterHeartbeat::Pair> pairs;
    int port = 0;
    {
        std::lock_guard<std::mutex> lock(beat_lock);
        pairs = beat_pairs;
        port = beat_port;
    }
    std::string text = std::string("KZ_HB\n") + MungeCredential::localHost().data();
    for (const auto& p : pairs) {
        if (!harness::send_datagram(p.first.data(), p.second.data(), port, text)) {
            dprintfx(D_ALWAYS, "TestStartd: cannot beat from %s: %s.\n", p.first.data(),
                     std::strerror(errno));
        }
    }
}

void beater(void*) {
    for (;;) {
        int interval;
        {
            std::lock_guard<std::mutex> lock(beat_lock);
            interval = beat_interval;
        }
        if (interval > 0 && beating.load()) {
            beat_once();
        }
        // Without a map this polls every 100 ms, so the first one is acted on quickly; an interval
        // of 2 sleeps 2000 ms. A new interval or a resume is noticed only when the current sleep
        // ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(interval > 0 ? interval * 1000 : 100));
    }
}

// Matches a prefix and stores what follows it; out is untouched when there is no match. Options
// are passed with their '=', which keeps "--region-manager=" from matching
// "--region-manager-port=9680".
bool take(const std::string& arg, const char* option, std::string& out) {
    size_t n = std::strlen(option);
    if (arg.compare(0, n, option) != 0) {
        return false;
    }
    out = arg.substr(n);
    return true;
}

}  // namespace

namespace test_startd_adapters {

bool take_options(std::vector<char*>& args) {
    std::vector<char*> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // The program name and null entries become empty text, which matches no option, so they
        // are kept in rest.
        std::string a = i > 0 && args[i] != nullptr ? args[i] : "";
        std::string port;
        if (take(a, "--adapters=", adapters_file)) {
            adapters_on = true;
        } else if (take(a, "--region-manager=", region_manager_host)) {
        } else if (take(a, "--region-manager-port=", port)) {
            region_manager_port = std::atoi(port.c_str());
        } else {
            rest.push_back(args[i]);
        }
    }
    args.swap(rest);
    return adapters_on;
}

bool on() {
    return adapters_on;
}

void register_commands(CommandTable& t) {
    t.set(190, "AdapterHeartbeatMap", CommandDriver<HeartbeatMapIn>::run);
}

void set_sigs(KzNetProcess& process) {
    for (int sig : {SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT}) {
        process.registerSignal(sig);
    }
}

void start() {
    // Done before the first find_machine call, whose result send_to_region_manager needs to be a
    // KzMachine.
    register_machine_allocators();
    Thread::start(Thread::default_attrs, &beater, nullptr, 0, "beater");
    send_to_region_manager(new SendAllAdapters());
}

bool handle_signal(int sig) {
    switch (sig) {
        case SIGHUP:
            send_to_region_manager(new SendAllAdapters());
            return true;
        case SIGUSR1:
            // Cleared before 201 is queued, so no new round of beats starts after it; a round
            // already under way still finishes. Only SIGCONT sets the flag again, so neither
            // SIGHUP nor a new map resumes the beats.
            beating.store(false);
            send_to_region_manager(new Report(201, "201"));
            return true;
        case SIGUSR2:
            send_to_region_manager(new AdapterStatus());
            return true;
        case SIGTSTP:
            beating.store(false);
            dprintfx(D_ALWAYS, "TestStartd: beats stopped.\n");
            return true;
        case SIGCONT:
            beating.store(true);
            dprintfx(D_ALWAYS, "TestStartd: beats resumed.\n");
            return true;
        default:
            return false;
    }
}

}  // namespace test_startd_adapters

// A stand-in resource manager for kzrctl's tests, which need a machine list by name without machine
// reports (the job manager's tests run the real Kelda_resource_mgr): a daemon on the frame (kind
// KIND_RESOURCE_MANAGER) that listens on --stream-port (a number, or "any") and takes
//   19 SendKzMachine: the machine record (one counted byte string); no answer;
//   22 ResetResMgr: empty body; answers one unsigned int, the job key base (--key-base=N, decimal or 0x...,
//      default 0x00120000);
//   24 ScheddShutdown: empty body; no answer;
//   32 QueryMachines: a QueryParms; answers one KzMachine per name of --machines=NAME,NAME,... (none by
//      default), then the integer Element 9, in one record;
//   14 GetActiveScheddsCmd: empty body; answers the names of --machines (or, with --schedds-file=PATH,
//      the lines of that file as it is at each request) as string elements, then the integer Element 1,
//      in one record;
//   20 SendContext: an execution daemon's machine report (MachineContextReport.h); no answer; logged also as
//      "Machine context of NAME from HOST: N attributes.";
//   27 StartdShutdown: empty body; no answer;
//  120 SendAllAdapters: an execution daemon's machine record with its adapters (one counted byte string);
//      no answer; logged also as "Adapters of NAME from HOST: N interfaces: IF=ADDRESS/NETMASK ...";
// and the region manager's 189, 206 and 208 (test_resmgr_regions.h);
// logging each as "Received transaction <code> from <host>." with the sender's authenticated host.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <string>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/MachineContextReport.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/datum.h"
#include "tests/peers/test_resmgr_regions.h"

namespace {

constexpr const char kKeyBaseOption[] = "--key-base=";
constexpr const char kMachinesOption[] = "--machines=";
unsigned int key_base = 0x00120000;
std::vector<std::string> machine_names;
constexpr const char kScheddsFileOption[] = "--schedds-file=";
std::string schedds_file;

// The active job managers 14 answers.
std::vector<std::string> active_schedds() {
    if (schedds_file.empty()) {
        return machine_names;
    }
    std::vector<std::string> out;
    std::ifstream in(schedds_file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

struct ResMgrTransaction : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void logReceived() const {
        dprintfx(D_ALWAYS, "Received transaction %d from %s.\n", code_, stream_->sender_host().data());
    }
};

struct MachineRecord : ResMgrTransaction {
    MachineRecord(NetRecordStream* s, Machine* m) : ResMgrTransaction(19, s, m) {}
    void do_command() override {
        logReceived();
        datum record{nullptr, 0};
        if (!stream_->route(&record)) {
            status = 0;
        }
        std::free(record.dptr);
    }
};

struct ResetResMgr : ResMgrTransaction {
    ResetResMgr(NetRecordStream* s, Machine* m) : ResMgrTransaction(22, s, m) {}
    void do_command() override {
        logReceived();
        unsigned int base = key_base;
        stream_->encode();
        if (!stream_->route(base) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct ScheddShutdown : ResMgrTransaction {
    ScheddShutdown(NetRecordStream* s, Machine* m) : ResMgrTransaction(24, s, m) {}
    void do_command() override { logReceived(); }
};

struct QueryMachines : ResMgrTransaction {
    QueryMachines(NetRecordStream* s, Machine* m) : ResMgrTransaction(32, s, m) {}
    void do_command() override {
        logReceived();
        QueryParms* query = new QueryParms();
        Element* target = query;
        bool ok = Element::route_decode(*stream_, target) != 0;
        delete query;
        if (!ok) {
            status = 0;
            return;
        }
        stream_->encode();
        for (const std::string& name : machine_names) {
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "QueryMachines");
            Element* e = m.get();
            if (!m || !stream_->route(e)) {
                status = 0;
                return;
            }
        }
        Element* end = Element::allocate_int(9);
        bool sent = stream_->route(end) && stream_->endofrecord(1);
        end->deallocate();
        if (!sent) {
            status = 0;
        }
    }
};

// The names of --machines as the active job managers: one string element each, then the integer Element 1,
// in one record.
struct ActiveSchedds : ResMgrTransaction {
    ActiveSchedds(NetRecordStream* s, Machine* m) : ResMgrTransaction(14, s, m) {}
    void do_command() override {
        logReceived();
        stream_->encode();
        for (const std::string& name : active_schedds()) {
            Element* e = Element::allocate_string(string(name.c_str()));
            const bool sent = stream_->route(e) != 0;
            e->deallocate();
            if (!sent) {
                status = 0;
                return;
            }
        }
        Element* end = Element::allocate_int(1);
        const bool sent = stream_->route(end) && stream_->endofrecord(1);
        end->deallocate();
        if (!sent) {
            status = 0;
        }
    }
};

struct MachineContext : ResMgrTransaction {
    MachineContext(NetRecordStream* s, Machine* m) : ResMgrTransaction(20, s, m) {}
    void do_command() override {
        logReceived();
        datum body{nullptr, 0};
        MachineContextReport report;
        if (!stream_->route(&body) || !decode_machine_context(body, report)) {
            dprintfx(D_ALWAYS, "Cannot read the machine context from %s.\n", stream_->sender_host().data());
            status = 0;
        } else {
            dprintfx(D_ALWAYS, "Machine context of %s from %s: %d attributes.\n",
                     report.machine->name().data(), stream_->sender_host().data(),
                     static_cast<int>(report.attributes.size()));
        }
        std::free(body.dptr);
    }
};

struct SendAllAdapters : ResMgrTransaction {
    SendAllAdapters(NetRecordStream* s, Machine* m) : ResMgrTransaction(120, s, m) {}
    void do_command() override {
        logReceived();
        datum body{nullptr, 0};
        if (!stream_->route(&body)) {
            status = 0;
            return;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(body.dptr);
        MemoryStream in(std::vector<unsigned char>(bytes, bytes + (body.dptr != nullptr ? body.dsize : 0)));
        std::free(body.dptr);
        Ref<KzMachine> record(new KzMachine(), "TestResMgr");
        Element* e = record.get();
        if (!Element::route_decode(in, e) || e != record.get()) {
            dprintfx(D_ALWAYS, "Cannot read the adapters from %s.\n", stream_->sender_host().data());
            return;
        }
        KzMachine* machine = record.get();
        std::string text;
        int count = 0;
        if (machine != nullptr) {
            for_each_interface(machine->adapters(), [&](KzAdapter* a, bool) {
                text += std::string(" ") + a->interfaceName().data() + "=" + a->interfaceAddress().data() +
                        "/" + a->interfaceNetmask().data();
                ++count;
                return true;
            });
        }
        dprintfx(D_ALWAYS, "Adapters of %s from %s: %d interfaces:%s\n",
                 machine != nullptr ? machine->name().data() : "?", stream_->sender_host().data(), count,
                 text.c_str());
    }
};

struct StartdShutdown : ResMgrTransaction {
    StartdShutdown(NetRecordStream* s, Machine* m) : ResMgrTransaction(27, s, m) {}
    void do_command() override { logReceived(); }
};

class TestResMgr : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        // --key-base is this program's own; the frame reads the rest.
        std::vector<char*> rest;
        const char* bad = nullptr;
        for (int i = 0; i < argc; ++i) {
            if (i > 0 && std::strncmp(argv[i], kKeyBaseOption, sizeof kKeyBaseOption - 1) == 0) {
                const char* text = argv[i] + sizeof kKeyBaseOption - 1;
                char* end = nullptr;
                errno = 0;
                unsigned long v = std::strtoul(text, &end, 0);
                if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v > 0xffffffffUL) {
                    bad = argv[i];
                }
                key_base = static_cast<unsigned int>(v);
                continue;
            }
            if (i > 0 && std::strncmp(argv[i], kScheddsFileOption, sizeof kScheddsFileOption - 1) == 0) {
                schedds_file = argv[i] + sizeof kScheddsFileOption - 1;
                continue;
            }
            if (i > 0 && std::strncmp(argv[i], kMachinesOption, sizeof kMachinesOption - 1) == 0) {
                std::string list = argv[i] + sizeof kMachinesOption - 1;
                for (size_t at = 0; at < list.size();) {
                    size_t comma = list.find(',', at);
                    std::string name =
                        list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                    if (!name.empty()) {
                        machine_names.push_back(name);
                    }
                    at = comma == std::string::npos ? list.size() : comma + 1;
                }
                continue;
            }
            rest.push_back(argv[i]);
        }
        rest.push_back(nullptr);
        KzNetProcess::initialize(static_cast<int>(rest.size()) - 1, rest.data());
        if (bad != nullptr) {
            dprintfx(D_ALWAYS, "%s: Bad option %s.\n", dprintf_command(), bad);
            usage();
        }
        CommandTable& t = commandTable();
        t.set(19, "SendKzMachine", CommandDriver<MachineRecord>::run);
        t.set(22, "ResetResMgr", CommandDriver<ResetResMgr>::run);
        t.set(24, "ScheddShutdown", CommandDriver<ScheddShutdown>::run);
        t.set(32, "QueryMachines", CommandDriver<QueryMachines>::run);
        t.set(14, "GetActiveScheddsCmd", CommandDriver<ActiveSchedds>::run);
        t.set(20, "SendContext", CommandDriver<MachineContext>::run);
        t.set(27, "StartdShutdown", CommandDriver<StartdShutdown>::run);
        t.set(120, "SendAllAdapters", CommandDriver<SendAllAdapters>::run);
        register_region_manager_commands(t);
        return 0;
    }
    int transactionOrigin() override { return KIND_RESOURCE_MANAGER; }
};

}  // namespace

int main(int argc, char** argv) {
    register_model_allocators();
    register_parms_allocators();
    TestResMgr* daemon = new TestResMgr;
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}

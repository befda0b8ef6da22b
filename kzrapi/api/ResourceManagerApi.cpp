/*
 * Gives a program access to the resource manager through opaque handles. A handle holds the
 * configuration and the process object that the network code finds through static pointers; a
 * query holds its parameters and, after a run, its results. Initialisation must come first, then a
 * query is set up, run as often as wanted and freed. Requests try the managers in turn on a new
 * connection each, starting with the one that answered last, while workload figures are asked
 * directly of the daemon on a named host.
 */
#include "kzrapi/api/ResourceManagerApi.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/WlmStat.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/TransAction.h"

// Points into the handle initialised last; kzr_free_resmgr clears it only when that same handle is
// freed.
ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

namespace {

constexpr const char* kLabel = "kzr_query";

// One prepared query and, once it has run, its result (of the query's type).
struct KzrQuery {
    int type = KZR_QUERY_JOBS;
    QueryParms parms{0};
    std::vector<Ref<Job>> jobs;
    // The pointer arrays are what callers receive. They borrow from the Ref vectors beside them,
    // so a result lasts until the query is run again or freed.
    std::vector<Job*> array;
    std::vector<Ref<KzMachine>> machines;
    std::vector<KzMachine*> machine_array;
    std::vector<Ref<KzRegion>> regions;
    std::vector<KzRegion*> region_array;
    std::vector<WlmStat> stats;
    std::vector<WlmStat*> stat_array;
};

// The transaction code that serves a query type.
int query_code(int type) {
    switch (type) {
        case KZR_QUERY_MACHINES:
            return 32;
        case KZR_QUERY_REGIONS:
            return 207;
        case KZR_QUERY_WLMSTAT:
            return 97;
        default:
            return 31;
    }
}

struct KzrHandle {
    ResourceManagerApiProcess process;
    std::unique_ptr<KzConfig> config;
};

// Returns code so that a caller can report and leave in one statement. A null error is allowed and
// drops only the text; otherwise the caller owns the new KzError.
int fail(KzError** error, int code, const char* text, const char* detail = "") {
    if (error != nullptr) {
        *error = new KzError(1, 1, nullptr, "%s%s", text, detail);
    }
    return code;
}

// The resource manager and its alternates, the one asked last first.
std::vector<string> managers(const ResourceManagerApiProcess& p) {
    std::vector<string> out;
    // With a list of a, b, c and b asked last, the order becomes b, a, c; the test in the loop
    // below keeps b from being asked twice. An empty current name, as when no list is configured,
    // is left out.
    if (!p.currentResourceManager.empty()) {
        out.push_back(p.currentResourceManager);
    }
    Vector<string> list;
    if (const KzStanza* c = KzConfig::this_cluster) {
        c->get_list(KW_RESOURCE_MGR_LIST, list);
    }
    for (int i = 0; i < list.size(); ++i) {
        if (!list[i].empty() && list[i] != p.currentResourceManager) {
            out.push_back(list[i]);
        }
    }
    return out;
}

// Sends the query on a new connection to host and hands each object of the answer to take as it is
// decoded (the caller keeps those it wants: take answering false ends the answer); false when no complete
// answer came. delivered counts the objects handed over, so that a caller knows whether an answer that broke
// off had already given some.
bool ask(const string& host, int port, int code, QueryParms& parms, const std::function<bool(Element*)>& take,
         long& delivered, string& why) {
    std::unique_ptr<ClientStream> stream(Connection::openStream(host.data(), port, nullptr, &why));
    if (!stream) {
        return false;
    }
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, code);
    stream->encode();
    stream->set_command(word);
    Element* e = &parms;
    if (!stream->route(word) || !stream->route(e) || !stream->endofrecord(1)) {
        why = "the query could not be sent";
        return false;
    }
    stream->decode();
    if (!stream->skiprecord()) {
        why = "no answer came";
        return false;
    }
    auto hand_over = [&](Element* got) {
        // Counted before take is called, so an object that take refuses counts as delivered too,
        // and ask_managers then knows that the caller has seen something.
        ++delivered;
        if (!take(got)) {
            why = "the answer was not taken";
            return false;
        }
        return true;
    };
    // A positional answer (asked for by kzr_query_set): each job after an int 1, an int 0 after the last.
    if ((parms.flags() & QueryParms::Q_POSITIONAL_ANSWER) != 0) {
        for (;;) {
            int present = 0;
            // A value other than 0 or 1 means that the stream is out of step, so it is handled
            // like a failed read.
            if (!stream->route(present) || (present != 0 && present != 1)) {
                why = "the answer broke off";
                return false;
            }
            if (present == 0) {
                break;
            }
            // This Ref lasts for one pass of the loop; a take that wants to keep the job must hold
            // a reference of its own.
            Ref<Job> job(Job::_allocFcn(), kLabel);
            if (!job->routeFastPath(*stream)) {
                why = "the answer broke off";
                return false;
            }
            if (!hand_over(job.get())) {
                return false;
            }
        }
    }
    // Runs after a positional answer as well: the objects that remain are decoded by their own
    // type until an integer object closes the answer.
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(*stream, got)) {
            why = "the answer broke off";
            return false;
        }
        if (got->type() == KZ_INTEGER) {
            got->deallocate();
            break;
        }
        bool taken = hand_over(got);
        // Comes after take, which must have made its own reference by then, and before the test of
        // taken, so that a refused object is released as well.
        kz_discard_received(got);
        if (!taken) {
            return false;
        }
    }
    unsigned int end = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, 0);
    stream->encode();
    stream->set_command(end);
    // A failure here is ignored, because the whole answer has already been received.
    if (stream->route(end)) {
        stream->endofrecord(1);
    }
    return true;
}

// Asks the resource manager and its alternates in turn until one answers whole. After an answer that broke
// off, the next is asked once restart has dropped the jobs taken from it; without restart (the jobs were
// used already) only while none was taken. 0, or 1 with *error set.
int ask_managers(KzrHandle& h, int code, QueryParms& parms, const std::function<bool(Element*)>& take,
                 const std::function<void()>& restart, KzError** error) {
    const KzStanza* v = KzConfig::local_values();
    int port = v != nullptr ? v->get_int(KW_RESOURCE_MGR_STREAM_PORT) : 9618;
    // This text survives only when there is no manager to ask; otherwise ask replaces it with the
    // reason of the latest failure.
    string why = "no resource manager is configured";
    long delivered = 0;
    for (const string& host : managers(h.process)) {
        if (ask(host, port, code, parms, take, delivered, why)) {
            // Remembered so that the next request starts with a manager known to answer.
            h.process.currentResourceManager = host;
            return 0;
        }
        // Suppose the first manager breaks off after 3 jobs. With restart those 3 are dropped, the
        // count returns to 0 and the next manager is asked for everything; without it the loop
        // ends here, since another answer would deliver the same jobs twice. A manager that failed
        // before delivering anything is simply passed over.
        if (delivered > 0) {
            if (!restart) {
                break;
            }
            restart();
            delivered = 0;
        }
    }
    if (error != nullptr) {
        *error = new KzError(1, 1, nullptr, "kzr_query_get_data: %s", why.data());
    }
    return 1;
}

}  // namespace

int kzr_init_resmgr(int version, void** handle, KzError** error) {
    if (handle == nullptr || version != KZR_API_VERSION) {
        return fail(error, -1, "kzr_init_resmgr: bad arguments", "");
    }
    *handle = nullptr;
    // The allocators and the local kind are set before a handle exists, so no query can run ahead
    // of them.
    register_model_allocators();
    register_parms_allocators();
    Connection::setLocalKind(KIND_COMMAND);
    auto h = std::make_unique<KzrHandle>();
    h->config = std::make_unique<KzConfig>();
    string segment_error;
    // The segment when this user may read it; the configuration files otherwise.
    if (h->config->readConfiguration(&segment_error, D_CONFIG) != 1) {
        try {
            h->config->getRawConfigFromFiles();
        } catch (KzError* e) {
            // The new error takes the caught one as its cause; with nowhere to report, the caught
            // one is deleted here instead. Returning frees h, and the static pointers have not
            // been touched yet.
            if (error != nullptr) {
                *error = new KzError(1, 1, e, "kzr_init_resmgr: Could not obtain configuration data.");
            } else {
                delete e;
            }
            return -2;
        }
    }
    // Set only after the configuration has loaded: a failed load destroys h, and a pointer set
    // earlier would be left dangling.
    NetProcess::theConfig = h->config.get();
    h->process.config = h->config.get();
    // The machines of the configuration in the process's machine table, as a daemon has them: the steps
    // of an answer name their machines, which decoding finds there.
    Vector<string> machines(0, 64);
    KzConfig::machineList(machines);
    for (int i = 0; i < machines.size(); ++i) {
        // Only the table entry is wanted, so the reference is adopted by a temporary that drops it
        // at the end of the statement.
        Ref<Machine>::adopt(Machine::find_machine(machines[i].data(), 1), kLabel);
    }
    h->process.localHostName = KzConfig::local_host_name();
    Vector<string> list;
    if (const KzStanza* c = KzConfig::this_cluster) {
        c->get_list(KW_RESOURCE_MGR_LIST, list);
    }
    // An empty name is allowed here, as managers leaves it out.
    h->process.currentResourceManager = list.size() > 0 ? list[0] : string();
    ResourceManagerApiProcess::theResourceManagerApiProcess = &h->process;
    *handle = h.release();
    return 0;
}

int kzr_query_set(void* handle, void** query, int type, int filter_count, kzr_query_filter* filters,
                  KzError** error) {
    if (handle == nullptr || query == nullptr || filter_count < 0 ||
        (filter_count > 0 && filters == nullptr)) {
        return fail(error, -1, "kzr_query_set: bad arguments", "");
    }
    if (type != KZR_QUERY_JOBS && type != KZR_QUERY_MACHINES && type != KZR_QUERY_REGIONS &&
        type != KZR_QUERY_WLMSTAT) {
        return fail(error, -3, "kzr_query_set: this query type is not served", "");
    }
    // Owned here until it is released into *query, so the returns for an unknown filter kind free
    // it and leave *query as it was.
    auto q = std::make_unique<KzrQuery>();
    q->type = type;
    QueryParms& p = q->parms;
    p.cmdCode(query_code(type));
    p.uid(static_cast<int>(::getuid()));
    // The user id is always sent; the name is added only when the password database knows the id.
    if (struct passwd* pw = ::getpwuid(::getuid())) {
        p.userName(pw->pw_name);
    }
    int flags = 0;
    if (type == KZR_QUERY_WLMSTAT) {
        // The workload figures of the step of a step filter, asked of the execution daemon of a machine.
        for (int i = 0; i < filter_count; ++i) {
            if (filters[i].kind != KZR_FILTER_STEPS) {
                return fail(error, -1, "kzr_query_set: unknown filter kind", "");
            }
            // Filter lists end with a null pointer, and a null list adds nothing.
            for (char** t = filters[i].list; t != nullptr && *t != nullptr; ++t) {
                p.list(QueryParms::L_STEPS).insert(string(*t));
            }
        }
        p.flags(QueryParms::Q_STEP_IDS);
        *query = q.release();
        return 0;
    }
    if (type != KZR_QUERY_JOBS) {
        // The machine query: every machine (0x01), or the hosts of a host filter (0x40); regions: all.
        for (int i = 0; i < filter_count; ++i) {
            if (type != KZR_QUERY_MACHINES || filters[i].kind != KZR_FILTER_HOSTS) {
                return fail(error, -1, "kzr_query_set: unknown filter kind", "");
            }
            for (char** t = filters[i].list; t != nullptr && *t != nullptr; ++t) {
                p.list(QueryParms::L_HOSTS).insert(string(*t));
            }
        }
        // The number of filters decides, not the number of hosts: a host filter with an empty list
        // still sends 0x40 and does not turn into a query for all machines.
        p.flags(filter_count > 0 ? 0x40 : QueryParms::Q_ALL);
        *query = q.release();
        return 0;
    }
    for (int i = 0; i < filter_count; ++i) {
        int list;
        switch (filters[i].kind) {
            case KZR_FILTER_USERS:
                list = QueryParms::L_USERS;
                flags |= 0x08;
                break;
            case KZR_FILTER_JOBS:
                // Job and step filters set no flag of their own; their filled lists are what keeps
                // the query from becoming one for everything below.
                list = QueryParms::L_JOBS;
                break;
            case KZR_FILTER_STEPS:
                list = QueryParms::L_STEPS;
                break;
            case KZR_FILTER_HOSTS:
                list = QueryParms::L_HOSTS;
                flags |= 0x40;
                break;
            default:
                return fail(error, -1, "kzr_query_set: unknown filter kind", "");
        }
        for (char** t = filters[i].list; t != nullptr && *t != nullptr; ++t) {
            p.list(list).insert(string(*t));
        }
    }
    // No filter gives 0x01. Users together with hosts give 0x08 | 0x40 = 0x48. A filter naming
    // only jobs leaves the selection bits at 0, because its list is not empty. The positional bit
    // is added in each case, and ask reads it to choose how the answer is decoded.
    p.flags((flags == 0 && p.list(QueryParms::L_JOBS).size() == 0 && p.list(QueryParms::L_STEPS).size() == 0
                 ? 0x01
                 : flags) |
            QueryParms::Q_POSITIONAL_ANSWER);
    *query = q.release();
    return 0;
}

namespace {

// Runs the query and keeps the objects of type T of its answer in kept, with the NULL-terminated array
// handed out in array.
template <class T>
int get_data(void* handle, void* query, int type, std::vector<Ref<T>>& kept, std::vector<T*>& array,
             T*** result, KzError** error) {
    if (handle == nullptr || query == nullptr || result == nullptr) {
        return fail(error, -1, "kzr_query_get_data: bad arguments", "");
    }
    auto* h = static_cast<KzrHandle*>(handle);
    auto* q = static_cast<KzrQuery*>(query);
    *result = nullptr;
    if (q->type != type) {
        return fail(error, -1, "kzr_query_get_data: the result does not match the query type", "");
    }
    // From here on the array of an earlier run is no longer valid, even if this run fails.
    kept.clear();
    array.clear();
    // Collected apart from kept, so that a failed run leaves the query empty and not half filled.
    std::vector<Ref<T>> got;
    int rc = ask_managers(
        *h, query_code(q->type), q->parms,
        [&](Element* e) {
            // Objects of another type are passed over without ending the answer. The Ref made here
            // keeps the object alive after ask discards its own hold on it.
            if (auto* object = dynamic_cast<T*>(e)) {
                got.emplace_back(object, kLabel);
            }
            return true;
        },
        [&] { got.clear(); }, error);
    if (rc != 0) {
        return rc;
    }
    kept = std::move(got);
    for (Ref<T>& o : kept) {
        array.push_back(o.get());
    }
    // An empty answer is a success with a null result, so callers must test the pointer before
    // walking it. Two objects give an array of three, the last one null.
    if (!array.empty()) {
        // The null goes in before data() is taken, because push_back may move the array.
        array.push_back(nullptr);
        *result = array.data();
    }
    return 0;
}

}  // namespace

int kzr_query_get_data(void* handle, void* query, int, int, Job*** result, KzError** error) {
    auto* q = static_cast<KzrQuery*>(query);
    // The query is tested here because its members are named in the call; get_data checks the
    // handle and result. The two unnamed int arguments are ignored.
    return q == nullptr ? fail(error, -1, "kzr_query_get_data: bad arguments", "")
                        : get_data(handle, query, KZR_QUERY_JOBS, q->jobs, q->array, result, error);
}

int kzr_query_get_data(void* handle, void* query, int, int, KzMachine*** result, KzError** error) {
    auto* q = static_cast<KzrQuery*>(query);
    return q == nullptr
               ? fail(error, -1, "kzr_query_get_data: bad arguments", "")
               : get_data(handle, query, KZR_QUERY_MACHINES, q->machines, q->machine_array, result, error);
}

int kzr_query_get_data(void* handle, void* query, int, int, KzRegion*** result, KzError** error) {
    auto* q = static_cast<KzrQuery*>(query);
    return q == nullptr
               ? fail(error, -1, "kzr_query_get_data: bad arguments", "")
               : get_data(handle, query, KZR_QUERY_REGIONS, q->regions, q->region_array, result, error);
}

namespace {

// The stream port of the execution daemon of host: its machine stanza's, else the cluster's.
int startd_port(const char* host) {
    // Uses the configuration that kzr_init_resmgr loaded and reads none itself, unlike
    // kz_startd_stream_port, so a handle must have been initialised before.
    const KzStanza* values = KzConfig::get_stanza(string(host), KZ_MACHINE_STANZA);
    if (values == nullptr) {
        values = KzConfig::this_cluster;
    }
    int port = values != nullptr ? values->get_int(KW_STARTD_STREAM_PORT) : 0;
    return port > 0 && port < 65536 ? port : 9611;
}

}  // namespace

// Chosen by the type of result; the fourth argument is a host name here. The handle is ignored,
// since the daemon on that host is asked directly and no manager takes part.
int kzr_query_get_data(void*, void* query, int, const char* host, WlmStat*** result, KzError** error) {
    auto* q = static_cast<KzrQuery*>(query);
    if (q == nullptr || host == nullptr || *host == '\0' || result == nullptr) {
        return fail(error, -1, "kzr_query_get_data: bad arguments", "");
    }
    *result = nullptr;
    if (q->type != KZR_QUERY_WLMSTAT) {
        return fail(error, -1, "kzr_query_get_data: the result does not match the query type", "");
    }
    q->stats.clear();
    q->stat_array.clear();
    string why;
    std::unique_ptr<ClientStream> stream(Connection::openStream(host, startd_port(host), nullptr, &why));
    if (!stream) {
        return fail(error, 1, "kzr_query_get_data: ", why.data());
    }
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_STARTD, 97);
    stream->encode();
    stream->set_command(word);
    Element* e = &q->parms;
    if (!stream->route(word) || !stream->route(e) || !stream->endofrecord(1)) {
        return fail(error, 1, "kzr_query_get_data: the query could not be sent", "");
    }
    stream->decode();
    int answer = 0;
    if (!stream->skiprecord() || !stream->route(answer)) {
        return fail(error, 1, "kzr_query_get_data: no answer came", "");
    }
    // Only 3 lets the call read on; any other answer ends it with -1 and leaves the result null.
    if (answer != 3) {
        return fail(error, -1, "kzr_query_get_data: the execution daemon refused the query", "");
    }
    int present = 0;
    WlmStat figures;
    // A present value of 0 is a complete answer without figures: the call returns 0 and the result
    // stays null.
    if (!stream->route(present) || (present != 0 && !figures.route(*stream))) {
        return fail(error, 1, "kzr_query_get_data: the answer broke off", "");
    }
    if (present != 0) {
        q->stats.push_back(figures);
        // Points into stats, so the figures must be stored first and stats left alone while the
        // caller uses the array.
        q->stat_array = {&q->stats[0], nullptr};
        *result = q->stat_array.data();
    }
    return 0;
}

int kzr_query_each(void* handle, void* query, int sorted, int (*each)(Job* job, void* arg), void* arg,
                   KzError** error) {
    if (handle == nullptr || query == nullptr || each == nullptr) {
        return fail(error, -1, "kzr_query_each: bad arguments", "");
    }
    auto* h = static_cast<KzrHandle*>(handle);
    auto* q = static_cast<KzrQuery*>(query);
    QueryParms& p = q->parms;
    // The sort bit is cleared first, so a query that is run sorted and then unsorted does not
    // carry it over.
    int plain = p.flags() & ~QueryParms::Q_SORTED_ANSWER;
    p.flags(sorted ? plain | QueryParms::Q_SORTED_ANSWER : plain);
    int rc = ask_managers(
        *h, 31, p,
        [&](Element* e) {
            auto* job = dynamic_cast<Job*>(e);
            // The job is only lent to each for the length of the call. A nonzero return stops the
            // answer, and the call then ends with 1 and an error saying that the answer was not
            // taken.
            return job == nullptr || each(job, arg) == 0;
        },
        nullptr, error);
    // Takes the sort bit out again, whether or not the run succeeded, so that a later run of this
    // query through kzr_query_get_data is not affected.
    p.flags(plain);
    return rc;
}

namespace {

// One request to the resource manager (then its alternates, in order) on a new connection: write puts the
// body, the answer is one int. The answer of the first manager that gave one; -1 (why set) when none did.
int ask_one_int(KzrHandle& h, int code, const std::function<bool(ClientStream&)>& write, string& why) {
    const KzStanza* v = KzConfig::local_values();
    int port = v != nullptr ? v->get_int(KW_RESOURCE_MGR_STREAM_PORT) : 9618;
    why = "no resource manager is configured";
    // write is called afresh for each manager that could be connected to, so it must give the same
    // body every time. The next manager is tried after a failed connection, a failed send or a
    // missing answer.
    for (const string& host : managers(h.process)) {
        std::unique_ptr<ClientStream> stream(Connection::openStream(host.data(), port, nullptr, &why));
        if (!stream) {
            continue;
        }
        unsigned int word = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, code);
        stream->encode();
        stream->set_command(word);
        if (!stream->route(word) || !write(*stream) || !stream->endofrecord(1)) {
            why = "the request could not be sent";
            continue;
        }
        stream->decode();
        int answer = -1;
        if (!stream->skiprecord() || !stream->route(answer)) {
            why = "no answer came";
            continue;
        }
        h.process.currentResourceManager = host;
        // A negative answer from a manager is returned as it is and looks the same to the caller
        // as no answer at all.
        return answer;
    }
    return -1;
}

}  // namespace

int kzr_fence_schedd(void* handle, const char* host, int fence, KzError** error) {
    if (handle == nullptr || host == nullptr || *host == '\0' || (fence != 0 && fence != 1)) {
        return fail(error, -1, "kzr_fence_schedd: bad arguments", "");
    }
    auto* h = static_cast<KzrHandle*>(handle);
    string why;
    string name(host);
    int answer = ask_one_int(
        *h, KZR_FENCE_SCHEDD_CODE,
        [&](ClientStream& s) {
            // A copy, because route works on a variable by reference. The body is the action
            // followed by the host name.
            int action = fence;
            return s.route(action) && s.route(name);
        },
        why);
    // Zero and above is the manager's own result and goes back unchanged, so a return other than
    // -1 still has to be read as its verdict.
    if (answer < 0) {
        return fail(error, -1, "kzr_fence_schedd: ", why.data());
    }
    return answer;
}

int kzr_query_free_data(void*, void** query, KzError**) {
    if (query != nullptr) {
        // Frees the results along with the query, so arrays and objects obtained from it must not
        // be used afterwards unless the caller holds its own reference. A *query that is already
        // null does no harm.
        delete static_cast<KzrQuery*>(*query);
        *query = nullptr;
    }
    return 0;
}

int kzr_free_resmgr(void** handle, KzError**) {
    if (handle == nullptr || *handle == nullptr) {
        return 0;
    }
    auto* h = static_cast<KzrHandle*>(*handle);
    // The static pointers are cleared only if they belong to this handle. If A and then B are
    // initialised, freeing A leaves B's in place. Both comparisons need h and so come before the
    // delete.
    if (ResourceManagerApiProcess::theResourceManagerApiProcess == &h->process) {
        ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;
    }
    if (NetProcess::theConfig == h->config.get()) {
        NetProcess::theConfig = nullptr;
    }
    delete h;
    *handle = nullptr;
    return 0;
}

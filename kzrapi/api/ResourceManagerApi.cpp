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
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/TransAction.h"

ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

namespace {

constexpr const char* kLabel = "kzr_query";

// One prepared query and, once it has run, its result.
struct KzrQuery {
    int type = KZR_QUERY_JOBS;
    QueryParms parms{0};
    std::vector<Ref<Job>> jobs;
    std::vector<Job*> array;
};

struct KzrHandle {
    ResourceManagerApiProcess process;
    std::unique_ptr<KzConfig> config;
};

int fail(KzError** error, int code, const char* text, const char* detail = "") {
    if (error != nullptr) {
        *error = new KzError(1, 1, nullptr, "%s%s", text, detail);
    }
    return code;
}

// The resource manager and its alternates, the one asked last first.
std::vector<string> managers(const ResourceManagerApiProcess& p) {
    std::vector<string> out;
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

// Sends the query on a new connection to host and hands each job of the answer to take as it is decoded;
// false when no complete answer came (take answering false also ends the answer). delivered counts the jobs
// handed over, so that a caller knows whether an answer that broke off had already given some.
bool ask(const string& host, int port, QueryParms& parms, const std::function<bool(Ref<Job>)>& take,
         long& delivered, string& why) {
    std::unique_ptr<ClientStream> stream(Connection::openStream(host.data(), port, nullptr, &why));
    if (!stream) {
        return false;
    }
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, 31);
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
    auto hand_over = [&](Ref<Job> job) {
        ++delivered;
        if (!take(std::move(job))) {
            why = "the answer was not taken";
            return false;
        }
        return true;
    };
    // A positional answer (asked for by kzr_query_set): each job after an int 1, an int 0 after the last.
    if ((parms.flags() & QueryParms::Q_POSITIONAL_ANSWER) != 0) {
        for (;;) {
            int present = 0;
            if (!stream->route(present) || (present != 0 && present != 1)) {
                why = "the answer broke off";
                return false;
            }
            if (present == 0) {
                break;
            }
            Ref<Job> job(Job::_allocFcn(), kLabel);
            if (!job->routeFastPath(*stream)) {
                why = "the answer broke off";
                return false;
            }
            if (!hand_over(std::move(job))) {
                return false;
            }
        }
    }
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
        if (auto* job = dynamic_cast<Job*>(got)) {
            if (!hand_over(Ref<Job>(job, kLabel))) {
                return false;
            }
        } else {
            kz_discard_received(got);
        }
    }
    unsigned int end = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, 0);
    stream->encode();
    stream->set_command(end);
    if (stream->route(end)) {
        stream->endofrecord(1);
    }
    return true;
}

// Asks the resource manager and its alternates in turn until one answers whole. After an answer that broke
// off, the next is asked once restart has dropped the jobs taken from it; without restart (the jobs were
// used already) only while none was taken. 0, or 1 with *error set.
int ask_managers(KzrHandle& h, QueryParms& parms, const std::function<bool(Ref<Job>)>& take,
                 const std::function<void()>& restart, KzError** error) {
    const KzStanza* v = KzConfig::local_values();
    int port = v != nullptr ? v->get_int(KW_RESOURCE_MGR_STREAM_PORT) : 9618;
    string why = "no resource manager is configured";
    long delivered = 0;
    for (const string& host : managers(h.process)) {
        if (ask(host, port, parms, take, delivered, why)) {
            h.process.currentResourceManager = host;
            return 0;
        }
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
            if (error != nullptr) {
                *error = new KzError(1, 1, e, "kzr_init_resmgr: Could not obtain configuration data.");
            } else {
                delete e;
            }
            return -2;
        }
    }
    NetProcess::theConfig = h->config.get();
    h->process.config = h->config.get();
    // The machines of the configuration in the process's machine table, as a daemon has them: the steps
    // of an answer name their machines, which decoding finds there.
    Vector<string> machines(0, 64);
    KzConfig::machineList(machines);
    for (int i = 0; i < machines.size(); ++i) {
        Ref<Machine>::adopt(Machine::find_machine(machines[i].data(), 1), kLabel);
    }
    h->process.localHostName = KzConfig::local_host_name();
    Vector<string> list;
    if (const KzStanza* c = KzConfig::this_cluster) {
        c->get_list(KW_RESOURCE_MGR_LIST, list);
    }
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
    if (type != KZR_QUERY_JOBS) {
        return fail(error, -3, "kzr_query_set: this query type is not served", "");
    }
    auto q = std::make_unique<KzrQuery>();
    q->type = type;
    QueryParms& p = q->parms;
    p.cmdCode(31);
    p.uid(static_cast<int>(::getuid()));
    if (struct passwd* pw = ::getpwuid(::getuid())) {
        p.userName(pw->pw_name);
    }
    int flags = 0;
    for (int i = 0; i < filter_count; ++i) {
        int list;
        switch (filters[i].kind) {
            case KZR_FILTER_USERS:
                list = QueryParms::L_USERS;
                flags |= 0x08;
                break;
            case KZR_FILTER_JOBS:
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
    p.flags((flags == 0 && p.list(QueryParms::L_JOBS).size() == 0 && p.list(QueryParms::L_STEPS).size() == 0
                 ? 0x01
                 : flags) |
            QueryParms::Q_POSITIONAL_ANSWER);
    *query = q.release();
    return 0;
}

int kzr_query_get_data(void* handle, void* query, int, int, Job*** result, KzError** error) {
    if (handle == nullptr || query == nullptr || result == nullptr) {
        return fail(error, -1, "kzr_query_get_data: bad arguments", "");
    }
    auto* h = static_cast<KzrHandle*>(handle);
    auto* q = static_cast<KzrQuery*>(query);
    *result = nullptr;
    q->jobs.clear();
    q->array.clear();
    std::vector<Ref<Job>> jobs;
    int rc = ask_managers(
        *h, q->parms,
        [&](Ref<Job> job) {
            jobs.push_back(std::move(job));
            return true;
        },
        [&] { jobs.clear(); }, error);
    if (rc != 0) {
        return rc;
    }
    q->jobs = std::move(jobs);
    for (Ref<Job>& j : q->jobs) {
        q->array.push_back(j.get());
    }
    if (!q->array.empty()) {
        q->array.push_back(nullptr);
        *result = q->array.data();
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
    int plain = p.flags() & ~QueryParms::Q_SORTED_ANSWER;
    p.flags(sorted ? plain | QueryParms::Q_SORTED_ANSWER : plain);
    int rc = ask_managers(
        *h, p, [&](Ref<Job> job) { return each(job.get(), arg) == 0; }, nullptr, error);
    p.flags(plain);
    return rc;
}

int kzr_query_free_data(void*, void** query, KzError**) {
    if (query != nullptr) {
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

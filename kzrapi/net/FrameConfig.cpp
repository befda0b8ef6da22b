// The frame's side of the cluster configuration: reading it at start-up and on SIGHUP, and the settings the
// frame takes from it (NetProcess.h, "The cluster configuration").
#include <cstdio>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/process/LookupCache.h"

namespace {

// The keywords of one daemon kind's log and ports (kNone where the kind has none).
constexpr int kNone = -1;

struct DaemonKeywords {
    int kind;
    int log;
    int max_log;
    int debug;
    int log_buffer;
    int trunc;
    int stream_port;
    int dgram_port;
    int status_port;
};

const DaemonKeywords kDaemonKeywords[] = {
    {KIND_SCHEDD, KW_SCHEDD_LOG, KW_MAX_SCHEDD_LOG, KW_SCHEDD_DEBUG, KW_SCHEDD_LOG_BUFFER,
     KW_TRUNC_SCHEDD_LOG_ON_OPEN, KW_SCHEDD_STREAM_PORT, kNone, KW_SCHEDD_STATUS_PORT},
    {KIND_STARTD, KW_STARTD_LOG, KW_MAX_STARTD_LOG, KW_STARTD_DEBUG, KW_STARTD_LOG_BUFFER,
     KW_TRUNC_STARTD_LOG_ON_OPEN, KW_STARTD_STREAM_PORT, KW_STARTD_DGRAM_PORT, kNone},
    {KIND_STARTER, KW_STARTER_LOG, KW_MAX_STARTER_LOG, KW_STARTER_DEBUG, KW_STARTER_LOG_BUFFER,
     KW_TRUNC_STARTER_LOG_ON_OPEN, kNone, kNone, kNone},
    {KIND_MASTER, KW_MASTER_LOG, KW_MAX_MASTER_LOG, KW_MASTER_DEBUG, KW_MASTER_LOG_BUFFER,
     KW_TRUNC_MASTER_LOG_ON_OPEN, KW_MASTER_STREAM_PORT, KW_MASTER_DGRAM_PORT, kNone},
    {KIND_CENTRAL_MANAGER, KW_NEGOTIATOR_LOG, KW_MAX_NEGOTIATOR_LOG, KW_NEGOTIATOR_DEBUG,
     KW_NEGOTIATOR_LOG_BUFFER, KW_TRUNC_NEGOTIATOR_LOG_ON_OPEN, KW_NEGOTIATOR_STREAM_PORT,
     KW_COLLECTOR_DGRAM_PORT, kNone},
    {KIND_KBDD, KW_KBDD_LOG, KW_MAX_KBDD_LOG, KW_KBDD_DEBUG, KW_KBDD_LOG_BUFFER, KW_TRUNC_KBDD_LOG_ON_OPEN,
     kNone, kNone, kNone},
    {KIND_RESOURCE_MANAGER, KW_RESOURCE_MGR_LOG, KW_MAX_RESOURCE_MGR_LOG, KW_RESOURCE_MGR_DEBUG,
     KW_RESOURCE_MGR_LOG_BUFFER, KW_TRUNC_RESOURCE_MGR_LOG_ON_OPEN, KW_RESOURCE_MGR_STREAM_PORT, kNone,
     kNone},
    {KIND_REGION_MANAGER, KW_REGION_MGR_LOG, KW_MAX_REGION_MGR_LOG, KW_REGION_MGR_DEBUG,
     KW_REGION_MGR_LOG_BUFFER, KW_TRUNC_REGION_MGR_LOG_ON_OPEN, KW_REGION_MGR_STREAM_PORT, kNone, kNone},
};

const DaemonKeywords* keywords_of(int kind) {
    for (const DaemonKeywords& k : kDaemonKeywords) {
        if (k.kind == kind) {
            return &k;
        }
    }
    return nullptr;
}

string first_of(const KzStanza* values, KzKw kw) {
    Vector<string> hosts;
    values->get_list(kw, hosts);
    return hosts.size() > 0 ? hosts[0] : string();
}

// A reason as the configuration module gives it, without its line end, for "...: %s." messages.
string reason_text(const string& why) {
    string r = why.empty() ? string("no reason given") : why;
    // The module's texts may begin with the program's name, which the message gives already.
    const string prefix = string(dprintf_command()) + ": ";
    if (r.length() > prefix.length() && std::strncmp(r.data(), prefix.data(), prefix.length()) == 0) {
        r = string(r.data() + prefix.length());
    }
    while (!r.empty() && (r[r.length() - 1] == '\n' || r[r.length() - 1] == '.')) {
        r = string(r.data(), r.length() - 1);
    }
    return r;
}

}  // namespace

KzConfig* NetProcess::allocateConfig() {
    return new KzConfig;
}

void NetProcess::fillSettings(NetProcessSettings& s) {
    const KzStanza* v = KzConfig::local_values();
    if (v == nullptr) {
        return;
    }
    s.central_manager = first_of(v, KW_CENTRAL_MANAGER_LIST);
    s.resource_manager = first_of(v, KW_RESOURCE_MGR_LIST);
    s.comm_dir = v->get_string(KW_COMM);
    s.spool_dir = v->get_string(KW_SPOOL);
    s.negotiator_port = v->get_int(KW_NEGOTIATOR_STREAM_PORT);
    s.collector_port = v->get_int(KW_COLLECTOR_DGRAM_PORT);
    s.resource_manager_port = v->get_int(KW_RESOURCE_MGR_STREAM_PORT);
    s.region_manager_port = v->get_int(KW_REGION_MGR_STREAM_PORT);
    // The managers' failover time: a manager silent this long is taken over by an alternate.
    long long failover = static_cast<long long>(v->get_int(KW_FAILOVER_HEARTBEAT_INTERVAL)) *
                         v->get_int(KW_FAILOVER_HEARTBEAT_RETRIES);
    s.cm_timeout = failover > 0x7fffffff ? 0x7fffffff : (failover < 0 ? 0 : static_cast<int>(failover));
    s.regmgr_timeout = s.cm_timeout;
    const DaemonKeywords* k = keywords_of(transactionOrigin());
    if (k == nullptr) {
        return;
    }
    s.log_file = v->get_string(static_cast<KzKw>(k->log));
    s.max_log_size = v->get_int64(static_cast<KzKw>(k->max_log));
    s.debug_flags = v->get_string(static_cast<KzKw>(k->debug));
    s.max_log_buffer_size = v->get_int64(static_cast<KzKw>(k->log_buffer));
    s.trunc_on_open = v->get_bool(static_cast<KzKw>(k->trunc)) ? 1 : 0;
    if (k->stream_port != kNone) {
        s.stream_port = v->get_int(static_cast<KzKw>(k->stream_port));
    }
    if (k->dgram_port != kNone) {
        s.dgram_port = v->get_int(static_cast<KzKw>(k->dgram_port));
    }
    if (k->status_port != kNone) {
        s.status_port = v->get_int(static_cast<KzKw>(k->status_port));
    }
}

int NetProcess::loadConfiguration(string& why) {
    if (!settings_.machine_name.empty()) {
        KzConfig::set_local_host_name(settings_.machine_name);
    }
    if (theConfig == nullptr) {
        theConfig = allocateConfig();
    }
    if (theConfig == nullptr) {
        why = "the process has no configuration record";
        return 0;
    }
    if (theConfig->readConfiguration(&why) != 1) {
        return 0;
    }
    // The configured values over the settings in force, then the command line's over them.
    NetProcessSettings s = settings_;
    fillSettings(s);
    for (const auto& option : option_settings_) {
        s.set(option.first.data(), option.second.data());
    }
    settings_ = s;
    return 1;
}

int NetProcess::readStartupConfiguration() {
    if (settings_.no_config) {
        return 0;
    }
    string why;
    if (loadConfiguration(why)) {
        return 0;
    }
    string reason = reason_text(why);
    // The log the options name gets the message as well as standard error.
    if (!settings_.log_file.empty() && init_printer(1) == 0) {
        std::fprintf(stderr, "%s: Cannot read the cluster configuration: %s.\n", dprintf_command(),
                     reason.data());
    }
    dprintfx(D_ALWAYS, "%s: Cannot read the cluster configuration: %s.\n", dprintf_command(), reason.data());
    return -1;
}

int NetProcess::rereadConfiguration() {
    // Accounts, groups and hosts are looked up afresh from now on: a changed account is seen at once.
    lookup_cache::clear();
    if (settings_.no_config) {
        dprintfx(D_ALWAYS, "%s: Running without the cluster configuration; there is none to read again.\n",
                 dprintf_command());
        return 0;
    }
    // The master configuration file may name another segment by now.
    KzConfig::resetMasterConfig();
    if (theConfig != nullptr) {
        theConfig->master_config = nullptr;
    }
    int before = KzConfig::global_config_count.load();
    const NetProcessSettings old = settings_;
    string why;
    if (!loadConfiguration(why)) {
        string reason = reason_text(why);
        dprintfx(D_ALWAYS,
                 "%s: Cannot read the cluster configuration again: %s; configuration %d stays in force.\n",
                 dprintf_command(), reason.data(), before);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Read the cluster configuration again (configuration %d, was %d).\n",
             dprintf_command(), KzConfig::global_config_count.load(), before);
    // The manager queues follow changed managers; the listeners keep their ports until a restart.
    ManagerQueues& q = managerQueues();
    if (settings_.negotiator_port != old.negotiator_port) {
        q.setNegotiatorPort(settings_.negotiator_port);
    }
    if (settings_.collector_port != old.collector_port) {
        q.setCollectorPort(settings_.collector_port);
    }
    if (settings_.resource_manager_port != old.resource_manager_port) {
        q.setResourceManagerPort(settings_.resource_manager_port);
    }
    if (settings_.region_manager_port != old.region_manager_port) {
        q.setRegionManagerPort(settings_.region_manager_port);
    }
    q.setSilenceThresholds(settings_.cm_timeout, settings_.regmgr_timeout);
    if (settings_.central_manager != old.central_manager) {
        q.setCentralManager(settings_.central_manager.data());
    }
    if (settings_.resource_manager != old.resource_manager) {
        q.setResourceManager(settings_.resource_manager.data());
    }
    return 1;
}

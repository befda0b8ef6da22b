// The multicluster objects of the configuration (KzConfig::processZidora and what it calls) and the
// look-ups over them (MultiCluster.h).
#include "kzrapi/config/MultiCluster.h"

#include <strings.h>

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/Machine.h"

namespace {

const char* const kMemberLabel = "KzConfig multicluster vector";

// The member's own stanza comes first, then the cluster stanza's directory, then the fixed one.
// With neither stanza giving anything, "kelda_cert.pem" becomes "/var/kelda/auth/kelda_cert.pem".
string auth_path(const KzStanza* local, KzKw kw, const char* file) {
    string value = local->get_string(kw);
    if (!value.empty()) {
        return value;
    }
    const KzStanza* cluster = KzConfig::this_cluster;
    string dir = cluster != nullptr ? cluster->get_string(KW_CLUSTER_AUTH_DIR) : string("/var/kelda/auth");
    return dir + "/" + file;
}

// The stanza's values into the member (name and flags aside).
void take_stanza(KzMCluster* m, const KzStanza* s) {
    // The member may have been filled by an earlier configuration, so its old hosts go before the
    // new ones are read.
    m->inboundSchedds().clear();
    m->outboundSchedds().clear();
    s->get_list(KW_INBOUND_HOSTS, m->inboundSchedds());
    s->get_list(KW_OUTBOUND_HOSTS, m->outboundSchedds());
    m->set_inboundScheddPort(s->get_int(KW_INBOUND_SCHEDD_PORT));
    m->set_sslPort(s->get_int(KW_SECURE_SCHEDD_PORT));
    // Any value other than "SSL", in whatever case, leaves TLS off for this member.
    m->set_ssl(strcasecmp(s->get_string(KW_MULTICLUSTER_SECURITY).data(), "SSL") == 0 ? 1 : 0);
    int local = s->get_bool(KW_LOCAL) ? 1 : 0;
    m->set_local(local);
    if (local) {
        m->set_tls(s->get_string(KW_SSL_CIPHER_LIST), auth_path(s, KW_SSL_CERTIFICATE_FILE, "kelda_cert.pem"),
                   auth_path(s, KW_SSL_PRIVATE_KEY_FILE, "kelda_private.pem"),
                   auth_path(s, KW_SSL_TRUSTED_CERTIFICATES, "authorized_keys"));
    } else {
        // Also wipes the paths of a member that was LOCAL in the previous configuration and no
        // longer is.
        m->set_tls(string(), string(), string(), string());
    }
    // Both flags are written even when 0, so a keyword removed from the stanza is switched off on
    // a reused member.
    m->set_flags(KzMCluster::MC_SCALE_ACROSS_MAIN, s->get_bool(KW_MAIN_SCALE_ACROSS_CLUSTER) ? 1 : 0);
    m->set_flags(KzMCluster::MC_SCALE_ACROSS_MEMBER, s->get_bool(KW_ALLOW_SCALE_ACROSS_JOBS) ? 1 : 0);
}

int host_in(const Vector<string>& list, const string& host) {
    for (int i = 0; i < list.size(); ++i) {
        if (Machine::nameCompare(list[i].data(), host.data()) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

// The static is built once, on the first call, even when several threads arrive together. Callers
// get a bare pointer and no reference of their own.
KzCluster* KzConfig::processCluster() {
    // Never destroyed: threads may still read it while the process exits.
    static KzCluster* cluster = [] {
        auto* c = new KzCluster();
        c->get_ref("KzConfig::processCluster");
        return c;
    }();
    return cluster;
}

// Gives back the one reference that each entry holds, then empties the vector so that no released
// pointer stays in it.
void KzConfig::releaseMClusterVector(SimpleVector<KzMCluster*>& vector) {
    for (int i = 0; i < vector.size(); ++i) {
        if (vector[i] != nullptr) {
            vector[i]->rel_ref(kMemberLabel);
        }
    }
    vector.clear();
}

// Refills the vector with one member per stanza, reusing the object already known under a name.
// Returns the first LOCAL member with a reference that the caller must release, or null; locals
// receives the count of LOCAL stanzas, which may be more than one.
KzMCluster* KzConfig::generateMultiClusterObjs(SimpleVector<KzMCluster*>& vector, int* locals) {
    static const char* label =
        "static KzMCluster* KzConfig::generateMultiClusterObjs(SimpleVector<KzMCluster*>&, int*)";
    releaseMClusterVector(vector);
    std::vector<string> names;
    KzMCluster* local = nullptr;
    int local_count = 0;
    for_each_stanza(KZ_MULTICLUSTER_STANZA, [&](KzStanza* s) {
        if (s->name() == "default") {
            return;
        }
        // Must be asked before the look-up below, which creates a missing member and would make
        // every name look known. The reference of this first look-up is dropped at the end of the
        // statement.
        bool known =
            static_cast<bool>(Ref<KzMCluster>::adopt(KzMCluster::find_mcluster(s->name().data(), 0), label));
        KzMCluster* m = KzMCluster::find_mcluster(s->name().data(), 1);
        // A member that was known keeps its present up or down state through a reconfiguration.
        if (!known) {
            // A cluster is taken to be up until no job manager of it answers.
            m->set_cluster_up(1);
        }
        take_stanza(m, s);
        names.push_back(s->name());
        // The vector keeps the look-up's reference.
        vector.insert(m);
        // The returned pointer needs a reference beside the vector's. Further LOCAL members are
        // just counted, so that processZidora can refuse them.
        if (m->isLocal()) {
            ++local_count;
            if (local == nullptr) {
                local = m;
                local->get_ref(label);
            }
        }
    });
    // Runs after the loop, when names holds every cluster of this configuration; without stanzas
    // the list is empty.
    KzMCluster::retain_only(names);
    if (locals != nullptr) {
        *locals = local_count;
    }
    return local;
}

// Returns 0, or -1 when the stanzas do not name exactly one LOCAL cluster.
int KzConfig::processZidora(KzCluster* cluster) {
    static const char* label = "virtual int KzConfig::processZidora(KzCluster*)";
    int locals = 0;
    // adopt takes over the reference that the call returned, so it is released on every way out.
    Ref<KzMCluster> local = Ref<KzMCluster>::adopt(generateMultiClusterObjs(mcluster_vector, &locals), label);
    // Without a cluster the members are still rebuilt, but the count of LOCAL stanzas is neither
    // checked nor reported.
    if (cluster == nullptr) {
        return 0;
    }
    const KzStanza* top = this_cluster;
    cluster->set_name(top != nullptr ? top->get_string(KW_CLUSTER_NAME) : string());
    cluster->set_multicluster(top != nullptr && top->get_bool(KW_MULTICLUSTER) ? 1 : 0);
    // Three stanzas with no LOCAL one, or with two, fail here. No stanzas at all pass, and the
    // cluster then gets a null member.
    if (mcluster_vector.size() > 0 && locals != 1) {
        dprintfx(D_ALWAYS,
                 "%s: The configuration names %d multicluster stanzas and %d of them LOCAL; exactly one must "
                 "describe this cluster. Multicluster processing is off.\n",
                 dprintf_command(), mcluster_vector.size(), locals);
        // Both the member and the flag are reset; localMCluster then returns null, and the
        // look-ups built on it answer as for multicluster off.
        cluster->setMCluster(nullptr);
        cluster->set_multicluster(0);
        return -1;
    }
    cluster->setMCluster(local.get());
    return 0;
}

// The flag is tested before the member, so switching it off is enough to hide the local object.
Ref<KzMCluster> localMCluster() {
    KzCluster* cluster = KzConfig::processCluster();
    if (!cluster->multicluster()) {
        return Ref<KzMCluster>();
    }
    return Ref<KzMCluster>::adopt(cluster->getMCluster(), "KzMCluster* KzCluster::getMCluster()");
}

Ref<KzMCluster> remoteMCluster(const string& cluster) {
    static const char* label = "Ref<KzMCluster> remoteMCluster(const string&)";
    Ref<KzMCluster> local = localMCluster();
    // This cluster's own name is turned away here, so a result is a different cluster from the
    // local one. The 0 in the look-up below means that an unknown name is not created.
    if (!local || cluster.empty() || cluster == local->name()) {
        return Ref<KzMCluster>();
    }
    return Ref<KzMCluster>::adopt(KzMCluster::find_mcluster(cluster.data(), 0), label);
}

Ref<KzMCluster> remoteClusterOfSchedd(const string& host) {
    Ref<KzMCluster> local = localMCluster();
    if (!local) {
        return Ref<KzMCluster>();
    }
    for (Ref<KzMCluster>& m : KzMCluster::members()) {
        // The local member is skipped, so a host of this cluster alone is not reported as remote.
        if (m.get() != local.get() && m->isScheddHost(host.data())) {
            return std::move(m);
        }
    }
    return Ref<KzMCluster>();
}

int getRemoteInboundScheddList(const string& cluster, SimpleVector<string>& hosts, string& error) {
    hosts.clear();
    Ref<KzMCluster> local = localMCluster();
    // Must come before remoteMCluster, which also returns null for this cluster's name and would
    // turn the answer 2 into 1. With multicluster off local is null, and every name ends as 1.
    if (local && cluster == local->name()) {
        error = kz_format("The cluster \"%s\" is this cluster.", cluster.data());
        return 2;
    }
    Ref<KzMCluster> remote = remoteMCluster(cluster);
    if (!remote) {
        error = kz_format("The cluster \"%s\" is not a configured cluster.", cluster.data());
        return 1;
    }
    for (int i = 0; i < remote->inboundSchedds().size(); ++i) {
        hosts.insert(remote->inboundSchedds()[i]);
    }
    if (hosts.size() == 0) {
        error = kz_format("No inbound Schedd is configured for cluster \"%s\".", cluster.data());
        return 3;
    }
    return 0;
}

int getRemoteScheddList(const string& cluster, SimpleVector<string>& hosts, string& error) {
    int rc = getRemoteInboundScheddList(cluster, hosts, error);
    // 3 only means that there are no inbound hosts; the outbound ones may still fill the list.
    if (rc != 0 && rc != 3) {
        return rc;
    }
    Ref<KzMCluster> remote = remoteMCluster(cluster);
    for (int i = 0; i < remote->outboundSchedds().size(); ++i) {
        const string& host = remote->outboundSchedds()[i];
        bool known = false;
        // Compares with all hosts taken so far: inbound a, b and outbound b, c give a, b, c.
        for (int j = 0; j < hosts.size() && !known; ++j) {
            known = Machine::nameCompare(hosts[j].data(), host.data()) == 0;
        }
        if (!known) {
            hosts.insert(host);
        }
    }
    if (hosts.size() == 0) {
        error = kz_format("No Schedd is configured for cluster \"%s\".", cluster.data());
        return 3;
    }
    // The call above may have left its text for 3, which no longer applies.
    error = string();
    return 0;
}

// The name only has to be that of a remote cluster; the hosts come from the local member, so the
// list is the same for each remote cluster.
int getLocalOutboundScheddList(const string& cluster, SimpleVector<string>& hosts, string& error) {
    hosts.clear();
    Ref<KzMCluster> local = localMCluster();
    if (!local) {
        error = "Multicluster processing is off.";
        return 1;
    }
    if (!remoteMCluster(cluster)) {
        error = kz_format("The cluster \"%s\" is not a configured remote cluster.", cluster.data());
        return 2;
    }
    for (int i = 0; i < local->outboundSchedds().size(); ++i) {
        hosts.insert(local->outboundSchedds()[i]);
    }
    if (hosts.size() == 0) {
        error = kz_format("No outbound Schedd of cluster \"%s\" is configured.", local->name().data());
        return 3;
    }
    return 0;
}

// local is tested first, which keeps a null member from being used. For this cluster's own name
// the answer is 0, because remoteMCluster returns null for it.
int amIInboundMachine(const string& cluster) {
    Ref<KzMCluster> local = localMCluster();
    return local && remoteMCluster(cluster) && host_in(local->inboundSchedds(), KzConfig::local_host_name());
}

int amIOutboundMachine(const string& cluster) {
    Ref<KzMCluster> local = localMCluster();
    return local && remoteMCluster(cluster) && host_in(local->outboundSchedds(), KzConfig::local_host_name());
}

// Takes no cluster name: membership in either list of the local member is enough, whatever remote
// clusters exist.
int amIGatewayMachine() {
    Ref<KzMCluster> local = localMCluster();
    return local && local->isScheddHost(KzConfig::local_host_name().data());
}

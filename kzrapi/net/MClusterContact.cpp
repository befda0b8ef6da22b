// The multicluster object's contact with other clusters' central managers
// (KzMCluster::requestRemoteCMContact, requestRemoteCMContacts, queueCM): defined here, in the net module
// whose queues and transactions carry it, so that the model depends on nothing above it. Also the
// multicluster link watch (ClusterLinks.h).
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/ClusterLinks.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/RemoteCMContactOutboundTransaction.h"

void KzMCluster::requestRemoteCMContact(KzMCluster* remote) {
    static const char* fn = "void KzMCluster::requestRemoteCMContact(KzMCluster*)";
    if (remote == nullptr || remote == this || remote->isLocal()) {
        return;
    }
    SimpleVector<string> hosts;
    for (int i = 0; i < remote->inboundSchedds().size(); ++i) {
        hosts.insert(remote->inboundSchedds()[i]);
    }
    if (hosts.size() == 0) {
        dprintfx(D_ALWAYS, "%s: Cluster %s has no inbound job manager to name its central manager.\n", fn,
                 remote->name().data());
        return;
    }
    Ref<OutboundTransAction> ask(new RemoteCMContactOutboundTransaction(remote->name(), hosts), fn);
    if (!static_cast<RemoteCMContactOutboundTransaction*>(ask.get())->queueFromCurrent()) {
        dprintfx(D_ALWAYS, "%s: The central manager of cluster %s is not asked for.\n", fn,
                 remote->name().data());
    }
}

void KzMCluster::requestRemoteCMContacts() {
    for (Ref<KzMCluster>& m : members()) {
        if (m.get() != this && !m->isLocal()) {
            requestRemoteCMContact(m.get());
        }
    }
}

int KzMCluster::queueCM(OutboundTransAction* t) {
    static const char* fn = "int KzMCluster::queueCM(OutboundTransAction*)";
    if (t == nullptr) {
        return 0;
    }
    // The hand-over: released here unless a queue takes it.
    Ref<OutboundTransAction> held(t, fn);
    string cm = centralManager();
    if (!flagIsSet(MC_CM_CONTACTED) || cm.empty()) {
        dprintfx(
            D_ALWAYS,
            "%s: The central manager of cluster %s has not been contacted; transaction %d is not sent.\n", fn,
            name_.data(), t->code());
        return 0;
    }
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(cm.data(), 1), fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: No machine object for central manager %s of cluster %s; transaction %d is not "
                 "sent.\n",
                 fn, cm.data(), name_.data(), t->code());
        return 0;
    }
    // The clusters of a scale-across multicluster share one MUNGE domain: the negotiator is reached on its
    // own port, as this cluster's is.
    int port = negotiatorPort();
    if (port <= 0) {
        port = MachineQueues::daemonPortOf(cm, MachineQueues::kNegotiator, SOCKET_STREAM);
    }
    return km->queues().queueTransaction(MachineQueues::kNegotiator, port, t, SOCKET_STREAM, 0);
}

namespace {

std::mutex& links_lock() {
    static auto* m = new std::mutex();
    return *m;
}

// Per cluster name, the job managers whose last connection could not be made.
std::map<std::string, std::vector<std::string>>& unreachable() {
    static auto* m = new std::map<std::string, std::vector<std::string>>();
    return *m;
}

// The entry of hosts that names host (Machine::nameCompare), or the end.
std::vector<std::string>::iterator named(std::vector<std::string>& hosts, const string& host) {
    return std::find_if(hosts.begin(), hosts.end(), [&](const std::string& h) {
        return Machine::nameCompare(h.c_str(), host.data()) == 0;
    });
}

}  // namespace

void note_remote_schedd_link(const string& host, bool made) {
    Ref<KzMCluster> cluster = remoteClusterOfSchedd(host);
    if (!cluster || cluster->isLocal()) {
        return;
    }
    bool none_answers = false;
    {
        std::lock_guard<std::mutex> lock(links_lock());
        std::vector<std::string>& failed = unreachable()[cluster->name().data()];
        auto entry = named(failed, host);
        if (made) {
            if (entry != failed.end()) {
                failed.erase(entry);
            }
        } else {
            if (entry == failed.end()) {
                failed.push_back(host.data());
            }
            none_answers = true;
            for (Vector<string>* list : {&cluster->inboundSchedds(), &cluster->outboundSchedds()}) {
                for (int i = 0; i < list->size(); ++i) {
                    if (named(failed, (*list)[i]) == failed.end()) {
                        none_answers = false;
                    }
                }
            }
        }
    }
    auto* process = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    if (process == nullptr) {
        return;
    }
    const bool up = cluster->flagIsSet(KzMCluster::MC_CLUSTER_UP) != 0;
    if (made && !up) {
        dprintfx(D_ALWAYS, "%s: Job manager %s of cluster %s answers again: the cluster is up.\n",
                 dprintf_command(), host.data(), cluster->name().data());
        process->startClusterUpThread(cluster.get());
    } else if (!made && none_answers && up) {
        dprintfx(D_ALWAYS,
                 "%s: No job manager of cluster %s answers (last tried: %s): the cluster is down.\n",
                 dprintf_command(), cluster->name().data(), host.data());
        process->startClusterDownThread(cluster.get());
    }
}

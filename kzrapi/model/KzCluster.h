// KzCluster: the record of a cluster: its name, whether it takes part in a multicluster, the central
// manager its job manager uses, and (in the process's own cluster) the local multicluster object, the
// KzMCluster that stands for this cluster among the clusters of the multicluster.
//
// The multicluster object is held with a reference and read under the cluster's lock; getMCluster hands it
// out with a reference for the caller.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Context.h"

class KzMCluster;

// Specification numbers of a cluster's items.
constexpr KZ_Specification KZ_CLUSTER_NAME = 3001;
constexpr KZ_Specification KZ_CLUSTER_MULTICLUSTER = 3002;
constexpr KZ_Specification KZ_CLUSTER_CENTRAL_MANAGER = 3003;

class TessaroVipClient;

class KzCluster : public Context {
public:
    explicit KzCluster(const string& name = string());
    ~KzCluster() override;

    int sub_type() const override { return KZ_CLUSTER_STANZA; }
    const char* type_name() const override { return "KzCluster"; }

    const string& name() const { return name_; }
    void set_name(const string& name) { name_ = name; }
    // Non-zero when the cluster takes part in a multicluster.
    int multicluster() const { return multicluster_; }
    void set_multicluster(int on) { multicluster_ = on; }
    // The central manager the job manager currently uses.
    const string& centralManager() const { return central_manager_; }
    void set_centralManager(const string& host) { central_manager_ = host; }

    // The virtual-IP server of the network from VIPSERVER_LIST (a new client the caller deletes), null when
    // none is configured; and the network of the list's first entry (empty without one).
    static TessaroVipClient* findVipserver(const string& network);
    static string defaultVipNetwork();

    // The local multicluster object with a reference for the caller, or null.
    KzMCluster* getMCluster();
    // Keeps mcluster (with a reference; null drops it) and releases the one held before.
    void setMCluster(KzMCluster* mcluster);

    // This cluster is the main cluster of scale-across scheduling: it takes part in a multicluster and its
    // multicluster object has MC_SCALE_ACROSS_MAIN.
    int isScaleAcrossMain();
    // This cluster is a member of scale-across scheduling other than the main one: its multicluster
    // object has MC_SCALE_ACROSS_MEMBER and not MC_SCALE_ACROSS_MAIN.
    int isScaleAcrossLocal();
    // The scale-across main cluster of the multicluster (the member with MC_SCALE_ACROSS_MAIN, the first
    // in the table's order) with a reference for the caller; null when this cluster takes part in no
    // multicluster or none is the main one.
    KzMCluster* getMainCluster();
    // Passes the request to contact that cluster's central manager on to the local multicluster object,
    // when there is one (under the cluster's lock, shared).
    void requestRemoteCMContact(KzMCluster* remote);

    // List hooks: the key is the cluster's name.
    Element* key() const { return Element::allocate_string(name_); }
    int matches(Element* key) const { return Element::is_string_with(key, name_.data()); }
    static bool indexText(const Element* key, string& text) { return Element::string_key_text(key, text); }
    int enableRoute() const { return 1; }

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

private:
    string name_;
    int multicluster_ = 0;
    string central_manager_;
    Semaphore cluster_lock_;
    Ref<KzMCluster> mcluster_;
};

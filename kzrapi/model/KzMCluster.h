// KzMCluster: one cluster of a multicluster as the process knows it: its name, its central manager, the
// job managers that exchange jobs with it, and its flags word.
//
// The flags word is guarded by the "cluster_cm_lock": MC_SCALE_ACROSS_MAIN (1) marks the main cluster of
// scale-across scheduling, MC_SCALE_ACROSS_MEMBER (2) a member cluster of it, MC_CLUSTER_UP (4) a cluster
// that is up, MC_CM_CONTACTED (8) a cluster whose central manager this process has reached. A change of
// the flags marks KZ_MCLUSTER_FLAGS in the change bits, so that the next encoding of the cluster carries
// it.
//
// The process keeps one object per cluster name in its multicluster table (find_mcluster, locate), which
// holds one reference on each.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/ChangeBits.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class OutboundTransAction;

// Specification numbers of a multicluster member's items.
constexpr KZ_Specification KZ_MCLUSTER_NAME = 76001;
constexpr KZ_Specification KZ_MCLUSTER_CENTRAL_MANAGER = 76002;
constexpr KZ_Specification KZ_MCLUSTER_SSL = 76003;
constexpr KZ_Specification KZ_MCLUSTER_SSL_PORT = 76004;
constexpr KZ_Specification KZ_MCLUSTER_INBOUND_SCHEDDS = 76005;
constexpr KZ_Specification KZ_MCLUSTER_OUTBOUND_SCHEDDS = 76006;
constexpr KZ_Specification KZ_MCLUSTER_FLAGS = 76010;
// The range of the change bits.
constexpr KZ_Specification KZ_MCLUSTER_FIRST_SPEC = 76001;
constexpr KZ_Specification KZ_MCLUSTER_LAST_SPEC = 76010;

class KzMCluster : public Context {
public:
    enum Flag : int {
        MC_SCALE_ACROSS_MAIN = 1,
        MC_SCALE_ACROSS_MEMBER = 2,
        MC_CLUSTER_UP = 4,
        MC_CM_CONTACTED = 8,
    };

    explicit KzMCluster(const string& name = string());
    ~KzMCluster() override;

    int sub_type() const override { return KZ_MULTICLUSTER_STANZA; }
    const char* type_name() const override { return "KzMCluster"; }

    const string& name() const { return name_; }

    // 1 when any bit of mask is set (read under the "cluster_cm_lock", shared).
    int flagIsSet(int mask);
    // Sets (up non-zero) or clears MC_CLUSTER_UP under the "cluster_cm_lock", exclusive; 1 exactly when
    // the bit changed. The flags are marked changed either way.
    int set_cluster_up(int up);
    // Sets (on non-zero) or clears the bits of mask under the lock; marks the flags changed when they did.
    void set_flags(int mask, int on);
    // The whole flags word.
    int flags();

    // The central manager of the cluster this object describes, as its job managers named it, and the
    // stream port of its negotiator (0: not known). Read and written under the "cluster_cm_lock".
    string centralManager();
    void set_centralManager(const string& host);
    int negotiatorPort();
    void set_negotiatorPort(int port);
    int ssl() const { return ssl_; }
    void set_ssl(int ssl) { ssl_ = ssl; }
    int sslPort() const { return ssl_port_; }
    void set_sslPort(int port) { ssl_port_ = port; }
    // The job managers of the cluster this object describes that take jobs from other clusters (inbound)
    // and send jobs to them (outbound): every cluster carries the same stanzas, each naming its own.
    Vector<string>& inboundSchedds() { return inbound_schedds_; }
    Vector<string>& outboundSchedds() { return outbound_schedds_; }
    // The port of that cluster's job managers for plain links (INBOUND_SCHEDD_PORT).
    int inboundScheddPort() const { return inbound_schedd_port_; }
    void set_inboundScheddPort(int port) { inbound_schedd_port_ = port; }
    // 1 for the object of this process's own cluster (the LOCAL stanza).
    int isLocal() const { return local_; }
    void set_local(int local) { local_ = local; }
    // The TLS settings of the LOCAL stanza: cipher list (TLS 1.3 cipher suites; empty: the library's),
    // this cluster's certificate and private key, and the trusted certificates (a file, or a directory
    // whose every file holds certificates).
    const string& cipherList() const { return cipher_list_; }
    const string& certificateFile() const { return certificate_file_; }
    const string& privateKeyFile() const { return private_key_file_; }
    const string& trustedCertificates() const { return trusted_; }
    void set_tls(const string& ciphers, const string& certificate, const string& key, const string& trusted) {
        cipher_list_ = ciphers;
        certificate_file_ = certificate;
        private_key_file_ = key;
        trusted_ = trusted;
    }
    // 1 when host is one of this cluster's configured job managers (inbound or outbound), compared as
    // Machine::nameCompare does.
    int isScheddHost(const char* host) const;

    const ChangeBits& changebits() const { return changes_; }
    void clear_changebits() { changes_.clear(); }

    // Asks this (the local) multicluster object to contact the central manager of the remote cluster:
    // one of that cluster's inbound job managers is asked for it (RemoteCMContact, 322), the others in
    // turn when it cannot be reached; the answer fills the remote object's central manager and negotiator
    // port and sets MC_CM_CONTACTED. Nothing is asked for this cluster itself or for a cluster without
    // inbound job managers (logged). The transactions are the net module's, which defines these members.
    virtual void requestRemoteCMContact(KzMCluster* remote);
    // The same for every other cluster of the multicluster table, in its order.
    void requestRemoteCMContacts();
    // Queues t to the negotiator of the cluster this object describes (its central manager at its
    // negotiator port); the queue owns t from then on. A cluster whose central manager was not contacted
    // gets nothing: t is released and 0 answered (logged). 1 queued.
    int queueCM(OutboundTransAction* t);

    // List hooks: the key is the cluster's name.
    Element* key() const { return Element::allocate_string(name_); }
    int matches(Element* key) const { return Element::is_string_with(key, name_.data()); }
    static bool indexText(const Element* key, string& text) { return Element::string_key_text(key, text); }
    int enableRoute() const { return 1; }

    // The table's member of the key's name with a reference for the caller, or null.
    static KzMCluster* locate(Element& key);
    // The table's member of that name with a reference for the caller; with create 1 it is made when the
    // table has none. Null for an empty name.
    static KzMCluster* find_mcluster(const char* name, int create);
    // Drops every member from the table (at shutdown, and between tests).
    static void clear_table();
    // Drops the members whose names are not in names.
    static void retain_only(const std::vector<string>& names);
    // Every member of the table in the order they were made, each held for the caller.
    static std::vector<Ref<KzMCluster>> members();
    static int table_size();

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

private:
    // A received name names a member without one; a named member keeps its name (the table's key).
    void take_received_name(const string& name);
    void store_flags(const char* fn, int value);

    string name_;
    Semaphore cluster_cm_lock_;
    int flags_ = 0;
    ChangeBits changes_;
    string central_manager_;
    int negotiator_port_ = 0;
    int ssl_ = 0;
    int ssl_port_ = 0;
    Vector<string> inbound_schedds_;
    Vector<string> outbound_schedds_;
    int inbound_schedd_port_ = 0;
    int local_ = 0;
    string cipher_list_;
    string certificate_file_;
    string private_key_file_;
    string trusted_;
};

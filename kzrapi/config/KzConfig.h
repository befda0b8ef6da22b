// KzConfig: the process's configuration.
//
// The configuration in force is one set of stanzas (KzStanzaSet) that the class holds for the whole
// process: KzConfig::this_cluster is its cluster stanza, find_stanza/get_stanza/select_tree reach the
// others, and global_config_count counts how often a configuration was installed. A new configuration is
// always read aside (from the files, the shared-memory segment or raw buffers) and installed in one step
// only when it was read without a fault; the stanzas it replaces stay alive until the installation after
// next, so a pointer taken from get_stanza (or this_cluster) stays usable for a whole reconfiguration.
// Reconfiguration runs under the process's configuration lock (the daemons' SemaphoreConfig), which
// transactions hold shared; code that holds that lock sees one configuration throughout.
//
// A KzConfig object is the process's configuration object (KzNetProcess::theConfig); each daemon makes
// its own subclass (KzConfigSchedd, KzConfigStartd ... in DaemonConfig.h) whose fillRecord takes the
// values that daemon keeps. The object reads the configuration: readConfiguration() for every program
// (from the segment), getRawConfigFromFiles() and the segment writers for the configurator.
#pragma once

#include <atomic>
#include <ctime>

#include "kzrapi/config/ConfigContext.h"
#include "kzrapi/config/ConfigStringContainer.h"
#include "kzrapi/config/KzConfigStats.h"
#include "kzrapi/config/KzShmConfig.h"
#include "kzrapi/config/KzStanzaSet.h"
#include "kzrapi/config/MasterConfig.h"
#include "kzrapi/stream/datum.h"
#include "kzrapi/lib/SimpleVector.h"

#include <functional>

class KzCluster;
class KzMCluster;

class KzConfig : public ConfigContext {
public:
    KzConfig();
    ~KzConfig() override;

    const char* type_name() const override { return "KzConfig"; }

    // ---- The configuration in force.

    // The cluster stanza (null before the first configuration).
    static KzStanza* this_cluster;
    // The number of configurations installed in this process (0 before the first).
    static std::atomic<int> global_config_count;
    // When the configuration in force was installed: seconds since the epoch and the microseconds within
    // that second (kz_clock; 0 before the first).
    static time_t configTimeStamp();
    static int configMicroSeconds();
    // Set by the master before its first configuration.
    static int configurator_startup;
    // Set by a command that must read the configuration files themselves (kzrctl start, recycle and
    // reconfig: the segment may not exist yet, or may be about to change).
    static int configurator_force_parse;
    // The configuration categories selector of the execution daemon (3 with a run policy).
    static int categories;

    // Walkers of the stanza trees; take the tree's lock (select_tree(kind)->lock) shared around a walk.
    static BT_Path& class_tree_path;
    static BT_Path& user_tree_path;
    static BT_Path& group_tree_path;
    static BT_Path& cluster_tree_path;
    static BT_Path& machine_tree_path;
    static BT_Path& adapter_tree_path;
    static BT_Path& machine_group_tree_path;
    static BT_Path& mcluster_tree_path;
    static BT_Path& region_tree_path;

    // The tree of a stanza kind (its lock, tree and walker), null for a kind without one.
    static KzStanzaTree* select_tree(int kind);
    // The stanza of that name and kind with a reference for the caller, or null. ("kz_cluster",
    // KZ_CLUSTER_STANZA) is the cluster stanza whatever its name. Machines match as KzStanzaSet::find
    // says; adapters are named "machine/adapter".
    static KzStanza* find_stanza(const string& name, int kind);
    // The same without a reference (see the note on retired stanzas above).
    static KzStanza* get_stanza(const string& name, int kind);
    // The stanza of that name and kind, made (empty, with only built-in defaults) when there is none.
    // Without a reference.
    static KzStanza* add_stanza(const string& name, int kind);
    // Empties the configuration in force (this_cluster becomes null).
    static void initialize();
    static void initialize_default() {}
    // Installs set as the configuration in force (set is left empty): global_config_count goes up by one
    // and every new stanza gets that count.
    static void install(KzStanzaSet& set);
    // install(set), then processZidora(processCluster()): every reading of this object goes through it, so
    // the multicluster objects follow each configuration installed. Answers processZidora's result.
    int installConfiguration(KzStanzaSet& set);
    // Calls fn for each stanza of the configuration in force of a kind, in name order, under the tree's
    // lock (shared).
    static void for_each_stanza(int kind, const std::function<void(KzStanza*)>& fn);
    // The machine stanza of this host (see set_local_host_name), null when it has none.
    static KzStanza* local_machine();
    // The host name the configuration is read for: the system's, unless the program set another.
    static string local_host_name();
    static void set_local_host_name(const string& name);

    // Helpers over the cluster stanza.
    // 1 when user is one of KELDA_ADMIN.
    static int isAdministrator(const char* user);
    // The accounting bits of ACCT: 1 A_ON (job history), 2 A_DETAIL, 8 A_RES (reservation history).
    static int accountingFlags();
    // The names of the machine stanzas (the cluster's machine list).
    static int machineList(Vector<string>& out);
    // The value of a keyword for this host: the local machine's stanza when it has one, else the cluster's.
    static const KzStanza* local_values();

    // ---- The master configuration file.

    // The record of the process's master configuration file (read once; null when it cannot be read).
    // The framework keeps it; resetMasterConfig makes the next call read the file again.
    static KzMasterConfig* masterConfig();
    static void resetMasterConfig();
    // Makes record (read by the caller, owned by the framework from now on) the process's record.
    static void setMasterConfig(KzMasterConfig* record);

    // ---- Keys of the configuration segment.

    // The key of attempt n of the key choice (n from 1): the key base plus n. The base is a fixed value of
    // the installation; tests set their own.
    static int generateShmKey(char n);
    static void set_shm_key_base(int base);
    // The key a program reads the configuration from: the master file's KeldaConfigShmKey when it has one
    // (KELDA_SHM_KEY when that key is 0), else generateShmKey(1).
    static int configuredShmKey(const KzMasterConfig* master);

    // ---- Reading the configuration (every program).

    // The configuration segment attached read-only (readers take no lock); null (logged under debug_flags)
    // when there is none or it cannot be used (a segment that root did not make, or that others may write,
    // is not used).
    KzShmConfig* getShm(long debug_flags);
    // Reads the configuration of an attached segment and installs it: 1, or 0 (the reason logged) when the
    // segment holds no complete configuration or it cannot be decoded; then nothing changes.
    int readFromShm(KzShmConfig* segment);
    // Detaches, unlocks and deletes a segment object.
    void releaseShm(KzShmConfig* segment);
    // getShm, readFromShm, releaseShm; then fillRecord. 1 on success, else 0 with the reason in error.
    // Programs call it at start-up and on SIGHUP.
    // log: the flags under which a failure to read is logged (a category that is off keeps it quiet; the
    // reason is in *error all the same).
    int readConfiguration(string* error = nullptr, DebugFlags log = D_ALWAYS);
    // The daemon's record: takes the values this object keeps from the cluster and this host's machine
    // stanza (null when it has none). Called after every successful reading.
    virtual void fillRecord(const KzStanza* cluster, const KzStanza* machine);

    // ---- Reading and writing the configuration (the configurator).

    // The key choice of a refresh: the configured key, then the generated keys 2, 3 ... while the segment
    // found is not a configuration segment or the key holds another user's segment or semaphore set
    // (new_key is then set); stale segments (mode 0700) make deleteShm run when KELDA_CONFIG is not set.
    // Returns the attached segment, locked exclusive. Throws a KzError* without a master configuration
    // record, and after 254 failed attempts.
    KzShmConfig* attachShmForRefresh(int& key, int& new_key);
    // Non-zero when the segment holds the configuration that the configuration files hold now, or, with the
    // configuration in a database, the one the database holds now (the same generation, read under the
    // same master configuration file).
    int isUpToDate(KzShmConfig* segment);
    // Reads the configuration files that the master configuration record names and installs them.
    // Throws a KzError* that lists every fault (file:line: reason) when there is any; nothing is installed
    // then.
    int getRawConfigFromFiles();
    // Reads and checks the configuration files (file, or those the master configuration record names when
    // file is null) and logs what it found: 0 when they hold a configuration without a fault, -1 otherwise
    // (every fault logged with its file and line). The configuration read is installed.
    int checkConfig(const char* file);
    // The configuration is complete as read (values resolved, references checked): nothing to do.
    int refineConfigObjects() { return 0; }
    // The statistics of the configuration in force, with a reference for the caller (null before one).
    static KzConfigStats* getConfigStats();
    static KzConfigStats* configStats() { return getConfigStats(); }
    // The six stanza buffers (classes, users, groups, multiclusters, machine groups, the cluster with its
    // machines, adapters and regions) into entries 0 to 5; code is the transaction code of the stream
    // word (115 for the segment, 79 for raw configuration). Throws a KzError* on a routing failure.
    int prepareShmBuffers(int code, SimpleVector<datum>& buffers);
    // The six and the two string buffers (entries 6 and 7).
    int prepareRawConfigBuffers(SimpleVector<datum>& buffers);
    // Reads six or eight buffers (as made above) and installs them; 1, or 0 with the reason in error (and
    // nothing installed).
    int readRawConfigBuffers(SimpleVector<datum>& buffers, string* error = nullptr);
    // Writes the six buffers into the segment and marks it complete (0744). Throws a KzError* on failure.
    int copyToSharedSegment(KzConfigStats* stats, KzShmConfig* segment, SimpleVector<datum>& buffers);
    // Frees the buffers of entries and sets them to (null, 0).
    static void freeBuffers(SimpleVector<datum>& buffers);

    // ---- The configuration database (kzrdbapi; docs/configuration-database.md).

    // Opens the process's connection pool to the data source dsn (initial and maximum connections as
    // DBConnectionPool::init takes them); the library's trace goes to the process's log. True when a
    // connection could be made; otherwise the reason is logged.
    bool initDBConnectionPool(const char* dsn, int initial, int maximum);
    // Closes the pool (a no-op without one).
    static void terminateDBConnectionPool();
    // The database's schema against this program's: -1 older (or none), 0 the same, 1 newer, -2 when it
    // cannot be read.
    int verifyDBVersion();
    // Reads the configuration from the database and installs it. Throws a KzError* when the database
    // holds none, cannot be read, or holds a configuration with faults (every fault listed); nothing is
    // installed then.
    int getRawConfigFromDB(char* unused);
    // The generation of the configuration stored in the database (raised by every change), through the
    // process's pool; -1 when there is none or it cannot be read (logged).
    static long long databaseGeneration();
    // The database's present state as statistics (the caller's reference): those of the configuration in
    // force with the database's present generation; null when the database cannot be read.
    static KzConfigStats* getDBTimes();
    // Records host as a reader of the configuration (registered by the host by), or removes it: 0, or -1
    // (the reason logged).
    int registerHost(const char* host, const char* by);
    int deregisterHost(const char* host);
    // Appends the hosts registered in the configuration database to hosts (through the process's pool, or
    // one opened for the call): their number; 0 when the configuration is not in a database, there are
    // none, or they cannot be read (logged).
    static int getRegisteredHostList(SimpleVector<string>& hosts);

    // ---- Defaults of the hooks that configuration classes override.

    int insert(KZ_Specification specification, Element* value) override;
    int encode(KzStream&) override { return 0; }
    Element* fetch(KZ_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return ConfigContext::fetch(name); }
    virtual int read() { return readConfiguration() ? 0 : -1; }
    virtual int deleteShm(int keep, int* semaphores, int* segments);
    virtual int updateShm() { return 0; }
    virtual int runConfigurator(string&) { return 0; }
    virtual void clearSubstanzas() {}
    virtual void saveConfigFileStatus() {}
    virtual int inUse() { return display_ref() > 1 ? 1 : 0; }
    virtual int merge(KzConfig*) { return 1; }
    virtual int isUptoDate() { return 0; }
    virtual void* select_substanza_list(int) { return nullptr; }
    virtual int reInit() { return 1; }
    virtual SimpleVector<KzMCluster*>* getMClusterVector() { return &mcluster_vector; }

    // ---- The multicluster (MultiCluster.cpp).

    // The process's cluster record: its name and multicluster switch from the cluster stanza, and the
    // local multicluster object (getMCluster) once a configuration with a LOCAL multicluster stanza was
    // processed. Made on first use; lives as long as the process.
    static KzCluster* processCluster();
    // Builds the multicluster objects of the configuration in force into this object's vector and the
    // process's multicluster table (generateMultiClusterObjs), and makes the LOCAL one cluster's record.
    // 0, or -1 when the configuration names multicluster stanzas and none, or more than one, is LOCAL
    // (logged; the cluster then has no local multicluster object and its multicluster switch is off).
    virtual int processZidora(KzCluster* cluster);
    // One KzMCluster per multicluster stanza (not "default") into vector (each entry held with a reference,
    // those held before released) and the table; members of the table that the configuration no longer
    // names leave it. A member that was in the table keeps its up and contacted flags; a new one starts up.
    // Answers the LOCAL member with a reference for the caller, null when there is none; *locals counts
    // the LOCAL stanzas.
    static KzMCluster* generateMultiClusterObjs(SimpleVector<KzMCluster*>& vector, int* locals);
    // Releases the entries of the vector and empties it.
    static void releaseMClusterVector(SimpleVector<KzMCluster*>& vector);

    // Logs (under D_CONFIG) the value of every keyword that the readers named by the mask read.
    static void print_btree_info(unsigned readers, const char* who);
    static void print_SCHEDD_btree_info() { print_btree_info(R_SCHEDD, "SCHEDD"); }
    static void print_STARTD_btree_info() { print_btree_info(R_STARTD, "STARTD"); }
    static void print_MASTER_btree_info() { print_btree_info(R_MASTER, "MASTER"); }

    // The master configuration record the object works with (the framework's; not owned).
    KzMasterConfig* master_config = nullptr;
    ConfigStringContainer globalNonExpandableConfigStrings;
    ConfigStringContainer globalExpandableConfigStrings;
    SimpleVector<KzMCluster*> mcluster_vector;
    // Set around a reconfiguration that only rebuilds adapters.
    int reconfig_adapters = 0;

private:
    KzMasterConfig* master();
    void fail(const string& reason);
    string last_error_;
    // Decodes the six stanza buffers (by type) into set; false with the reason.
    static bool decode_stanza_buffer(const datum& buffer, int kind, KzStanzaSet& set, string& error);
    static void set_current_stats(KzConfigStats* stats);
};

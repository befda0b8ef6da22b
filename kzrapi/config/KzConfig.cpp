/*
 * Keeps the stanzas the process works with and moves them between configuration files, a shared
 * memory segment and a row of encoded buffers. The readers parse or decode into a staging set of
 * their own and hand it to installConfiguration once it is complete, so a failed reading leaves
 * the set in force alone. Lookups take the lock of the stanza kind's tree. A refresh obtains a
 * locked segment from attachShmForRefresh, encodes the stanzas with prepareShmBuffers and writes
 * them with copyToSharedSegment. Methods that give out bare pointers rely on replaced stanzas and
 * master records being kept until the next replacement.
 */
#include "kzrapi/config/KzConfig.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrdbapi/DBConnectionPool.h"

namespace {

// The configuration in force. Made once and never destroyed, so that no exit-time destructor runs while
// another thread still reads it.
KzStanzaSet& process_set() {
    // Made on first use, so the path references of KzConfig further down can bind to its trees
    // during static initialisation, whatever order the source files are initialised in.
    static KzStanzaSet* set = new KzStanzaSet;
    return *set;
}

// Serialises whole installations and with them the retired list. Lookups do not take it; they rely
// on the tree locks.
std::mutex g_install_mutex;
// The stanzas replaced by the latest installation, released by the next one. Like the set in force, never
// destroyed: they stay usable until the process ends.
std::vector<KzStanza*>& retired_stanzas() {
    static std::vector<KzStanza*>* retired = new std::vector<KzStanza*>;
    return *retired;
}

// Guards both master record pointers. The replaced record stays in g_master_old for one more
// replacement, because masterConfig hands out bare pointers that callers may still be using.
std::mutex g_master_mutex;
KzMasterConfig* g_master = nullptr;
KzMasterConfig* g_master_old = nullptr;

std::mutex g_stats_mutex;
// The statistics of the configuration in force; never destroyed, as a thread may still read them at exit.
Ref<KzConfigStats>& g_stats = *new Ref<KzConfigStats>;

// Guards g_host, the name set by set_local_host_name. While it is empty, local_host_name asks the
// system.
std::mutex g_host_mutex;
string g_host;

int g_key_base = 0x4B5A4300;

// When the configuration in force was installed (microseconds of kz_clock).
std::atomic<long long> g_config_time_us{0};

// The stanza buffers, in the order of the raw-buffer vector.
constexpr int kBufferKinds[6] = {KZ_CLASS_STANZA,        KZ_USER_STANZA,          KZ_GROUP_STANZA,
                                 KZ_MULTICLUSTER_STANZA, KZ_MACHINE_GROUP_STANZA, KZ_CLUSTER_STANZA};

BT_Path& path_of(int kind) {
    return process_set().tree(kind)->path;
}

// The messages of the buffer writer, by buffer.
struct BufferTexts {
    const char* write_default;
    const char* write_rest;
    // Used when the end marker cannot be written or the buffer cannot be flushed; the key printed
    // is then "-1".
    const char* key_error;
    const char* object_error;
};

// Row i belongs to kBufferKinds[i]: prepareShmBuffers indexes both tables with the same number, so
// a change of order in one needs the same change in the other.
constexpr BufferTexts kTexts[6] = {
    {"Write default kz_class stanza.\n", "Write remaining kz_class stanzas.\n",
     "%s: Error routing KzClass key, %s, into buffer.\n",
     "%s: Error routing KzClass object, %s, into buffer.\n"},
    {"Write default user stanza.\n", "Write remaining user stanzas.\n",
     "%s: Error routing KzUser key, %s, into buffer.\n",
     "%s: Error routing KzUser object, %s, into buffer.\n"},
    {"Write default group stanza.\n", "Write remaining group stanzas.\n",
     "%s: Error routing KzGroup key, %s, into buffer.\n",
     "%s: Error routing KzGroup object, %s, into buffer.\n"},
    {"Write default mcluster stanza.\n", "Write mcluster stanzas.\n",
     "%s: Error routing KzMCluster key, %s, into buffer.\n",
     "%s: Error routing KzMCluster object, %s, into buffer.\n"},
    {"Write default machine group stanza.\n", "Write remaining machine group stanzas.\n",
     "%s: Error routing KzMachineGroup key, %s, into buffer.\n",
     "%s: Error routing KzMachineGroup object, %s, into buffer.\n"},
    {"\nWrite default cluster stanza.\n", "Write remaining cluster stanzas.\n",
     "%s: Error routing KzCluster key, %s, into buffer.\n",
     "%s: Error routing KzCluster object, %s, into buffer.\n"},
};

// Writes the name first and the stanza after it, the order in which decode_stanza_buffer reads
// them back. A false result may leave the name alone in the stream, so the caller has to give up
// the whole buffer.
bool route_entry(MemoryStream& s, KzStanza* stanza) {
    StringElement key(stanza->name());
    Element* k = &key;
    Element* o = stanza;
    return s.route(k) != 0 && s.route(o) != 0;
}

// Decodes one element of a buffer into a KzConfigStats.
bool decode_stats(const std::vector<unsigned char>& bytes, KzConfigStats& stats) {
    if (bytes.empty()) {
        return false;
    }
    MemoryStream s(bytes);
    // The target already points at an object, so the decoder fills that one. decode_stanza_buffer
    // passes a null pointer instead where it wants a new element made.
    Element* target = &stats;
    return Element::route_decode(s, target) != 0;
}

bool decode_strings(const datum& d, ConfigStringContainer& out) {
    if (d.dptr == nullptr || d.dsize <= 0) {
        return false;
    }
    // The stream works on a copy of the bytes; the datum stays the caller's to free.
    MemoryStream s(std::vector<unsigned char>(d.dptr, d.dptr + d.dsize));
    s.set_command(0xDA000073);
    Element* target = &out;
    return Element::route_decode(s, target) != 0;
}

}  // namespace

// The cluster stanza in force, or null before a cluster is installed or added. It is a borrowed
// pointer that install sets anew each time.
KzStanza* KzConfig::this_cluster = nullptr;
// Raised by one with each installation; stanzas carry the count of the installation they came
// with.
std::atomic<int> KzConfig::global_config_count{0};
int KzConfig::configurator_startup = 0;
int KzConfig::configurator_force_parse = 0;
int KzConfig::categories = 0;

BT_Path& KzConfig::class_tree_path = path_of(KZ_CLASS_STANZA);
BT_Path& KzConfig::user_tree_path = path_of(KZ_USER_STANZA);
BT_Path& KzConfig::group_tree_path = path_of(KZ_GROUP_STANZA);
BT_Path& KzConfig::cluster_tree_path = path_of(KZ_CLUSTER_STANZA);
BT_Path& KzConfig::machine_tree_path = path_of(KZ_MACHINE_STANZA);
BT_Path& KzConfig::adapter_tree_path = path_of(KZ_ADAPTER_STANZA);
BT_Path& KzConfig::machine_group_tree_path = path_of(KZ_MACHINE_GROUP_STANZA);
BT_Path& KzConfig::mcluster_tree_path = path_of(KZ_MULTICLUSTER_STANZA);
BT_Path& KzConfig::region_tree_path = path_of(KZ_REGION_STANZA);

KzConfig::KzConfig() : ConfigContext("KzConfig"), mcluster_vector(0, 5) {}

KzConfig::~KzConfig() {
    releaseMClusterVector(mcluster_vector);
}

// ---- The configuration in force.

KzStanzaTree* KzConfig::select_tree(int kind) {
    return process_set().tree(kind);
}

// Returns the stanza with a reference that the caller must release, or null when the kind has no
// tree or the name is unknown. The reference is taken before the lock is dropped, so the pointer
// already holds its own count when it leaves here.
KzStanza* KzConfig::find_stanza(const string& name, int kind) {
    static const char* fn = "static KzStanza* KzConfig::find_stanza(const string&, int)";
    KzStanzaTree* t = select_tree(kind);
    if (t == nullptr) {
        return nullptr;
    }
    t->lock.lock_read(fn, t->lock_name);
    // The name "kz_cluster" stands for the cluster in force, whatever name its stanza bears; it
    // gives null while there is none.
    KzStanza* s = (kind == KZ_CLUSTER_STANZA && name == "kz_cluster") ? this_cluster
                                                                      : process_set().find(name.data(), kind);
    if (s != nullptr) {
        s->get_ref(fn);
    }
    t->lock.release(fn, t->lock_name);
    return s;
}

void KzConfig::for_each_stanza(int kind, const std::function<void(KzStanza*)>& fn) {
    static const char* label =
        "static void KzConfig::for_each_stanza(int, const std::function<void(KzStanza*)>&)";
    KzStanzaTree* t = select_tree(kind);
    if (t == nullptr) {
        return;
    }
    // Taken with references under the lock, visited without it: fn may look stanzas up itself.
    std::vector<Ref<KzStanza>> found;
    t->lock.lock_read(label, t->lock_name);
    process_set().for_each(kind, [&found](KzStanza* s) { found.emplace_back(s, label); });
    t->lock.release(label, t->lock_name);
    // The visit runs over the list gathered above, so stanzas that fn adds are not visited, and
    // those replaced meanwhile still are.
    for (Ref<KzStanza>& s : found) {
        fn(s.get());
    }
}

// Returns a borrowed pointer. The next installation moves a replaced stanza to the retired list
// and the one after that drops the list's reference, so code that holds a stanza longer should use
// find_stanza and keep its reference.
KzStanza* KzConfig::get_stanza(const string& name, int kind) {
    // The tree (and, after a reconfiguration, the retired list) keeps the stanza alive once the
    // reference find_stanza took is released.
    Ref<KzStanza> s = Ref<KzStanza>::adopt(find_stanza(name, kind),
                                           "static KzStanza* KzConfig::get_stanza(const string&, int)");
    return s.get();
}

// Finds or makes the stanza under the write lock, so two threads asking for the same new name get
// the same object. The result is borrowed, as with get_stanza.
KzStanza* KzConfig::add_stanza(const string& name, int kind) {
    static const char* fn = "static KzStanza* KzConfig::add_stanza(const string&, int)";
    KzStanzaTree* t = select_tree(kind);
    if (t == nullptr) {
        return nullptr;
    }
    t->lock.lock_write(fn, t->lock_name);
    KzStanza* s = process_set().find(name.data(), kind);
    if (s == nullptr) {
        s = new KzStanza(kind, name);
        // The fallback is this_cluster as it stands now and is not revisited here, so the cluster
        // has to be added before its machines and machine groups.
        if (kind == KZ_MACHINE_STANZA || kind == KZ_MACHINE_GROUP_STANZA) {
            s->set_fallback(this_cluster);
        }
        s->set_config_count(global_config_count);
        process_set().add(s);
        // The first cluster stanza not named "default" becomes the cluster in force; later ones do
        // not displace it.
        if (kind == KZ_CLUSTER_STANZA && this_cluster == nullptr && name != "default") {
            this_cluster = s;
        }
    }
    t->lock.release(fn, t->lock_name);
    return s;
}

// The whole seconds of the installation time, with configMicroSeconds giving the rest: a stored
// 1700000000123456 splits into 1700000000 and 123456.
time_t KzConfig::configTimeStamp() {
    return static_cast<time_t>(g_config_time_us.load() / 1000000);
}

int KzConfig::configMicroSeconds() {
    return static_cast<int>(g_config_time_us.load() % 1000000);
}

// Goes through install with an empty set, so the old stanzas are retired rather than deleted at
// once, and the count and time move on as with other installations.
void KzConfig::initialize() {
    KzStanzaSet empty;
    install(empty);
}

// The follow-up steps run after install has returned and released its mutex, so they work on the
// new set. The result is processZidora's, not a sign of whether the set was installed.
int KzConfig::installConfiguration(KzStanzaSet& set) {
    install(set);
    return processZidora(processCluster());
}

void KzConfig::install(KzStanzaSet& set) {
    std::lock_guard<std::mutex> guard(g_install_mutex);
    int next = global_config_count + 1;
    // The new count is stamped while the stanzas are still private to the caller, before a lookup
    // can reach them.
    for (int kind : KzStanzaSet::kKinds) {
        set.for_each(kind, [&](KzStanza* s) { s->set_config_count(next); });
    }
    std::vector<KzStanza*> retired;
    process_set().take_from(set, retired);
    this_cluster = process_set().cluster();
    const long long now = kz_now_us();
    g_config_time_us.store(now);
    // Raised after the set, this_cluster and the time are in place, so a thread that reads the new
    // count also finds the new time.
    global_config_count = next;
    // Releases what the previous installation replaced, then keeps what this one replaced. A
    // stanza replaced by installation 5 is thus released by installation 6.
    for (KzStanza* s : retired_stanzas()) {
        s->rel_ref("static void KzConfig::install(KzStanzaSet&)");
    }
    retired_stanzas().swap(retired);
}

string KzConfig::local_host_name() {
    {
        std::lock_guard<std::mutex> guard(g_host_mutex);
        if (!g_host.empty()) {
            return g_host;
        }
    }
    // The buffer is zeroed and its last byte withheld from gethostname, so the name ends in a null
    // even when the system cuts it short.
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return string();
    }
    return string(name);
}

// Overrides the system's host name for later lookups of the local machine; an empty name goes back
// to the system's.
void KzConfig::set_local_host_name(const string& name) {
    std::lock_guard<std::mutex> guard(g_host_mutex);
    g_host = name;
}

KzStanza* KzConfig::local_machine() {
    return get_stanza(local_host_name(), KZ_MACHINE_STANZA);
}

// Chooses where this host's settings are read: its machine stanza, or the cluster when it has
// none. The result is null when there is neither.
const KzStanza* KzConfig::local_values() {
    const KzStanza* m = local_machine();
    return m != nullptr ? m : this_cluster;
}

int KzConfig::isAdministrator(const char* user) {
    if (this_cluster == nullptr || user == nullptr) {
        return 0;
    }
    Vector<string> admins(0, 5);
    this_cluster->get_list(KW_KELDA_ADMIN, admins);
    return admins.find(string(user));
}

// Combines the words of the cluster's list into bits: A_ON and A_DETAIL together give 1 | 2 = 3,
// and A_RES adds 8. Words are compared exactly, unknown ones are ignored, and A_DETAIL without
// A_ON still sets its bit.
int KzConfig::accountingFlags() {
    if (this_cluster == nullptr) {
        return 0;
    }
    Vector<string> words(0, 5);
    this_cluster->get_list(KW_ACCT, words);
    int flags = 0;
    for (int i = 0; i < words.size(); ++i) {
        if (words[i] == "A_ON") {
            flags |= 1;
        } else if (words[i] == "A_DETAIL") {
            flags |= 2;
        } else if (words[i] == "A_RES") {
            flags |= 8;
        }
    }
    return flags;
}

int KzConfig::machineList(Vector<string>& out) {
    static const char* fn = "static int KzConfig::machineList(Vector<string>&)";
    out.clear();
    KzStanzaTree* t = select_tree(KZ_MACHINE_STANZA);
    t->lock.lock_read(fn, t->lock_name);
    process_set().for_each(KZ_MACHINE_STANZA, [&](KzStanza* m) { out.insert(m->name()); });
    t->lock.release(fn, t->lock_name);
    return out.size();
}

// ---- The master configuration file.

KzMasterConfig* KzConfig::masterConfig() {
    std::lock_guard<std::mutex> guard(g_master_mutex);
    // The lock is held through the reading, so two threads do not both read the file. A failed
    // reading leaves the pointer null, and the next call tries again.
    if (g_master == nullptr) {
        g_master = KzMasterConfig::read(KzMasterConfig::defaultPath().data());
        if (g_master != nullptr) {
            // The embedded configuration database lies beside the master configuration file.
            DBConnectionPool::setEmbeddedDirectory(g_master->directory().data());
        }
    }
    return g_master;
}

// Takes ownership of the record. The one it replaces lives on until the next set or reset, which
// deletes it.
void KzConfig::setMasterConfig(KzMasterConfig* record) {
    std::lock_guard<std::mutex> guard(g_master_mutex);
    delete g_master_old;
    g_master_old = g_master;
    g_master = record;
}

// Makes the next masterConfig call read the file again. The current record only moves to
// g_master_old, so pointers to it hold until one more set or reset.
void KzConfig::resetMasterConfig() {
    std::lock_guard<std::mutex> guard(g_master_mutex);
    delete g_master_old;
    g_master_old = g_master;
    g_master = nullptr;
}

// The object keeps the first record it obtains, so a later setMasterConfig or resetMasterConfig
// does not change what this object sees. A null is not kept and is asked for again.
KzMasterConfig* KzConfig::master() {
    if (master_config == nullptr) {
        master_config = masterConfig();
    }
    return master_config;
}

// ---- Keys.

int KzConfig::generateShmKey(char n) {
    // The cast keeps the offset between 0 and 255. With the default base, 200 gives 0x4B5A43C8,
    // whereas a signed char would read it as -56 and fall below the base.
    return g_key_base + static_cast<unsigned char>(n);
}

void KzConfig::set_shm_key_base(int base) {
    g_key_base = base;
}

// The master record's key comes first, then KELDA_SHM_KEY when that key is 0, then generated key
// 1. The variable counts only when the record says it sets the key source. 0 and -1 are not
// usable: 0 is IPC_PRIVATE, which other processes cannot find by key.
int KzConfig::configuredShmKey(const KzMasterConfig* m) {
    if (m != nullptr && (m->source_flags & KZ_SOURCE_SHM_KEY)) {
        int key = m->shm_key;
        const char* env = std::getenv("KELDA_SHM_KEY");
        if (key == 0 && env != nullptr) {
            // Base 0 accepts decimal and 0x forms. The wide type lets a key above 0x7fffffff, such
            // as 0xDA000001, keep its bits when narrowed to int, and text that is no number gives
            // 0 and so the generated key.
            key = static_cast<int>(std::strtoll(env, nullptr, 0));
        }
        if (key != 0 && key != -1) {
            return key;
        }
    }
    return generateShmKey(1);
}

// ---- Reading.

void KzConfig::fail(const string& reason) {
    last_error_ = reason;
    dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), reason.data());
}

// Returns an attached segment that the caller hands to releaseShm, or null with the reason in
// last_error_. If the constructor itself throws, seg is still null and deleting it does nothing.
KzShmConfig* KzConfig::getShm(long debug_flags) {
    int key = configuredShmKey(master());
    KzShmConfig* seg = nullptr;
    try {
        // Read-only, without a lock: the reading waits out a writer (KzShmConfig::readImage).
        seg = new KzShmConfig(key, KZ_SHM_READ, 0, 0);
        seg->attachShm();
    } catch (KzError* e) {
        last_error_ = e->text();
        dprintfx(static_cast<DebugFlags>(debug_flags), "%s", e->text().data());
        delete e;
        delete seg;
        return nullptr;
    }
    return seg;
}

// Accepts null, so callers need not check what getShm gave them. It detaches before unlocking, so
// a segment held with a lock is let go of while the lock still stands.
void KzConfig::releaseShm(KzShmConfig* segment) {
    if (segment == nullptr) {
        return;
    }
    segment->detachShm();
    segment->unlock();
    delete segment;
}

// Reads name and stanza in turn until an element that is not a string, which the writer supplies
// as the integer -1. On failure the set may already hold stanzas decoded earlier, so the caller
// must discard it.
bool KzConfig::decode_stanza_buffer(const datum& buffer, int kind, KzStanzaSet& set, string& error) {
    if (buffer.dptr == nullptr || buffer.dsize <= 0) {
        error = kz_format("the %s buffer is empty", KzKeywords::kind_word(kind));
        return false;
    }
    MemoryStream s(std::vector<unsigned char>(buffer.dptr, buffer.dptr + buffer.dsize));
    s.set_command(kind == KZ_MULTICLUSTER_STANZA || kind == KZ_MACHINE_GROUP_STANZA ? 0xDA000073
                                                                                    : 0xDA00004F);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            error = kz_format("Cannot route %s name", type_to_string(kind));
            return false;
        }
        if (e->type() != KZ_STRING) {
            e->deallocate();
            return true;
        }
        string name;
        e->to_string(name);
        e->deallocate();
        KzStanza* st = new KzStanza(kind, name);
        Element* target = st;
        if (!Element::route_decode(s, target)) {
            delete st;
            error = kz_format("Cannot route %s stanza %s", type_to_string(kind), name.data());
            return false;
        }
        st->init(name);
        // add refuses a name the set already has. The stanza then still belongs to this method and
        // is deleted here; otherwise the set has it.
        if (!set.add(st)) {
            delete st;
            error = kz_format("%s stanza %s stands twice", KzKeywords::kind_word(kind), name.data());
            return false;
        }
    }
}

int KzConfig::readFromShm(KzShmConfig* segment) {
    if (segment == nullptr) {
        fail("no configuration segment");
        return 0;
    }
    KzShmImage image;
    string why;
    if (!segment->readImage(image, &why)) {
        fail(kz_format("cannot read configuration segment 0x%08x: %s", static_cast<unsigned>(segment->key()),
                       why.data()));
        return 0;
    }
    Ref<KzConfigStats> stats(new KzConfigStats, "int KzConfig::readFromShm(KzShmConfig*)");
    if (!decode_stats(image.source, *stats)) {
        fail("the configuration segment's source record cannot be read");
        return 0;
    }
    KzStanzaSet staging;
    for (const KzShmImage::Buffer& b : image.buffers) {
        datum d{reinterpret_cast<char*>(const_cast<unsigned char*>(b.bytes.data())),
                static_cast<int>(b.bytes.size())};
        // An unknown buffer type stops the test before the decoder runs, so why is still empty and
        // the message below supplies its own text.
        if (KzKeywords::scope_of_kind(b.type) == 0 || !decode_stanza_buffer(d, b.type, staging, why)) {
            fail(kz_format("the configuration segment cannot be read: %s",
                           why.empty() ? "unknown buffer type" : why.data()));
            return 0;
        }
    }
    // Checked before the installation, so a segment without a cluster cannot displace a working
    // configuration.
    if (!staging.index_nested() || staging.cluster() == nullptr) {
        fail("the configuration segment holds no cluster");
        return 0;
    }
    installConfiguration(staging);
    // Set after the stanzas are in force. set_current_stats takes its own reference, so the local
    // one may go when this method returns.
    set_current_stats(stats.get());
    return 1;
}

// Returns 1 when the segment was read and installed, else 0 with the configuration in force
// unchanged. The error text is written only on failure, and the segment is released either way.
int KzConfig::readConfiguration(string* error, DebugFlags log) {
    last_error_ = "";
    KzShmConfig* seg = getShm(static_cast<long>(log));
    int rc = seg != nullptr ? readFromShm(seg) : 0;
    releaseShm(seg);
    if (rc == 1) {
        fillRecord(this_cluster, local_machine());
    } else if (error != nullptr) {
        *error = last_error_;
    }
    return rc;
}

void KzConfig::fillRecord(const KzStanza*, const KzStanza*) {}

// Uses up the caller's reference to value whether or not do_insert accepts it, so the caller must
// not release it again.
int KzConfig::insert(KZ_Specification specification, Element* value) {
    int result = do_insert(specification, value);
    if (value != nullptr) {
        value->deallocate();
    }
    return result;
}

int KzConfig::deleteShm(int, int*, int*) {
    return 0;
}

// ---- The configurator's side.

KzShmConfig* KzConfig::attachShmForRefresh(int& key, int& new_key) {
    KzMasterConfig* m = master();
    if (m == nullptr) {
        throw new KzError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n",
                          dprintf_command());
    }
    key = configuredShmKey(m);
    new_key = 0;
    // The first attempt uses the configured key, and each failure moves on to generated key 2, 3
    // and so on up to 254. Key 1 is left out because it is the fallback of configuredShmKey. That
    // makes 254 attempts before the error is thrown.
    unsigned char n = 1;
    for (;;) {
        KzShmConfig* seg = nullptr;
        bool verified = false;
        string foreign;
        if (KzShmConfig::foreignKey(key, &foreign)) {
            // Another user's objects: neither written into, nor locked with, nor removed.
            dprintfx(D_ALWAYS, "%s: The configuration key 0x%08x is taken: %s; the next key is tried.\n",
                     dprintf_command(), static_cast<unsigned>(key), foreign.data());
        } else {
            try {
                seg = new KzShmConfig(key, KZ_SHM_WRITE, 0, 0);
                // Locked before it is attached and verified, and returned still locked and
                // attached, so the caller writes under the same lock and ends with releaseShm.
                seg->lock();
                seg->attachShm();
                verified = seg->verifyShm() != 0;
            } catch (KzError* e) {
                e->explain(1);
                delete e;
                // The error may come from any of the steps above. seg is null if the constructor
                // threw; otherwise the segment is given up here so that the next key starts
                // afresh.
                if (seg != nullptr) {
                    seg->detachShm();
                    seg->unlock();
                    delete seg;
                    seg = nullptr;
                }
            }
        }
        if (verified) {
            struct ipc_perm perm {};
            // copyToSharedSegment leaves a finished segment with mode 0744, so exactly 0700 is one
            // that has not come through that last step. Deletion is then attempted unless
            // KELDA_CONFIG is set, and an error from it does not stop the refresh.
            if (seg->getShmPerm(perm) == 0 && (perm.mode & 0777) == 0700 &&
                std::getenv("KELDA_CONFIG") == nullptr) {
                try {
                    deleteShm(key, nullptr, nullptr);
                } catch (KzError* e) {
                    delete e;
                }
            }
            return seg;
        }
        // verifyShm turned this segment down; its lock and attachment are given up before another
        // key is tried.
        if (seg != nullptr) {
            seg->detachShm();
            seg->unlock();
            delete seg;
        }
        // Every failed attempt, whether it raised an error or found a segment of another application,
        // counts towards the bound.
        ++n;
        if (n == 255) {
            std::fprintf(stderr, "Reach the max retry count of generate shm key!\n");
            throw new KzError(1, 1, nullptr, "%s: Reach the max retry count of generate shm key!",
                              "virtual int KzConfigToShm::read()");
        }
        key = generateShmKey(static_cast<char>(n));
        new_key = 1;
    }
}

int KzConfig::isUpToDate(KzShmConfig* segment) {
    KzMasterConfig* m = master();
    // When the master record names both sources, the database decides and the files are not looked
    // at.
    const bool database = m != nullptr && (m->source_flags & KZ_SOURCE_DATABASE) != 0;
    if (segment == nullptr || m == nullptr || (!database && !(m->source_flags & KZ_SOURCE_FILES))) {
        return 0;
    }
    KzShmImage image;
    if (!segment->readImage(image, nullptr)) {
        return 0;
    }
    Ref<KzConfigStats> stats(new KzConfigStats, "int KzConfig::isUpToDate(KzShmConfig*)");
    if (database) {
        // Read from this database under the same master file, and the stored configuration has not changed
        // since (every change raises its generation).
        if (!decode_stats(image.source, *stats) || stats->source_flags != m->source_flags ||
            stats->master_path != m->path || stats->isMasterFileChanged() || stats->generation < 0) {
            return 0;
        }
        return stats->generation == databaseGeneration() ? 1 : 0;
    }
    int current = 0;
    if (decode_stats(image.source, *stats) && stats->source_flags == m->source_flags &&
        stats->master_path == m->path && !stats->isMasterFileChanged() && stats->files.size() > 0) {
        current = 1;
        for (int i = 0; i < stats->files.size(); ++i) {
            char text[24];
            // Sixteen hex digits with leading zeros, so 0x1f becomes 000000000000001f.
            // getRawConfigFromFiles stores the hashes in this form, and the two formats must stay
            // the same for the comparison to hold.
            std::snprintf(text, sizeof text, "%016llx", KzConfigStats::file_hash(stats->files[i].data()));
            if (i >= stats->file_hashes.size() || stats->file_hashes[i] != text) {
                current = 0;
            }
        }
        // Catches a master record that now names another configuration file, even when the files
        // read before are unchanged.
        if (stats->files[0] != m->configFilePath()) {
            current = 0;
        }
    }
    return current;
}

// Throws a KzError on any fault and returns 0 otherwise. Stanzas, strings and statistics are
// replaced only after a parse without faults, so a broken file leaves the running configuration as
// it was.
int KzConfig::getRawConfigFromFiles() {
    KzMasterConfig* m = master();
    if (m == nullptr) {
        throw new KzError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n",
                          dprintf_command());
    }
    string path = m->configFilePath();
    if (path.empty()) {
        throw new KzError(1, 1, nullptr,
                          "%s: The master configuration file %s names no configuration file.\n",
                          dprintf_command(), m->path.data());
    }
    KzConfigParser parser;
    KzStanzaSet staging;
    ConfigStringContainer plain;
    ConfigStringContainer macros;
    int faults = parser.parse(path, staging, &plain, &macros);
    if (faults > 0) {
        string text = parser.errorText();
        throw new KzError(1, 1, nullptr, "%s: The configuration was not loaded: %d fault(s):\n%s",
                          dprintf_command(), faults, text.data());
    }
    Ref<KzConfigStats> stats(new KzConfigStats, "int KzConfig::getRawConfigFromFiles()");
    stats->source_flags = m->source_flags;
    stats->master_path = m->path;
    // The text the master record was read from, not a second reading of the file.
    stats->master_hash = m->content_hash;
    // Paths and hashes are stored under the same index, which isUpToDate relies on when it
    // compares them pairwise.
    for (std::size_t i = 0; i < parser.files().size(); ++i) {
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", parser.hashes()[i]);
        stats->files.insert(parser.files()[i]);
        stats->file_hashes.insert(string(text));
    }
    installConfiguration(staging);
    globalNonExpandableConfigStrings.assign(plain);
    globalExpandableConfigStrings.assign(macros);
    set_current_stats(stats.get());
    return 0;
}

// More than a check: a configuration without faults is also installed. With a file name only the
// stanzas are replaced, while a null file also renews the global strings and the statistics
// through getRawConfigFromFiles.
int KzConfig::checkConfig(const char* file) {
    if (file != nullptr) {
        KzConfigParser parser;
        KzStanzaSet staging;
        int faults = parser.parse(string(file), staging, nullptr, nullptr);
        if (faults > 0) {
            string text = parser.errorText();
            dprintfx(D_ALWAYS, "%s: The configuration was not loaded: %d fault(s):\n%s", dprintf_command(),
                     faults, text.data());
            return -1;
        }
        installConfiguration(staging);
    } else {
        try {
            getRawConfigFromFiles();
        } catch (KzError* e) {
            dprintfx(D_ALWAYS, "%s", e->explain(0).data());
            delete e;
            return -1;
        }
    }
    dprintfx(D_ALWAYS, "%s: The configuration was read without a fault.\n", dprintf_command());
    return 0;
}

void KzConfig::set_current_stats(KzConfigStats* stats) {
    // Declared before the guard and so destroyed after it: the swap leaves the old statistics in
    // next, and their reference is dropped once the mutex is free.
    Ref<KzConfigStats> next(stats, "static void KzConfig::set_current_stats(KzConfigStats*)");
    std::lock_guard<std::mutex> guard(g_stats_mutex);
    std::swap(g_stats, next);
}

KzConfigStats* KzConfig::getConfigStats() {
    std::lock_guard<std::mutex> guard(g_stats_mutex);
    // The caller's reference.
    return Ref<KzConfigStats>(g_stats.get(), "KzConfigStats* KzConfig::getConfigStats()").release();
}

// Releases the contents but keeps the vector's length. Clearing pointer and size lets the vector
// be filled or freed again, since prepareShmBuffers frees whatever pointer it finds in a slot.
void KzConfig::freeBuffers(SimpleVector<datum>& buffers) {
    for (int i = 0; i < buffers.size(); ++i) {
        std::free(buffers[i].dptr);
        buffers[i].dptr = nullptr;
        buffers[i].dsize = 0;
    }
}

int KzConfig::prepareShmBuffers(int code, SimpleVector<datum>& buffers) {
    static const char* fn = "int KzConfigToShm::prepareShmBuffers(AllCommands)";
    if (buffers.size() < 6) {
        int old = buffers.size();
        buffers.resize(6);
        // New slots must start out null, because the old pointer of each slot is freed before the
        // new buffer goes in.
        for (int i = old; i < 6; ++i) {
            buffers[i].dptr = nullptr;
            buffers[i].dsize = 0;
        }
    }
    for (int i = 0; i < 6; ++i) {
        int kind = kBufferKinds[i];
        const BufferTexts& t = kTexts[i];
        MemoryStream s;
        // Code 79 is 0x4F and gives command 0xDA00004F.
        s.set_command(0xDA000000u | (static_cast<unsigned>(code) & 0xffffff));
        KzStanzaTree* tree = select_tree(kind);
        {
            NamedReadLock guard(tree->lock, fn, tree->lock_name);
            dprintfx(D_CONFIG, t.write_default);
            KzStanza* def = process_set().find("default", kind);
            if (def != nullptr && !route_entry(s, def)) {
                throw new KzError(1, 1, nullptr, t.object_error, dprintf_command(), "default");
            }
            dprintfx(D_CONFIG, t.write_rest);
            KzStanza* failed = nullptr;
            process_set().for_each(kind, [&](KzStanza* st) {
                // The default stanza was written ahead of the others and is skipped here; a second
                // copy would make decode_stanza_buffer refuse the buffer as holding it twice.
                // After a failure the remaining stanzas are passed over and the error is thrown
                // once the visit ends.
                if (failed == nullptr && st != def && !route_entry(s, st)) {
                    failed = st;
                }
            });
            if (failed != nullptr) {
                throw new KzError(1, 1, nullptr, t.object_error, dprintf_command(), failed->name().data());
            }
        }
        IntegerElement end(-1);
        Element* e = &end;
        datum d{nullptr, 0};
        if (!s.route(e) || !s.flush_to(&d)) {
            throw new KzError(1, 1, nullptr, t.key_error, dprintf_command(), "-1");
        }
        // The old buffer goes only after the new one is complete. If a later kind throws, each
        // slot still holds either its new or its old buffer, and freeBuffers can release them all.
        std::free(buffers[i].dptr);
        buffers[i] = d;
    }
    return 0;
}

// Extends the six stanza buffers with slots 6 and 7 for the two string containers, the places
// where readRawConfigBuffers expects them.
int KzConfig::prepareRawConfigBuffers(SimpleVector<datum>& buffers) {
    prepareShmBuffers(79, buffers);
    if (buffers.size() < 8) {
        int old = buffers.size();
        buffers.resize(8);
        for (int i = old; i < 8; ++i) {
            buffers[i].dptr = nullptr;
            buffers[i].dsize = 0;
        }
    }
    ConfigStringContainer* records[2] = {&globalNonExpandableConfigStrings, &globalExpandableConfigStrings};
    const char* names[2] = {"globalNonExpandableConfigStrings", "globalExpandableConfigStrings"};
    for (int i = 0; i < 2; ++i) {
        MemoryStream s;
        s.set_command(0xDA00004F);
        dprintfx(D_CONFIG, "Write %s.\n", names[i]);
        Element* e = records[i];
        datum d{nullptr, 0};
        if (!s.route(e) || !s.flush_to(&d)) {
            throw new KzError(1, 1, nullptr, "%1$s: Error routing %2$s into buffer.\n", dprintf_command(),
                              names[i]);
        }
        std::free(buffers[6 + i].dptr);
        buffers[6 + i] = d;
    }
    return 0;
}

int KzConfig::readRawConfigBuffers(SimpleVector<datum>& buffers, string* error) {
    string why;
    if (buffers.size() < 6) {
        why = "fewer than six configuration buffers";
    }
    KzStanzaSet staging;
    // why doubles as the stop signal: decode_stanza_buffer sets it whenever it fails, so its
    // result need not be looked at.
    for (int i = 0; why.empty() && i < 6; ++i) {
        decode_stanza_buffer(buffers[i], kBufferKinds[i], staging, why);
    }
    if (why.empty() && (!staging.index_nested() || staging.cluster() == nullptr)) {
        why = "the buffers hold no cluster";
    }
    ConfigStringContainer plain;
    ConfigStringContainer macros;
    // Six or seven buffers are accepted as stanzas alone, and the global strings then stay as they
    // are.
    if (why.empty() && buffers.size() >= 8) {
        dprintfx(D_CONFIG, "Read ConfigStringContainer.\n");
        if (!decode_strings(buffers[6], plain) || !decode_strings(buffers[7], macros)) {
            why = "Cannot route ConfigStringContainer.";
        }
    }
    if (!why.empty()) {
        if (error != nullptr) {
            *error = why;
        }
        dprintfx(D_ALWAYS, "%s\n", why.data());
        return 0;
    }
    installConfiguration(staging);
    if (buffers.size() >= 8) {
        globalNonExpandableConfigStrings.assign(plain);
        globalExpandableConfigStrings.assign(macros);
    }
    return 1;
}

// Writes the source record, then the six buffers, and changes the mode last. A failure on the way
// throws before 0744 is set, and attachShmForRefresh looks at that mode the next time.
int KzConfig::copyToSharedSegment(KzConfigStats* stats, KzShmConfig* segment, SimpleVector<datum>& buffers) {
    if (segment == nullptr || buffers.size() < 6 || segment->updateConfigSourceData(stats, buffers) != 0) {
        throw new KzError(1, 1, nullptr, "%s: Cannot write the configuration segment.\n", dprintf_command());
    }
    for (int i = 0; i < 6; ++i) {
        if (segment->writeBuffer(buffers[i], kBufferKinds[i]) != 0) {
            throw new KzError(1, 1, nullptr, "%s: Cannot write the configuration segment.\n",
                              dprintf_command());
        }
    }
    if (segment->setShmMode(0744) != 0) {
        throw new KzError(1, 1, nullptr, "%s: Cannot write the configuration segment 0x%08x: %m.\n",
                          dprintf_command(), static_cast<unsigned>(segment->key()));
    }
    return 0;
}

void KzConfig::print_btree_info(unsigned readers, const char* who) {
    if (!dprintf_flag_is_set(D_CONFIG) || this_cluster == nullptr) {
        return;
    }
    const KzStanza* local = local_values();
    for (int i = 0; i < KW_COUNT; ++i) {
        const KzKeyword& k = KzKeywords::get(static_cast<KzKw>(i));
        if ((k.readers & readers) == 0 || (k.scopes & (S_CLUSTER | S_MACHINE)) == 0) {
            continue;
        }
        // A keyword that a machine may set is read through this host's values, which can differ
        // from the cluster's; the others come from the cluster. local is not null here, because
        // the cluster was checked above.
        const KzStanza* from = (k.scopes & S_MACHINE) ? local : this_cluster;
        string v = from->value_text(k.id);
        dprintfx(D_CONFIG, "%s: %s = %s\n", who, k.name, v.data());
    }
}

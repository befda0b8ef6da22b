// KzRegion: a region of the cluster: its name, its region managers (REGION_MGR_LIST of its region stanza:
// the primary first, then the alternates), the region manager active now, the heartbeat interval and
// retries its adapters are watched with, a lock and change bits (the range 140001..140010, one number per
// item; the active region manager is 140001).
//
// Regions are kept in a process-wide table by name: KzRegion::find makes one on first use. A machine's
// region (KzMachine::getMyRegion) takes the manager list from the configuration in force each time it is
// asked, so a reconfiguration that changes the list is seen at the next look-up; the active manager is the
// process's own knowledge and stays. Both hand the region out with a reference for the caller. A region
// made with new (a record to send, or one decoded from a peer) stands alone, outside the table.
//
// The accessors copy a value under the region's lock, taken for writing (traced under D_LOCKING with the
// accessor's name and the lock name "KzRegion"), so that a record shared between threads is read whole.
#pragma once

#include "kzrapi/model/ChangeBits.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/Vector.h"

// Specification numbers of a region's items; each is also the item's change bit.
constexpr KZ_Specification KZ_REGION_FIRST_SPEC = 140001;
constexpr int KZ_REGION_SPEC_COUNT = 10;
constexpr KZ_Specification KZ_REGION_ACTIVE_REGMGR = 140001;
constexpr KZ_Specification KZ_REGION_NAME = 140002;
constexpr KZ_Specification KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL = 140003;
constexpr KZ_Specification KZ_REGION_ADAPTER_HEARTBEAT_RETRIES = 140004;
constexpr KZ_Specification KZ_REGION_MANAGER_LIST = 140005;

// What the heartbeat setters store for a value below 1.
constexpr int KZ_REGION_DEFAULT_HEARTBEAT_INTERVAL = 30;
constexpr int KZ_REGION_DEFAULT_HEARTBEAT_RETRIES = 2;

class KzRegion : public Context {
public:
    explicit KzRegion(const string& name = string());
    ~KzRegion() override;

    int sub_type() const override { return KZ_REGION; }
    const char* type_name() const override { return "KzRegion"; }

    // The region of that name with a reference for the caller (made when the table has none); null for an
    // empty name.
    static KzRegion* find(const string& name);

    // Copies of the values, each read under the region's lock.
    string& get_name(string& out);
    string& get_activeRegMgr(string& out);
    int get_adapterHeartbeatInterval();
    int get_adapterHeartbeatRetries();
    Vector<string>& get_region_mgr_list(Vector<string>& out);

    void set_name(const string& name);
    // Stores the active region manager and marks its change bit.
    void set_activeRegMgr(const string& host);
    // Store the value (the default for a value below 1) and mark its change bit; nothing when that is the
    // value stored already.
    void set_adapterHeartbeatInterval(int seconds);
    void set_adapterHeartbeatRetries(int retries);
    void set_region_mgr_list(const Vector<string>& hosts);

    const ChangeBits& changebits() const { return changes_; }

    // List hooks: the key is the region's name.
    Element* key() const { return Element::allocate_string(name_); }
    int matches(Element* key) const { return Element::is_string_with(key, name_.data()); }
    int enableRoute() const { return 1; }

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

private:
    string name_;
    string active_region_manager_;
    int heartbeat_interval_ = 0;
    int heartbeat_retries_ = 0;
    Vector<string> region_manager_list_;
    Semaphore region_lock_;
    ChangeBits changes_;
};

// Installs the maker of KzRegion in the context factory.
void register_region_allocator();

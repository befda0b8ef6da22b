// KzRegion: the record of one region of the cluster as the region manager announces it to the resource
// manager: the region's name, the region manager that is active for it, the heartbeat interval and retries
// its adapters are watched with, and the configured list of its region manager hosts.
//
// The accessors copy a value under the region's lock, taken for writing (traced under D_LOCKING with the
// accessor's name and the lock name "KzRegion"), so that a record shared between threads is read whole.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/thread/Semaphore.h"
#include "lib/Vector.h"

// Specification numbers of a region's items.
constexpr KZ_Specification KZ_REGION_NAME = 311001;
constexpr KZ_Specification KZ_REGION_ACTIVE_REGION_MANAGER = 311002;
constexpr KZ_Specification KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL = 311003;
constexpr KZ_Specification KZ_REGION_ADAPTER_HEARTBEAT_RETRIES = 311004;
constexpr KZ_Specification KZ_REGION_MANAGER_LIST = 311005;

class KzRegion : public Context {
public:
    explicit KzRegion(const string& name = string());
    ~KzRegion() override;

    int sub_type() const override { return KZ_REGION; }
    const char* type_name() const override { return "KzRegion"; }

    // Copies of the values, each read under the region's lock.
    string& get_name(string& out);
    string& get_activeRegMgr(string& out);
    int get_adapterHeartbeatInterval();
    int get_adapterHeartbeatRetries();
    Vector<string>& get_regionMgrList(Vector<string>& out);

    void set_name(const string& name);
    void set_activeRegMgr(const string& host);
    void set_adapterHeartbeatInterval(int seconds);
    void set_adapterHeartbeatRetries(int retries);
    void set_regionMgrList(const Vector<string>& hosts);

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
};

// Installs the maker of KzRegion in the context factory.
void register_region_allocator();

// KzRegion: a region of the cluster as a process sees it: its name, its region managers (REGION_MGR_LIST
// of its region stanza: the primary first, then the alternates) and the region manager active now, with a
// lock and change bits (the range 140001..140010; the active region manager is 140001).
//
// Regions are kept in a process-wide table by name: KzRegion::find makes one on first use. A machine's
// region (KzMachine::getMyRegion) takes the manager list from the configuration in force each time it is
// asked, so a reconfiguration that changes the list is seen at the next look-up; the active manager is the
// process's own knowledge and stays. Both hand the region out with a reference for the caller.
#pragma once

#include <mutex>

#include "kzrapi/model/ChangeBits.h"
#include "kzrapi/model/Context.h"
#include "lib/Vector.h"

constexpr KZ_Specification KZ_REGION_ACTIVE_REGMGR = 140001;
constexpr KZ_Specification KZ_REGION_FIRST_SPEC = 140001;
constexpr int KZ_REGION_SPEC_COUNT = 10;

class KzRegion : public Context {
public:
    explicit KzRegion(const string& name);

    const char* type_name() const override { return "KzRegion"; }
    const string& name() const { return name_; }

    // The region of that name with a reference for the caller (made when the table has none); null for an
    // empty name.
    static KzRegion* find(const string& name);

    // Copies the region manager list into out, under the region's lock.
    void get_region_mgr_list(Vector<string>& out);
    void set_region_mgr_list(const Vector<string>& list);
    // Stores the active region manager and marks its change bit, under the region's lock.
    void set_activeRegMgr(const string& name);
    string activeRegMgr();
    const ChangeBits& changebits() const { return changes_; }

private:
    string name_;
    Semaphore lock_;
    Vector<string> managers_;
    string active_;
    ChangeBits changes_;
};

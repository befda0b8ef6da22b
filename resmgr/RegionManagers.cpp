/*
 * Answers questions about regions straight from the configuration stanzas, keeping no state of its
 * own here. The notices and queries look regions up through it, and the sender rule combines the
 * peer's identity with the manager lists.
 */
#include "resmgr/RegionManagers.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"

namespace region_managers {

namespace {

bool lists(const KzStanza& stanza, const string& host) {
    Vector<string> managers(0, 5);
    stanza.get_list(KW_REGION_MGR_LIST, managers);
    for (int i = 0; i < managers.size(); ++i) {
        // nameCompare is used so that a short host name and its full form count as the same host.
        if (Machine::nameCompare(managers[i].data(), host.data()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<string> configured_regions() {
    std::vector<string> names;
    KzConfig::for_each_stanza(KZ_REGION_STANZA, [&](KzStanza* s) { names.push_back(s->name()); });
    return names;
}

Ref<KzRegion> configured_region(const string& name) {
    auto stanza = Ref<KzStanza>::adopt(KzConfig::find_stanza(name, KZ_REGION_STANZA),
                                       "region_managers::configured_region");
    // The stanza decides whether a region exists, so this test comes before KzRegion::find. An
    // empty name is refused even if a stanza is found for it.
    if (!stanza || name.empty()) {
        return Ref<KzRegion>();
    }
    Ref<KzRegion> region = Ref<KzRegion>::adopt(KzRegion::find(name), "region_managers::configured_region");
    Vector<string> managers(0, 5);
    stanza->get_list(KW_REGION_MGR_LIST, managers);
    // The manager list is set again at each lookup, so the record follows the stanza's present
    // list.
    region->set_region_mgr_list(managers);
    return region;
}

bool speaks_for(const string& host, const string& region) {
    auto stanza =
        Ref<KzStanza>::adopt(KzConfig::find_stanza(region, KZ_REGION_STANZA), "region_managers::speaks_for");
    return stanza && !region.empty() && lists(*stanza, host);
}

bool speaks_for_any(const string& host) {
    bool found = false;
    // The walk visits every stanza, but once found is true the lists are no longer read.
    KzConfig::for_each_stanza(KZ_REGION_STANZA, [&](KzStanza* s) { found = found || lists(*s, host); });
    return found;
}

// The result is 0 for an accepted sender, 1 for a missing stream or a peer that is not a region
// manager daemon, and 2 for such a daemon on a host that no region lists.
int refuse_unless_region_manager(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    if (!who.isDaemon() || who.kind() != KIND_REGION_MANAGER) {
        return 1;
    }
    return speaks_for_any(who.host()) ? 0 : 2;
}

}  // namespace region_managers

void RegionManagerInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

/*
 * Marks a machine's adapters as stale by giving them a configuration count one behind the current
 * one, going through the list and then into each aggregate's members.
 */
#include "resmgr/NotCurrentAdapters.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzSwitchAdapter.h"

namespace {

int stale_count() {
    // With a current count of 7 this gives 6; it is read anew for each adapter.
    return KzConfig::global_config_count.load() - 1;
}

}  // namespace

int NotCurrentAdapters::operator()(KzSwitchAdapter* adapter) {
    adapter->set_config_count(stale_count());
    // A non-zero result lets the traversal go on to the next member.
    return 1;
}

void mark_adapters_not_current(KzAdapterList& adapters, const string& caller) {
    NotCurrentAdapters not_current(caller);
    KzAdapterList::cursor_t cursor = nullptr;
    for (KzAdapter* a = adapters.next(cursor); a != nullptr; a = adapters.next(cursor)) {
        a->set_config_count(stale_count());
        auto* aggregate = a->isKindOf(KZ_AGGREGATE_ADAPTER) ? dynamic_cast<KzAggregateAdapter*>(a) : nullptr;
        if (aggregate == nullptr) {
            continue;
        }
        aggregate->traverse(not_current);
        // Members of other kinds are marked too: the report names every member it keeps.
        UiLink<KzAdapter>* m = nullptr;
        for (KzAdapter* member = aggregate->nextMember(m); member != nullptr;
             member = aggregate->nextMember(m)) {
            // Switch adapters were already marked by the traversal above.
            if (!member->isKindOf(KZ_SWITCH_ADAPTER)) {
                member->set_config_count(stale_count());
            }
        }
    }
}

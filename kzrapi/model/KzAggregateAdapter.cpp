/*
 * Adds a member list to an adapter and answers for the aggregate by walking that list in order.
 * Operations on switch adapters ask isKindOf first and then cast, passing over other members. Both
 * stream forms carry the plain adapter's values first and the member list after them, so the base
 * class does its part before the members are routed.
 */
#include "kzrapi/model/KzAggregateAdapter.h"

#include <vector>

#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/KzNetworkReq.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/stream/KzStream.h"

KzAggregateAdapter::~KzAggregateAdapter() = default;

void KzAggregateAdapter::addMember(KzAdapter* member) {
    UiLink<KzAdapter>* cursor = nullptr;
    members_.insert_last(member, cursor);
}

int KzAggregateAdapter::traverse(AdapterFunctor& f) const {
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* m = members_.next(cursor); m != nullptr; m = members_.next(cursor)) {
        auto* s = m->isKindOf(KZ_SWITCH_ADAPTER) ? dynamic_cast<KzSwitchAdapter*>(m) : nullptr;
        if (s != nullptr && f(s) == 0) {
            return 0;
        }
    }
    // Also reached when no member is a switch adapter, so 1 does not mean that f was called.
    return 1;
}

uint64_t KzAggregateAdapter::networkId() const {
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* m = members_.next(cursor); m != nullptr; m = members_.next(cursor)) {
        if (auto* s = m->isKindOf(KZ_SWITCH_ADAPTER) ? dynamic_cast<KzSwitchAdapter*>(m) : nullptr) {
            return s->networkId();
        }
    }
    return 0;
}

bool KzAggregateAdapter::hasSwitchMembers() const {
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* m = members_.next(cursor); m != nullptr; m = members_.next(cursor)) {
        if (m->isKindOf(KZ_SWITCH_ADAPTER)) {
            return true;
        }
    }
    return false;
}

int KzAggregateAdapter::allocateResources(const KzNetworkReq& request, KzAdapterUsage& usage, string& error) {
    error = string();
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* m = members_.next(cursor); m != nullptr; m = members_.next(cursor)) {
        auto* s = m->isKindOf(KZ_SWITCH_ADAPTER) ? dynamic_cast<KzSwitchAdapter*>(m) : nullptr;
        // Members of another network are not asked. For networks 5, 7 and 7 and a request for 7,
        // the first is skipped; if the second refuses and the third accepts, the answer is 1 and
        // error still has the second's reason. The text therefore counts only when the answer is
        // 0.
        if (s == nullptr || s->networkId() != request.networkId) {
            continue;
        }
        if (s->allocateResources(request, usage) != 0) {
            return 1;
        }
        error = s->lastError();
    }
    if (error.empty()) {
        error = kz_format("aggregate adapter %s has no switch adapter of network %llu", adapterName().data(),
                          static_cast<unsigned long long>(request.networkId));
    }
    return 0;
}

int KzAggregateAdapter::scrubMembers() {
    // Stale members are collected first and removed in a second pass, so the list does not change
    // under the cursor that walks it.
    std::vector<KzAdapter*> stale;
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* m = members_.next(cursor); m != nullptr; m = members_.next(cursor)) {
        if (!m->isCurrent()) {
            stale.push_back(m);
        }
    }
    for (KzAdapter* m : stale) {
        UiLink<KzAdapter>* c = nullptr;
        members_.delete_elem(m, c);
    }
    return static_cast<int>(stale.size());
}

int KzAggregateAdapter::encode(KzStream& stream) {
    // The base items go first, which keeps the adapter name at the front, where do_insert takes
    // the configuration count.
    return KzAdapter::encode(stream) && route_variable(stream, KZ_AGGREGATE_ADAPTER_MEMBERS);
}

int KzAggregateAdapter::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == KZ_AGGREGATE_ADAPTER_MEMBERS) {
        // The aggregate's own list is handed over as the decoding target.
        Element* target = &members_;
        return Element::route_decode(stream, target);
    }
    return KzAdapter::decode(specification, stream);
}

Element* KzAggregateAdapter::fetch(KZ_Specification specification) {
    if (specification == KZ_AGGREGATE_ADAPTER_MEMBERS) {
        // A member: its deallocate() keeps it.
        return &members_;
    }
    return KzAdapter::fetch(specification);
}

int KzAggregateAdapter::routeFastPath(KzStream& stream) {
    return KzAdapter::routeFastPath(stream) && members_.routeFastPath(stream);
}

// Earlier contents of out are dropped. The pointers are borrowed: no reference is taken here, so
// they are good only while the adapters live.
void switch_adapters_of(const ContextList<KzAdapter>& adapters, std::vector<KzSwitchAdapter*>& out) {
    out.clear();
    for_each_interface(adapters, [&](KzAdapter* a, bool) {
        if (auto* s = a->isKindOf(KZ_SWITCH_ADAPTER) ? dynamic_cast<KzSwitchAdapter*>(a) : nullptr) {
            out.push_back(s);
        }
        // Answering true for other kinds as well keeps the walk going to the end of the list.
        return true;
    });
}

#include "kzrapi/model/KzAggregateAdapter.h"

#include <vector>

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
    return 1;
}

int KzAggregateAdapter::scrubMembers() {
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
    return KzAdapter::encode(stream) && route_variable(stream, KZ_AGGREGATE_ADAPTER_MEMBERS);
}

int KzAggregateAdapter::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == KZ_AGGREGATE_ADAPTER_MEMBERS) {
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

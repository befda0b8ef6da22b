#include "kzrapi/model/KzAggregateAdapter.h"

#include "kzrapi/stream/KzStream.h"

KzAggregateAdapter::~KzAggregateAdapter() = default;

void KzAggregateAdapter::addMember(KzAdapter* member) {
    UiLink<KzAdapter>* cursor = nullptr;
    members_.insert_last(member, cursor);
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

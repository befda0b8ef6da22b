// Standard containers that can be routed over a KzStream.
//
// RoutableContainerBase<C, E> is the container C (for instance std::vector<CpuUsage*>, element type CpuUsage)
// with one virtual operation, route(KzStream&). In this base route sends and reads nothing and answers 0: a
// container that has to travel is a RoutablePtrContainer.
//
// RoutablePtrContainer<C, E> routes a container of E pointers (E an Element, usually a Context):
//   int count, then each element in order in its Element wire form (type, body).
// Encoding a null slot fails. Decoding appends count new elements, each made from the stream by
// Element::route_decode; they belong to the holder of the container like the ones it put there itself. An
// element of another type than E, or one that fails half-way, is destroyed and the route answers 0; the
// elements read before it stay in the container.
#pragma once

#include <type_traits>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/stream/KzStream.h"

template <class C, class E>
class RoutableContainerBase : public C {
public:
    using C::C;
    RoutableContainerBase() = default;
    virtual ~RoutableContainerBase() = default;

    virtual int route(KzStream&) { return 0; }
};

template <class C, class E>
class RoutablePtrContainer : public RoutableContainerBase<C, E> {
public:
    using RoutableContainerBase<C, E>::RoutableContainerBase;
    RoutablePtrContainer() = default;

    int route(KzStream& stream) override;
};

template <class C, class E>
int RoutablePtrContainer<C, E>::route(KzStream& stream) {
    static_assert(std::is_base_of_v<Element, E>, "the elements of a routed container are Elements");
    if (stream.encoding()) {
        int count = static_cast<int>(this->size());
        if (!stream.route(count)) {
            return 0;
        }
        for (E* element : *this) {
            if (element == nullptr || !element->route(stream)) {
                return 0;
            }
        }
        return 1;
    }
    if (!stream.decoding()) {
        return 0;
    }
    int count = 0;
    if (!stream.route(count) || count < 0 || count > KzStream::kMaxListCount) {
        return 0;
    }
    for (int k = 0; k < count; ++k) {
        Element* made = nullptr;
        if (!Element::route_decode(stream, made)) {
            return 0;
        }
        E* element = dynamic_cast<E*>(made);
        if (element == nullptr) {
            // Nobody else has seen it; a Context's deallocate() would keep it.
            delete made;
            return 0;
        }
        this->push_back(element);
    }
    return 1;
}

// RoutablePairContainer<C> routes a container of (string, string) pairs (C is, for instance,
// std::vector<std::pair<string, string>>):
//   int count, then for each pair in order its first and its second text.
// Decoding reads the count and then count pairs, inserting each at a running position that starts at the
// front, so the received pairs keep their order ahead of any pairs the container held already. A count of 0
// or less gives no pairs; a count above kMaxPairs fails at once (a corrupt count must not make the receiver
// allocate without bound). A failed text fails the route; the pairs read before it stay.
template <class C>
class RoutablePairContainer : public RoutableContainerBase<C, typename C::value_type> {
public:
    static constexpr int kMaxPairs = 1 << 20;

    int route(KzStream& stream) override {
        if (stream.encoding()) {
            int count = static_cast<int>(this->size());
            if (!stream.route(count)) {
                return 0;
            }
            for (auto& pair : *this) {
                if (!stream.route(pair.first) || !stream.route(pair.second)) {
                    return 0;
                }
            }
            return 1;
        }
        if (!stream.decoding()) {
            return 0;
        }
        int count = 0;
        if (!stream.route(count) || count > kMaxPairs) {
            return 0;
        }
        auto at = this->begin();
        for (int k = 0; k < count; ++k) {
            typename C::value_type pair;
            if (!stream.route(pair.first) || !stream.route(pair.second)) {
                return 0;
            }
            at = this->insert(at, std::move(pair));
            ++at;
        }
        return 1;
    }
};

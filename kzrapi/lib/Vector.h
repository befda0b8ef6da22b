// Vector<T>: a SimpleVector<T> that routes itself over a KzStream.
//
// Wire form: the count (XDR int), the growth increment (XDR int), then count elements. A receiver gets
// exactly count elements in storage of capacity count, and the sender's growth increment.
//
// How one element travels depends on its type (route_vector_element below):
//   arithmetic (int, unsigned int, ...)   the stream's route of that type
//   string                                the stream's route(string&)
//   a vector (Vector<string>, ...)        the stream's route(GenericVector&), i.e. the element's own route
//   Element*                              route(Element* const&) given the slot itself
//   other object pointers (Status*, ...)  route(Element* const&) given a copy of the slot's pointer
//   an Element held by value              route(Element* const&) given the element's address
// Element types outside this list do not compile when their vector is routed.
#pragma once

#include <type_traits>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/lib/SimpleVector.h"

template <class T>
inline constexpr bool kz_always_false = false;

// Routes one vector element. Every call depends on T, so an instance that never routes Element pointers
// does not need KzStream::route(Element* const&) to be linked in.
template <class T>
int route_vector_element(KzStream& stream, T& element) {
    if constexpr (std::is_arithmetic_v<T>) {
        return stream.route(element);
    } else if constexpr (std::is_same_v<T, string>) {
        return stream.route(element);
    } else if constexpr (std::is_base_of_v<GenericVector, T>) {
        return stream.route(static_cast<GenericVector&>(element));
    } else if constexpr (std::is_same_v<T, Element*>) {
        return stream.route(element);
    } else if constexpr (std::is_pointer_v<T>) {
        Element* copy = element;
        return stream.route(static_cast<Element* const&>(copy));
    } else if constexpr (std::is_class_v<T> && std::is_base_of_v<Element, T>) {
        Element* address = &element;
        return stream.route(static_cast<Element* const&>(address));
    } else {
        static_assert(kz_always_false<T>, "this element type has no wire form");
        return 0;
    }
}

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector() : SimpleVector<T>(0, 5) {}
    Vector(int capacity, int increment) : SimpleVector<T>(capacity, increment) {}

    // Largest count a decoder accepts; a larger one is treated as a corrupt header, not as a reason to
    // allocate.
    static constexpr int kMaxRouteCount = KzStream::kMaxListCount;

    // The header: count and growth increment. Decoding makes the capacity the count and, for a count above
    // 0, replaces the storage by count fresh slots. Returns 0 on failure (also for a negative count).
    int route_size(KzStream& stream);
    // The whole vector: the header, then each element in index order. Returns 0 at the first failure.
    int route(KzStream& stream) override;

protected:
    using SimpleVector<T>::capacity_;
    using SimpleVector<T>::count_;
    using SimpleVector<T>::increment_;
    using SimpleVector<T>::storage_;
};

template <class T>
int Vector<T>::route_size(KzStream& stream) {
    if (stream.decoding()) {
        int received = 0;
        if (!stream.route(received)) {
            return 0;
        }
        // A count too large to be real leaves the vector as it was.
        if (received > kMaxRouteCount) {
            return 0;
        }
        count_ = received;
        if (count_ < 0) {
            return 0;
        }
        capacity_ = count_;
        if (count_ > 0) {
            delete[] storage_;
            // Value-initialised, so that pointer slots are null until the elements arrive.
            storage_ = new T[count_]();
        }
    } else {
        if (!stream.route(count_)) {
            return 0;
        }
        if (count_ < 0) {
            return 0;
        }
    }
    return stream.route(increment_);
}

template <class T>
int Vector<T>::route(KzStream& stream) {
    if (!route_size(stream)) {
        return 0;
    }
    if (count_ <= 0) {
        return 1;
    }
    for (int k = 0; k < count_; ++k) {
        if (!route_vector_element(stream, storage_[k])) {
            return 0;
        }
    }
    return 1;
}

// Routing helpers shared by the classes of the job model (Job, Step, their nodes, tasks, variables,
// credentials, usage records and resource requirements).
//
// Tagged form: each class writes its items with route_variables (the tag, then the Element
// that fetch gives); decoding hands each value to do_insert, which takes it with element_int,
// element_int64, element_string or element_int_vector. These accept only an element of the expected
// kind, so a value of the wrong type fails the decode instead of being read as 0.
//
// Sequences of objects (the events of a dispatch usage, the dispatch usages of a machine usage, the
// machine usages of a step) travel as one item: the tag, an integer Element N, then N Elements
// of the object type. A receiver replaces what it held by what it reads. In the fast form a sequence is an
// int N followed by N fast bodies.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/lib/Vector.h"

// The most elements a received sequence may announce; more is treated as a corrupt body.
constexpr int kMaxSequenceCount = KzStream::kMaxListCount;

// Writes route_variable(stream, specs[i]) for each specification in order. A failure logs catalog
// message 31/2 ("Failed to route") with fn and answers 0; each success is traced under D_ROUTE.
int route_variables(Context& object, KzStream& stream, const KZ_Specification* specs, int count,
                    const char* fn);

// Received values: 1 and the value when the element has the expected kind, else 0 (out unchanged).
int element_int(const Element* value, int& out);                 // an integer Element
int element_int64(const Element* value, long long& out);         // an integer or 64-bit integer Element
int element_string(const Element* value, string& out);           // a string Element
int element_int_vector(const Element* value, Vector<int>& out);  // an array of decimal texts

// An array Element of the values as decimal texts (the tagged form of an int vector).
Element* allocate_int_vector(const Vector<int>& values);

// Writes the tag and the count of a sequence (an XDR int and an integer Element).
int encode_sequence_header(KzStream& stream, KZ_Specification specification, int count);
// Reads the integer Element that gives a sequence's count; 0 when it is not one or is out of range.
int decode_sequence_count(KzStream& stream, int& count);

// A sequence of owned objects in the tagged form: the header, then each element routed.
template <class T>
int encode_object_sequence(KzStream& stream, KZ_Specification specification, Vector<T*>& items) {
    if (!encode_sequence_header(stream, specification, items.size())) {
        return 0;
    }
    for (int i = 0; i < items.size(); ++i) {
        if (!items[i]->route(stream)) {
            return 0;
        }
    }
    return 1;
}

// Reads the count and the elements of a sequence, each into make()'s new object; keep(object) takes
// over every object read whole. An object that fails is given to drop(object). 0 at the first failure.
template <class T, class Make, class Keep, class Drop>
int decode_object_sequence(KzStream& stream, Make make, Keep keep, Drop drop) {
    int count = 0;
    if (!decode_sequence_count(stream, count)) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        T* item = make();
        Element* target = item;
        if (!Element::route_decode(stream, target)) {
            drop(item);
            return 0;
        }
        keep(item);
    }
    return 1;
}

// The same sequence in the fast form: int N, then N fast bodies.
template <class T>
int encode_fast_sequence(KzStream& stream, Vector<T*>& items) {
    int count = items.size();
    if (!stream.route(count)) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (!items[i]->routeFastPath(stream)) {
            return 0;
        }
    }
    return 1;
}

template <class T, class Make, class Keep, class Drop>
int decode_fast_sequence(KzStream& stream, Make make, Keep keep, Drop drop) {
    KzStream::DecodeLevel level(stream);
    if (!level.ok()) {
        return 0;
    }
    int count = 0;
    if (!stream.route(count) || count < 0 || count > kMaxSequenceCount) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        T* item = make();
        if (!item->routeFastPath(stream)) {
            drop(item);
            return 0;
        }
        keep(item);
    }
    return 1;
}

// An optional member object in the fast form: int 1 and its fast body, or int 0. On decoding, a present
// object is read into the member, made by make() first when there is none; take(made) adopts a new object
// read whole, drop(made) disposes of one that failed.
template <class T, class Make, class Take, class Drop>
int route_fast_optional(KzStream& stream, T* member, Make make, Take take, Drop drop) {
    int present = member != nullptr ? 1 : 0;
    if (!stream.route(present)) {
        return 0;
    }
    if (stream.encoding()) {
        return present == 0 || member->routeFastPath(stream);
    }
    if (present == 0) {
        return 1;
    }
    KzStream::DecodeLevel level(stream);
    if (!level.ok()) {
        return 0;
    }
    if (member != nullptr) {
        return member->routeFastPath(stream);
    }
    T* made = make();
    if (!made->routeFastPath(stream)) {
        drop(made);
        return 0;
    }
    take(made);
    return 1;
}

// Reads a nested object item of the tagged form into an existing member (its type must match).
inline int decode_into(KzStream& stream, Element& member) {
    Element* target = &member;
    return Element::route_decode(stream, target);
}

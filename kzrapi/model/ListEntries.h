// The entry loop both list families (ContextList, AttributedList) decode with, in their slow form (each
// entry's key, then its bodies as routed Elements, until the list's terminator text) and their fast form
// (each entry's key and the sender's object type, then the bodies in the fast encoding, until the
// terminator, or a count of entries from a peer before protocol version 200). The family reads an entry's
// bodies; the loop reads the keys, stops at the terminator, refuses more than KzStream::kMaxListCount
// entries and releases every key.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/stream/KzStream.h"

// Slow form. entry(key) reads one entry's bodies: 1 read, 0 failed. 1 at the terminator, 0 when a key or
// an entry cannot be read or the list is longer than allowed.
template <class Entry>
int kz_decode_list_entries(KzStream& stream, const char* terminator, Entry entry) {
    Element* key = nullptr;
    if (!Element::route_decode(stream, key)) {
        return 0;
    }
    for (int read = 0;; ++read) {
        if (key == nullptr) {
            return 1;
        }
        if (Element::is_string_with(key, terminator)) {
            kz_discard_received(key);
            return 1;
        }
        if (read >= KzStream::kMaxListCount) {
            kz_discard_received(key);
            return 0;
        }
        int ok = entry(key);
        kz_discard_received(key);
        key = nullptr;
        if (!ok) {
            return 0;
        }
        if (!Element::route_decode(stream, key)) {
            return 0;
        }
    }
}

// Fast form, after the list's flags. counted: the sender is older than protocol version 200 and sends a
// count of entries first (none is read then when it is not above 0). entry(key, type) reads one entry's
// bodies, type being the sender's object sub-type: 1 read, 0 failed.
template <class Entry>
int kz_decode_fast_list_entries(KzStream& stream, const char* terminator, bool counted, Entry entry) {
    int count = 0;
    if (counted) {
        if (!stream.route(count)) {
            return 0;
        }
        if (count <= 0) {
            return 1;
        }
    }
    for (int read = 0, seen = 0;; ++seen) {
        Element* key = nullptr;
        if (!Element::route_decode(stream, key)) {
            return 0;
        }
        if (Element::is_string_with(key, terminator)) {
            kz_discard_received(key);
            return 1;
        }
        if (seen >= KzStream::kMaxListCount) {
            kz_discard_received(key);
            return 0;
        }
        int type = 0;
        if (!stream.route(type)) {
            kz_discard_received(key);
            return 0;
        }
        int ok = entry(key, type);
        kz_discard_received(key);
        if (!ok) {
            return 0;
        }
        if (counted && ++read >= count) {
            return 1;
        }
    }
}

// ContextList<T>: a list of framework Contexts of one type that is itself a Context, so that a whole list
// travels inside a transaction body as one routed value.
//
// Policy flags, set once by the holder:
//   ownsElements   (specification 5003) elements the list drops are deleted;
//   locateExisting (specification 5004) a received KzMachine or KzMCluster that is not in the list yet is
//                  resolved to the object of that key the process already has;
//   refCounted     the list takes a reference on every element it adds and releases it on every element
//                  it drops without deleting.
//
// Wire forms (all written and read by the list; see kzrapi/stream/WIRE.md):
//   slow     [5004 flag] [5003 flag] 5002 mode, 5001, per element: key Element, element; terminator
//   fast     int locate, int owns, int mode, per element: key Element, int sub_type, fast body; terminator
//   pre-200  [int locate] int owns, int mode, int N, N times: key Element, int sub_type, fast body
// The terminator is the string Element ".end of context list.". The receiver merges by the list mode:
// 0 replace, 1 update and add, 2 update only (anything else: add every element). A received element is
// merged into the first element from the head that matches it, found through an index of the list's keys
// (kzrapi/model/ListMatchIndex.h) when T says how its keys compare (T::indexText), else by a walk.
//
// T offers key() (a new Element naming it), matches(Element*), enableRoute(), sub_type(), route(),
// routeFastPath(), contextReadLock/contextUnLock, get_ref/rel_ref and a virtual destructor. A type with
// a static T::locate(Element&) (KzMachine, KzMCluster) resolves received elements against the process's
// objects; one with a static T::allocate(Element&) (KzMachine) gets them from there in the slow path.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/model/TypeName.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/model/ListEntries.h"
#include "kzrapi/model/ListMatchIndex.h"
#include "kzrapi/lib/UiList.h"

#define ENDOFCONTEXTLIST ".end of context list."

template <class T>
class ContextList : public Context {
public:
    using cursor_t = UiLink<T>*;

    ContextList() = default;
    ~ContextList() override;

    int route(KzStream& stream) override;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    virtual void actionOnInsert(T*) {}
    virtual void actionOnDelete(T*) {}
    virtual int encodeFastPath(KzStream& stream);
    virtual int decodeFastPath(KzStream& stream);
    virtual int encodeFastPathToPreCorvid(KzStream& stream);

    // Appends the element (a null one gets a link and nothing else): actionOnInsert, then a reference
    // when the list is reference counted.
    void insert_last(T* element, cursor_t& cursor);
    // The same at the head of the list.
    void insert_first(T* element, cursor_t& cursor);
    // Unlinks the element (pointer identity): actionOnDelete, then the list's reference is released.
    // Never deletes it.
    void delete_elem(T* element, cursor_t& cursor);
    // Drops every element: actionOnDelete, then delete when the list owns its elements and nobody else holds
    // one, else release.
    void clearList();

    int count() const { return list.count(); }
    T* next(cursor_t& cursor) const { return list.next(cursor); }
    UiList<T>& getList() { return list; }

    int ownsElements = 1;
    int locateExisting = 1;
    bool refCounted = true;

protected:
    UiList<T> list;

private:
    static const string& label(const char* signature);
    static const char* insertLabel();
    static const char* clearLabel();
    // Ends the slow or fast merge of one received element that matched nothing.
    T* locateOrAllocate(Element& key, bool slow, const char* releaseLabel);
    void dropElement(T* element);
    // Writes one element: its key Element, then (fast forms) its sub-type and fast body, or (slow form)
    // its routed form, under the element's context read lock. 1 when every item was written.
    static int encodeElement(KzStream& stream, T* e, bool fast);
};

// Restores a stream's locate override on every exit of an encoder.
struct LocateOverrideScope {
    explicit LocateOverrideScope(KzStream& s) : stream(s), saved(s.locateOverride) { s.locateOverride = 2; }
    ~LocateOverrideScope() { stream.locateOverride = saved; }
    KzStream& stream;
    int saved;
};

template <class T>
const string& ContextList<T>::label(const char* signature) {
    // One text per signature and element type, made on first use and kept for the process.
    static thread_local string text;
    text = signature;
    text += " [with Object = ";
    text += kz_type_name<T>();
    text += "]";
    return text;
}

template <class T>
const char* ContextList<T>::insertLabel() {
    static const string text = string(
                                   "void ContextList<Object>::insert_last(Object*, typename "
                                   "UiList<Element>::cursor_t&) [with Object = ") +
                               kz_type_name<T>() + "]";
    return text.data();
}

template <class T>
const char* ContextList<T>::clearLabel() {
    static const string text =
        string("void ContextList<Object>::clearList() [with Object = ") + kz_type_name<T>() + "]";
    return text.data();
}

template <class T>
ContextList<T>::~ContextList() {
    clearList();
    list.destroy();
}

template <class T>
void ContextList<T>::insert_last(T* element, cursor_t& cursor) {
    list.insert_last(element, cursor);
    if (element != nullptr) {
        actionOnInsert(element);
        if (refCounted) {
            element->get_ref(insertLabel());
        }
    }
}

template <class T>
void ContextList<T>::insert_first(T* element, cursor_t& cursor) {
    list.insert_first(element, cursor);
    if (element != nullptr) {
        actionOnInsert(element);
        if (refCounted) {
            element->get_ref(insertLabel());
        }
    }
}

template <class T>
void ContextList<T>::delete_elem(T* element, cursor_t& cursor) {
    static const string text =
        string(
            "void ContextList<Object>::delete_elem(Object*, typename UiList<Element>::cursor_t&) [with "
            "Object = ") +
        kz_type_name<T>() + "]";
    T* removed = list.delete_elem(element, cursor);
    if (removed != nullptr) {
        actionOnDelete(removed);
        if (refCounted) {
            removed->rel_ref(text.data());
        }
    }
}

template <class T>
void ContextList<T>::dropElement(T* element) {
    if (element == nullptr) {
        return;
    }
    actionOnDelete(element);
    // An owning list deletes only what nobody else holds: a machine or cluster member resolved from the
    // process's tables (or any element shared elsewhere) is released instead, whatever owns flag the list
    // received from its sender.
    bool shared = element->display_ref() > (refCounted ? 1 : 0);
    if (ownsElements && !shared) {
        delete element;
    } else if (refCounted) {
        element->rel_ref(clearLabel());
    }
}

template <class T>
void ContextList<T>::clearList() {
    while (list.count() > 0) {
        dropElement(list.delete_first());
    }
}

template <class T>
Element* ContextList<T>::fetch(KZ_Specification specification) {
    switch (specification) {
        case 5003:
            return Element::allocate_int(ownsElements);
        case 5004:
            return Element::allocate_int(locateExisting);
        default:
            dprintfx(0x81, 32, 8, "%s: 8394-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                     specification_name(specification), specification);
            return nullptr;
    }
}

template <class T>
int ContextList<T>::insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case 5003:
            if (value != nullptr) {
                value->to_int(ownsElements);
            }
            break;
        case 5004:
            if (value != nullptr) {
                value->to_int(locateExisting);
            }
            break;
        case 5001:
            // The element sequence is consumed by decode(); reaching here is a broken internal contract.
            std::fprintf(stderr, "%s: %s (%d) reached ContextList::insert\n", dprintf_command(),
                         specification_name(specification), specification);
            std::abort();
        default:
            std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(specification),
                         specification,
                         label("int ContextList<Object>::insert(KZ_Specification, Element*)").data());
            dprintfx(0x81, 32, 9, "%s: 8394-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                     specification_name(specification), specification);
            break;
    }
    kz_discard_received(value);
    return 1;
}

template <class T>
int ContextList<T>::route(KzStream& stream) {
    if (stream.decoding()) {
        int saved = stream.listMode;
        int result = Context::route(stream);
        stream.listMode = saved;
        return result;
    }
    return Context::route(stream);
}

template <class T>
int ContextList<T>::routeFastPath(KzStream& stream) {
    if (stream.encoding()) {
        return encodeFastPath(stream);
    }
    if (stream.decoding()) {
        // The elements' fast bodies may hold lists again (a step list of step lists): one level each.
        KzStream::DecodeLevel level(stream);
        return level.ok() ? decodeFastPath(stream) : 0;
    }
    return 0;
}

// Writes an int tag and an integer Element.
inline int kz_route_tagged_int(KzStream& stream, int tag, int value) {
    IntegerElement e(value);
    return stream.route(tag) && e.route(stream);
}

inline int kz_route_terminator(KzStream& stream, const char* text) {
    StringElement e{string(text)};
    return e.route(stream);
}

// Reads the list mode item of a list's slow form (an integer Element) into the stream's listMode.
// Answers 1 and the mode, 0 when the item cannot be read.
inline int kz_decode_list_mode(KzStream& stream, int& mode) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) {
        return 0;
    }
    mode = 1;
    value->to_int(mode);
    kz_discard_received(value);
    stream.listMode = mode;
    return 1;
}

template <class T>
int ContextList<T>::encode(KzStream& stream) {
    static const string signature =
        string("int ContextList<Object>::encode(KzStream&) [with Object = ") + kz_type_name<T>() + "]";
    int version = current_peer_version();
    LocateOverrideScope scope(stream);
    int S = scope.saved;

    // Locate flag.
    int A = 1;
    if (version < 100) {
        A = 1;
    } else if (S == 2) {
        A = route_variable(stream, 5004);
        if (A) {
            dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(5004), 5004L,
                     signature.data());
        } else {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(5004), 5004L, signature.data());
        }
    } else {
        A = kz_route_tagged_int(stream, 5004, S != 0 ? 1 : 0);
    }

    // Owns flag; its outcome does not enter the result.
    if (stream.ownsOverride == 2) {
        if (A) {
            int ok = route_variable(stream, 5003);
            if (ok) {
                dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(5003),
                         5003L, signature.data());
            } else {
                dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                         specification_name(5003), 5003L, signature.data());
            }
        }
    } else {
        kz_route_tagged_int(stream, 5003, stream.ownsOverride != 0 ? 1 : 0);
    }

    int R = kz_route_tagged_int(stream, 5002, stream.listMode);
    int elements = 5001;
    stream.route(elements);

    cursor_t cursor = nullptr;
    for (T* e = list.next(cursor); e != nullptr; e = list.next(cursor)) {
        if (!e->enableRoute()) {
            continue;
        }
        if (!R) {
            return 0;
        }
        if (!encodeElement(stream, e, false)) {
            return 0;
        }
    }
    if (!R) {
        return 0;
    }
    return kz_route_terminator(stream, ENDOFCONTEXTLIST);
}

template <class T>
int ContextList<T>::encodeElement(KzStream& stream, T* e, bool fast) {
    Element* key = e->key();
    int ok = key != nullptr && key->route(stream);
    if (key != nullptr) {
        kz_discard_received(key);
    }
    if (!ok) {
        return 0;
    }
    if (fast) {
        int type = e->sub_type();
        if (!stream.route(type)) {
            return 0;
        }
    }
    e->contextReadLock(&stream);
    ok = fast ? e->routeFastPath(stream) : e->route(stream);
    e->contextUnLock(&stream);
    return ok;
}

template <class T>
T* ContextList<T>::locateOrAllocate(Element& key, bool slow, const char* releaseLabel) {
    if constexpr (requires(Element & k) { T::locate(k); }) {
        if (locateExisting) {
            T* found = T::locate(key);
            if (found != nullptr) {
                cursor_t cursor = nullptr;
                insert_last(found, cursor);
                found->rel_ref(releaseLabel);
            }
            return found;
        }
        if constexpr (requires(Element & k) { T::allocate(k); }) {
            if (slow) {
                T* made = T::allocate(key);
                if (made != nullptr) {
                    cursor_t cursor = nullptr;
                    insert_last(made, cursor);
                }
                return made;
            }
        }
    }
    (void)key;
    (void)slow;
    (void)releaseLabel;
    return nullptr;
}

template <class T>
int ContextList<T>::decode(KZ_Specification specification, KzStream& stream) {
    static const string signature =
        string("int ContextList<Object>::decode(KZ_Specification, KzStream&) [with Object = ") +
        kz_type_name<T>() + "]";
    if (specification == 5002) {
        int mode = 1;
        if (!kz_decode_list_mode(stream, mode)) {
            return 0;
        }
        if (mode == 0) {
            clearList();
        }
        return 1;
    }
    if (specification != 5001) {
        return Context::decode(specification, stream);
    }

    const int M = stream.listMode;
    ListMatchIndex<T> index(list);
    return kz_decode_list_entries(stream, ENDOFCONTEXTLIST, [&](Element* key) {
        T* target = nullptr;
        if (M == 1 || M == 2) {
            target = index.find(key);
        }
        if (target == nullptr && M != 2) {
            target = locateOrAllocate(*key, true, signature.data());
            index.appended(target);
        }
        if (target != nullptr) {
            Element* into = target;
            int ok = Element::route_decode(stream, into);
            index.decoded(target);
            return ok;
        }
        Element* made = nullptr;
        if (!Element::route_decode(stream, made)) {
            return 0;
        }
        T* element = dynamic_cast<T*>(made);
        if (element == nullptr || M == 2) {
            // Update only (or an object of another type): read completely, then thrown away.
            delete made;
            return element != nullptr ? 1 : 0;
        }
        cursor_t cursor = nullptr;
        insert_last(element, cursor);
        index.appended(element);
        return 1;
    });
}

template <class T>
int ContextList<T>::encodeFastPath(KzStream& stream) {
    int version = current_peer_version();
    if (version <= 199) {
        return encodeFastPathToPreCorvid(stream);
    }
    LocateOverrideScope scope(stream);
    int S = scope.saved;
    int L = S == 2 ? locateExisting : (S != 0 ? 1 : 0);
    int ok = stream.route(L);
    if (ok) {
        int O = stream.ownsOverride == 2 ? ownsElements : (stream.ownsOverride != 0 ? 1 : 0);
        ok = stream.route(O);
        if (ok) {
            int mode = stream.listMode;
            ok = stream.route(mode);
        }
    }
    cursor_t cursor = nullptr;
    for (T* e = list.next(cursor); e != nullptr; e = list.next(cursor)) {
        if (!e->enableRoute()) {
            continue;
        }
        if (!ok) {
            return 0;
        }
        ok = encodeElement(stream, e, true);
        if (!ok) {
            return 0;
        }
    }
    if (!ok) {
        return 0;
    }
    return kz_route_terminator(stream, ENDOFCONTEXTLIST);
}

template <class T>
int ContextList<T>::encodeFastPathToPreCorvid(KzStream& stream) {
    int version = current_peer_version();
    LocateOverrideScope scope(stream);
    int S = scope.saved;
    int ok = 1;
    if (version >= 100) {
        int L = S == 2 ? locateExisting : (S != 0 ? 1 : 0);
        ok = stream.route(L);
    }
    if (ok) {
        int O = stream.ownsOverride == 2 ? ownsElements : (stream.ownsOverride != 0 ? 1 : 0);
        ok = stream.route(O);
        if (ok) {
            int mode = stream.listMode;
            ok = stream.route(mode);
        }
    }
    UiList<T> sent;
    cursor_t cursor = nullptr;
    cursor_t sentCursor = nullptr;
    int N = 0;
    for (T* e = list.next(cursor); e != nullptr; e = list.next(cursor)) {
        if (e->enableRoute()) {
            sent.insert_last(e, sentCursor);
            ++N;
        }
    }
    if (ok) {
        ok = stream.route(N);
    }
    sentCursor = nullptr;
    for (T* e = sent.next(sentCursor); ok && e != nullptr; e = sent.next(sentCursor)) {
        ok = encodeElement(stream, e, true);
    }
    sent.destroy();
    return ok;
}

template <class T>
int ContextList<T>::decodeFastPath(KzStream& stream) {
    static const string signature =
        string("int ContextList<Object>::decodeFastPath(KzStream&) [with Object = ") + kz_type_name<T>() +
        "]";
    int version = current_peer_version();
    if (!stream.route(locateExisting)) {
        stream.listMode = 1;
        return 0;
    }
    if (!stream.route(ownsElements)) {
        stream.listMode = 1;
        return 0;
    }
    int M = 1;
    int ok = stream.route(M);
    if (!ok) {
        M = 1;
    }
    stream.listMode = M;
    if (!ok) {
        return 0;
    }
    if (M == 0) {
        clearList();
    }
    ListMatchIndex<T> index(list);
    return kz_decode_fast_list_entries(stream, ENDOFCONTEXTLIST, version <= 199, [&](Element* key, int type) {
        T* target = nullptr;
        if (M == 1 || M == 2) {
            target = index.find(key);
        }
        if (target == nullptr && M != 2) {
            target = locateOrAllocate(*key, false, signature.data());
            index.appended(target);
        }
        if (target != nullptr) {
            int read = target->routeFastPath(stream);
            index.decoded(target);
            return read;
        }
        Context* made = Context::allocate_context(type);
        T* element = dynamic_cast<T*>(made);
        if (element == nullptr) {
            // Without an object of that type the body cannot be read.
            delete made;
            return 0;
        }
        int read = element->routeFastPath(stream);
        if (!read || M == 2) {
            delete element;
        } else {
            cursor_t cursor = nullptr;
            insert_last(element, cursor);
            index.appended(element);
        }
        return read;
    });
}

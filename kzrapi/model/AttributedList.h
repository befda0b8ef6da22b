// AttributedList<Object, Attribute>: a list of associations between a shared object and an attribute that
// belongs to the association (a step's machines with the step's Status on each machine, a scale-across
// step's clusters with their cluster attributes). The list is itself a Context, so a whole list travels
// inside a transaction body as one routed value.
//
// Each AttributedAssociation holds one reference on its object and one on its attribute; a new association
// gets a fresh default attribute. The list keeps its associations in a UiList, which the holders also walk
// and edit directly (next, insert_first, insert_last, delete_next, delete_first: these only link and unlink,
// the caller deletes an association it took off).
//
// Wire forms (kzrapi/stream/WIRE.md):
//   slow     [2003 locate flag] 2002 mode, 2001, per association: key Element, object, attribute; terminator
//   fast     int locate, int mode, per association: key Element, int sub_type, object body, attribute body;
//            terminator
//   pre-200  [int locate] int mode, int N, N times: key Element, int sub_type, object body, attribute body
// The terminator is the string Element ".end of attributed list.". The locate flag is left out for peers
// below version 100. The receiver merges by the list mode: 0 replace, 1 update and add, 2 update only
// (anything else: add every entry).
//
// Object offers key() (a new Element naming it), matches(Element*), enableRoute() (1: sent), sub_type(),
// route(), routeFastPath(), get_ref/rel_ref, a default constructor and a virtual destructor; a static
// Object::locate(Element&) (the process's object of that key, with a reference for the caller) and a static
// Object::allocate(Element&) (a new object for the key, without reference) resolve received keys when
// locateExisting is non-zero and zero. A type without the one needed makes that decode fail. Attribute offers
// a default constructor, route(), routeFastPath(), get_ref/rel_ref and a virtual destructor.
//
// The list has no lock: its holder serialises access. Its look-ups from the head (find with no cursor,
// getAttribute) may run side by side under a holder's shared lock, so a long list answers them from an index
// of its objects (each object's first association from the head, as the walk finds it) that has a lock of
// its own: built at the first such look-up and dropped at every change of the list.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/model/TypeName.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/model/ListEntries.h"
#include "kzrapi/model/ListMatchIndex.h"
#include "kzrapi/lib/UiList.h"

#define ENDOFATTRIBUTEDLIST ".end of attributed list."

template <class Object, class Attribute>
class AttributedList : public Context {
public:
    class AttributedAssociation {
    public:
        // Associates the object with a new default attribute; takes a reference on the attribute, then on
        // the object.
        explicit AttributedAssociation(Object& o);
        // Releases the attribute, then the object.
        ~AttributedAssociation();
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;

        Object* object;
        Attribute* attribute;
    };

    using cursor_t = UiLink<AttributedAssociation>*;

    // The index of a merge: the association a received key names is the first from the head whose object
    // matches it.
    struct AssociationObject {
        static Object* of(AttributedAssociation* a) { return a->object; }
    };
    using MatchIndex = ListMatchIndex<AttributedAssociation, AssociationObject>;

    AttributedList() = default;
    ~AttributedList() override;

    int route(KzStream& stream) override;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    int encodeFastPath(KzStream& stream);
    int decodeFastPath(KzStream& stream);
    int encodeFastPathToPreCorvid(KzStream& stream);

    // Circular search for the association of this very object (pointer identity), from the cursor's
    // association (the head when the cursor is null or holds none) round to where it started. 1 with the
    // cursor on the match; 0 with the cursor on the starting association, or at once (cursor untouched) on
    // an empty list.
    int find(Object& object, cursor_t& cursor) const;
    // The attribute of the object's association, null when the object is not in the list.
    Attribute* getAttribute(Object& object) const;

    // Destroys every association (attribute and object released).
    void clearList();

    // The association list itself. These link and unlink only: an association taken off is the caller's.
    AttributedAssociation* next(cursor_t& cursor) const { return list.next(cursor); }
    void insert_first(AttributedAssociation* association, cursor_t& cursor) {
        changed();
        list.insert_first(association, cursor);
    }
    void insert_last(AttributedAssociation* association, cursor_t& cursor) {
        changed();
        list.insert_last(association, cursor);
    }
    void delete_next(cursor_t& cursor) {
        changed();
        list.delete_next(cursor);
    }
    AttributedAssociation* delete_first() {
        changed();
        return list.delete_first();
    }
    int count() const { return list.count(); }
    // The list for a holder that edits it directly: the index is dropped, as for any change.
    UiList<AttributedAssociation>& getList() {
        changed();
        return list;
    }

    // Lists at least this long answer look-ups from the head through the index.
    static constexpr int kIndexedFrom = 32;

    // Specification 2003. Non-zero: a received object not yet in the list is the process's object of that
    // key (Object::locate); zero: a new object made from the key (Object::allocate).
    int locateExisting = 1;
    // Non-zero: a received entry whose key names no object of this process (Object::locate finds none) is
    // read, logged and left out instead of failing the decode. For lists whose entries may name what the
    // configuration no longer has (a stored job's step clusters after a cluster left the configuration).
    int skipUnlocated = 0;

protected:
    UiList<AttributedAssociation> list;

private:
    // The full signature text of an operation for this instance ("... [with Object = KzMachine, Attribute =
    // Status]"), the caller name of reference moves and the operation name of messages.
    static string signature(const char* operation);
    // A new association at the tail for the object a received key names; null when there is none.
    AttributedAssociation* appendFor(Element& key, const char* releaseLabel);
    // Whether the association is sent.
    static bool sent(const AttributedAssociation* a) { return a->object->enableRoute() == 1; }
    // Reads one Element that nobody keeps and destroys it.
    static int skipElement(KzStream& stream);

    // The index of look-ups from the head: the first link of each object; null until built.
    using ObjectIndex = std::unordered_map<const Object*, cursor_t>;
    // The link of the object's first association from the head (null when none), through the index.
    cursor_t indexedFind(const Object& object) const;
    // Drops the index (every change of the list calls it first).
    void changed() {
        std::lock_guard<std::mutex> guard(index_lock_);
        index_.reset();
    }
    mutable std::mutex index_lock_;
    mutable std::unique_ptr<ObjectIndex> index_;
};

template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    AttributedSet() = default;
    ~AttributedSet() override = default;
};

template <class Object, class Attribute>
string AttributedList<Object, Attribute>::signature(const char* operation) {
    string text(operation);
    text += " [with Object = ";
    text += kz_type_name<Object>();
    text += ", Attribute = ";
    text += kz_type_name<Attribute>();
    text += "]";
    return text;
}

template <class Object, class Attribute>
AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object& o)
    : object(&o), attribute(new Attribute()) {
    static const string label =
        signature("AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&)");
    attribute->get_ref(label.data());
    object->get_ref(label.data());
}

template <class Object, class Attribute>
AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() {
    static const string label =
        signature("AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()");
    if (attribute != nullptr) {
        attribute->rel_ref(label.data());
    }
    if (object != nullptr) {
        object->rel_ref(label.data());
    }
}

template <class Object, class Attribute>
AttributedList<Object, Attribute>::~AttributedList() {
    clearList();
    list.destroy();
}

template <class Object, class Attribute>
void AttributedList<Object, Attribute>::clearList() {
    changed();
    while (list.count() > 0) {
        delete list.delete_first();
    }
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::find(Object& object, cursor_t& cursor) const {
    if (list.count() == 0) {
        return 0;
    }
    cursor_t start = cursor != nullptr && cursor->elem != nullptr ? cursor : list.head();
    if (start == list.head() && list.count() >= kIndexedFrom) {
        cursor_t found = indexedFind(object);
        cursor = found != nullptr ? found : start;
        return found != nullptr ? 1 : 0;
    }
    cursor_t link = start;
    do {
        if (link->elem != nullptr && link->elem->object == &object) {
            cursor = link;
            return 1;
        }
        link = link->next != nullptr ? link->next : list.head();
    } while (link != start);
    cursor = start;
    return 0;
}

template <class Object, class Attribute>
typename AttributedList<Object, Attribute>::cursor_t AttributedList<Object, Attribute>::indexedFind(
    const Object& object) const {
    std::lock_guard<std::mutex> guard(index_lock_);
    if (index_ == nullptr) {
        index_ = std::make_unique<ObjectIndex>();
        index_->reserve(static_cast<size_t>(list.count()));
        // Every link, as the circular walk from the head visits them; the first association of an object
        // is the one kept.
        for (cursor_t link = list.head(); link != nullptr; link = link->next) {
            if (link->elem != nullptr && link->elem->object != nullptr) {
                index_->emplace(link->elem->object, link);
            }
        }
    }
    auto it = index_->find(&object);
    return it != index_->end() ? it->second : nullptr;
}

template <class Object, class Attribute>
Attribute* AttributedList<Object, Attribute>::getAttribute(Object& object) const {
    cursor_t cursor = nullptr;
    return find(object, cursor) ? cursor->elem->attribute : nullptr;
}

template <class Object, class Attribute>
Element* AttributedList<Object, Attribute>::fetch(KZ_Specification specification) {
    if (specification == 2003) {
        return Element::allocate_int(locateExisting);
    }
    static const string self =
        signature("Element* AttributedList<Object, Attribute>::fetch(KZ_Specification)");
    dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
             self.data(), specification_name(specification), static_cast<long>(specification));
    dprintfx(
        0x20082, 31, 4, "%1$s: 8394-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
        dprintf_command(), self.data(), specification_name(specification), static_cast<long>(specification));
    return nullptr;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::insert(KZ_Specification specification, Element* value) {
    if (specification == 2003 && value != nullptr) {
        value->to_int(locateExisting);
    }
    kz_discard_received(value);
    return 1;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::route(KzStream& stream) {
    if (stream.decoding()) {
        int saved = stream.listMode;
        int result = Context::route(stream);
        stream.listMode = saved;
        return result;
    }
    return Context::route(stream);
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::routeFastPath(KzStream& stream) {
    if (stream.encoding()) {
        return encodeFastPath(stream);
    }
    if (stream.decoding()) {
        KzStream::DecodeLevel level(stream);
        return level.ok() ? decodeFastPath(stream) : 0;
    }
    return 0;
}

// Routes a key Element made by key() and gives it back.
template <class Object>
int kz_route_key(KzStream& stream, Object& object) {
    Element* key = object.key();
    if (key == nullptr) {
        return 0;
    }
    int ok = key->route(stream);
    kz_discard_received(key);
    return ok;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encode(KzStream& stream) {
    int version = current_peer_version();
    LocateOverrideScope scope(stream);
    const int L = scope.saved;

    // The locate flag; its outcome does not enter the result.
    if (version >= 100) {
        if (L == 2) {
            static const string self = signature("int AttributedList<Object, Attribute>::encode(KzStream&)");
            if (route_variable(stream, 2003)) {
                dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(2003),
                         2003L, self.data());
            } else {
                dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                         specification_name(2003), 2003L, self.data());
            }
        } else {
            kz_route_tagged_int(stream, 2003, L != 0 ? 1 : 0);
        }
    }

    int tag = 2002;
    stream.route(tag);
    IntegerElement mode(stream.listMode);
    int result = mode.route(stream);
    tag = 2001;
    stream.route(tag);

    cursor_t cursor = nullptr;
    for (AttributedAssociation* a = list.next(cursor); a != nullptr && a->object != nullptr;
         a = list.next(cursor)) {
        if (!sent(a)) {
            continue;
        }
        if (!result) {
            return 0;
        }
        if (!kz_route_key(stream, *a->object) || !a->object->route(stream)) {
            return 0;
        }
        if (a->attribute != nullptr && !a->attribute->route(stream)) {
            return 0;
        }
    }
    if (!result) {
        return 0;
    }
    return kz_route_terminator(stream, ENDOFATTRIBUTEDLIST);
}

template <class Object, class Attribute>
typename AttributedList<Object, Attribute>::AttributedAssociation*
AttributedList<Object, Attribute>::appendFor(Element& key, const char* releaseLabel) {
    Object* object = nullptr;
    bool located = false;
    if (locateExisting) {
        if constexpr (requires(Element & k) { Object::locate(k); }) {
            object = Object::locate(key);
            located = true;
        }
    } else {
        if constexpr (requires(Element & k) { Object::allocate(k); }) {
            object = Object::allocate(key);
        }
    }
    if (object == nullptr) {
        return nullptr;
    }
    auto* association = new AttributedAssociation(*object);
    cursor_t cursor = nullptr;
    changed();
    list.insert_last(association, cursor);
    if (located) {
        // Only the association's reference remains.
        object->rel_ref(releaseLabel);
    }
    return association;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::skipElement(KzStream& stream) {
    Element* made = nullptr;
    if (!Element::route_decode(stream, made)) {
        return 0;
    }
    kz_discard_received(made);
    return 1;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == 2002) {
        int mode = 1;
        if (!kz_decode_list_mode(stream, mode)) {
            return 0;
        }
        if (mode == 0) {
            clearList();
        }
        return 1;
    }
    if (specification != 2001) {
        // The framework's default: the value goes to insert(), which gives back what it does not keep.
        return Context::decode(specification, stream);
    }

    static const string self =
        signature("int AttributedList<Object, Attribute>::decode(KZ_Specification, KzStream&)");
    const int M = stream.listMode;
    MatchIndex index(list);
    return kz_decode_list_entries(stream, ENDOFATTRIBUTEDLIST, [&](Element* key) {
        AttributedAssociation* target = nullptr;
        if (M == 1 || M == 2) {
            target = index.find(key);
        }
        if (target == nullptr && M == 2) {
            // Update only: the entry is read and thrown away.
            return skipElement(stream) && skipElement(stream) ? 1 : 0;
        }
        if (target == nullptr) {
            target = appendFor(*key, self.data());
            if (target == nullptr) {
                if (!(locateExisting && skipUnlocated)) {
                    return 0;
                }
                string name;
                key->to_string(name);
                dprintfx(D_ALWAYS, "%s: %s names nothing known here; the entry is left out.\n", self.data(),
                         name.data());
                // The entry's object and its attribute (every association has one) are read and dropped.
                return skipElement(stream) && skipElement(stream) ? 1 : 0;
            }
            index.appended(target);
        }
        Element* into = target->object;
        int ok = Element::route_decode(stream, into);
        index.decoded(target);
        // An association without attribute sends none (encode), so it receives none.
        if (ok && target->attribute != nullptr) {
            into = target->attribute;
            ok = Element::route_decode(stream, into);
        }
        return ok;
    });
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeFastPath(KzStream& stream) {
    int version = current_peer_version();
    if (version <= 199) {
        return encodeFastPathToPreCorvid(stream);
    }
    LocateOverrideScope scope(stream);
    const int L = scope.saved;
    int flag = L == 0 ? 0 : (L == 2 ? locateExisting : 1);
    int ok = stream.route(flag);
    if (ok) {
        int mode = stream.listMode;
        ok = stream.route(mode);
    }
    cursor_t cursor = nullptr;
    for (AttributedAssociation* a = list.next(cursor); a != nullptr && a->object != nullptr;
         a = list.next(cursor)) {
        if (!sent(a)) {
            continue;
        }
        if (!ok) {
            return 0;
        }
        int type = a->object->sub_type();
        if (!kz_route_key(stream, *a->object) || !stream.route(type) || !a->object->routeFastPath(stream)) {
            return 0;
        }
        if (a->attribute != nullptr && !a->attribute->routeFastPath(stream)) {
            return 0;
        }
    }
    if (!ok) {
        return 0;
    }
    return kz_route_terminator(stream, ENDOFATTRIBUTEDLIST);
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeFastPathToPreCorvid(KzStream& stream) {
    int version = current_peer_version();
    LocateOverrideScope scope(stream);
    const int L = scope.saved;
    int ok = 1;
    if (version >= 100) {
        int flag = L == 0 ? 0 : (L == 2 ? locateExisting : 1);
        ok = stream.route(flag);
    }
    if (ok) {
        int mode = stream.listMode;
        ok = stream.route(mode);
    }
    // The count goes first, so the sent associations are collected before any is written.
    std::vector<AttributedAssociation*> collected;
    cursor_t cursor = nullptr;
    for (AttributedAssociation* a = list.next(cursor); a != nullptr && a->object != nullptr;
         a = list.next(cursor)) {
        if (sent(a)) {
            collected.push_back(a);
        }
    }
    if (ok) {
        int n = static_cast<int>(collected.size());
        ok = stream.route(n);
    }
    for (AttributedAssociation* a : collected) {
        if (!ok) {
            break;
        }
        int type = a->object->sub_type();
        ok = kz_route_key(stream, *a->object) && stream.route(type) && a->object->routeFastPath(stream);
        if (ok && a->attribute != nullptr) {
            ok = a->attribute->routeFastPath(stream);
        }
    }
    return ok;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decodeFastPath(KzStream& stream) {
    static const string self = signature("int AttributedList<Object, Attribute>::decodeFastPath(KzStream&)");
    const int V = current_peer_version();
    if (!stream.route(locateExisting)) {
        stream.listMode = 1;
        return 0;
    }
    int M = 1;
    if (!stream.route(M)) {
        stream.listMode = 1;
        return 0;
    }
    stream.listMode = M;
    if (M == 0) {
        clearList();
    }
    MatchIndex index(list);
    // The sender's object sub-type is not used: the receiver knows its own.
    return kz_decode_fast_list_entries(stream, ENDOFATTRIBUTEDLIST, V <= 199, [&](Element* key, int) {
        AttributedAssociation* target = nullptr;
        if (M == 1 || M == 2) {
            target = index.find(key);
        }
        if (target == nullptr && M == 2) {
            // Update only: the bodies are read into temporaries and thrown away.
            if constexpr (std::is_default_constructible_v<Object> &&
                          std::is_default_constructible_v<Attribute>) {
                std::unique_ptr<Object> object(new Object());
                std::unique_ptr<Attribute> attribute(new Attribute());
                return object->routeFastPath(stream) && attribute->routeFastPath(stream) ? 1 : 0;
            } else {
                return 0;
            }
        }
        if (target == nullptr) {
            target = appendFor(*key, self.data());
            if (target == nullptr) {
                return 0;
            }
            index.appended(target);
        }
        int ok = target->object->routeFastPath(stream);
        index.decoded(target);
        return ok && (target->attribute == nullptr || target->attribute->routeFastPath(stream)) ? 1 : 0;
    });
}

/*
 * Holds one stanza as a table with a slot per keyword and moves it to and from a stream. Lookups
 * go through value(), which tries the stanza's own slot, then the fallback chain, then a table of
 * built-in defaults shared by the process; the typed getters convert what it finds. Encoding sends
 * the stanza's own values, not inherited ones, and decoding rebuilds nested stanzas as children.
 * The stanza owns the elements in its slots, so do_insert stores copies and fetch hands out
 * copies.
 */
#include "kzrapi/config/KzStanza.h"

#include <strings.h>

#include <mutex>

#include "kzrapi/stream/KzStream.h"

namespace {

// The kind of the stanzas that travel under a nesting specification.
int nested_kind(KZ_Specification spec) {
    switch (spec) {
        case KZ_CFG_NESTED_MACHINE:
            return KZ_MACHINE_STANZA;
        case KZ_CFG_NESTED_ADAPTER:
            return KZ_ADAPTER_STANZA;
        case KZ_CFG_NESTED_REGION:
            return KZ_REGION_STANZA;
        default:
            return 0;
    }
}

// The inverse of nested_kind; both must list the same pairs, or encode would send a child that
// decode cannot rebuild. A 0 makes encode fail.
KZ_Specification nesting_spec(int kind) {
    switch (kind) {
        case KZ_MACHINE_STANZA:
            return KZ_CFG_NESTED_MACHINE;
        case KZ_ADAPTER_STANZA:
            return KZ_CFG_NESTED_ADAPTER;
        case KZ_REGION_STANZA:
            return KZ_CFG_NESTED_REGION;
        default:
            return 0;
    }
}

}  // namespace

KzStanza::KzStanza(int kind, const string& name)
    : ConfigContext(name), kind_(kind), values_(KW_COUNT, nullptr) {}

KzStanza::~KzStanza() {
    for (Element* v : values_) {
        if (v != nullptr) {
            v->deallocate();
        }
    }
}

const char* KzStanza::type_name() const {
    switch (kind_) {
        case KZ_CLASS_STANZA:
            return "KzClass";
        case KZ_USER_STANZA:
            return "KzUser";
        case KZ_GROUP_STANZA:
            return "KzGroup";
        case KZ_CLUSTER_STANZA:
            return "KzCluster";
        case KZ_MACHINE_STANZA:
            return "KzMachineStanza";
        case KZ_ADAPTER_STANZA:
            return "KzAdapterStanza";
        case KZ_MACHINE_GROUP_STANZA:
            return "KzMachineGroup";
        case KZ_MULTICLUSTER_STANZA:
            return "KzMCluster";
        case KZ_REGION_STANZA:
            return "KzRegion";
        default:
            return "KzStanza";
    }
}

// call_once fills the table on first use, so concurrent getters need no lock here. The elements
// are shared by all stanzas: callers must not change or deallocate them.
const Element* KzStanza::builtin_default(KzKw kw) {
    static const Element* defaults[KW_COUNT];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < KW_COUNT; ++i) {
            const KzKeyword& k = KzKeywords::get(static_cast<KzKw>(i));
            string text(k.default_text);
            if (text.find("$(") >= 0) {
                defaults[i] = nullptr;
                continue;
            }
            string error;
            defaults[i] = KzKeywords::parse_value(k, text, error);
        }
    });
    return defaults[kw];
}

const Element* KzStanza::value(KzKw kw) const {
    // For a machine this tries its own slot, then the cluster's, then the built-in default. The
    // fallback chain must not form a loop, or the search for an unset keyword would not end.
    for (const KzStanza* s = this; s != nullptr; s = s->fallback_) {
        if (s->values_[kw] != nullptr) {
            return s->values_[kw];
        }
    }
    return builtin_default(kw);
}

int KzStanza::get_int(KzKw kw) const {
    const Element* v = value(kw);
    int out = 0;
    if (v != nullptr) {
        v->to_int(out);
    }
    return out;
}

long long KzStanza::get_int64(KzKw kw) const {
    const Element* v = value(kw);
    long long out = 0;
    if (v != nullptr) {
        v->to_int64(out);
    }
    return out;
}

double KzStanza::get_float(KzKw kw) const {
    const Element* v = value(kw);
    double out = 0;
    if (v != nullptr) {
        v->to_float(out);
    }
    return out;
}

string KzStanza::get_string(KzKw kw) const {
    const Element* v = value(kw);
    string out;
    if (v != nullptr) {
        v->to_string(out);
    }
    return out;
}

int KzStanza::get_list(KzKw kw, Vector<string>& out) const {
    // Cleared first, so a keyword without a value gives an empty list and not what the caller left
    // in out.
    out.clear();
    const Element* v = value(kw);
    if (v != nullptr) {
        v->to_vector(out);
    }
    return out.size();
}

int KzStanza::get_limit(KzKw kw, long long& hard, long long& soft) const {
    KwType t = KzKeywords::get(kw).type;
    if (t != KwType::TimeLimit && t != KwType::SizeLimit && t != KwType::SizeRange) {
        return 0;
    }
    Vector<string> pair(0, 5);
    // Anything but exactly two texts counts as unlimited on both sides. With "3600" and "3000",
    // hard becomes 3600 and soft 3000; for a SizeRange the low value lands in hard and the high
    // one in soft.
    if (get_list(kw, pair) != 2) {
        hard = soft = -1;
        return 1;
    }
    hard = std::strtoll(pair[0].data(), nullptr, 10);
    soft = std::strtoll(pair[1].data(), nullptr, 10);
    return 1;
}

string KzStanza::value_text(KzKw kw) const {
    return KzKeywords::value_text(KzKeywords::get(kw), value(kw));
}

void KzStanza::set_value(KzKw kw, Element* value) {
    // The pointer comparison lets a caller store the element already held without freeing it
    // first.
    if (values_[kw] != nullptr && values_[kw] != value) {
        values_[kw]->deallocate();
    }
    values_[kw] = value;
}

void KzStanza::add_child(KzStanza* child) {
    children_.emplace_back(child, "void KzStanza::add_child(KzStanza*)");
}

KzStanza* KzStanza::adapter(const char* name) const {
    for (const Ref<KzStanza>& c : children_) {
        if (c->kind() != KZ_ADAPTER_STANZA) {
            continue;
        }
        if (strcmpx(c->name().data(), name) == 0 || c->get_string(KW_INTERFACE_NAME) == name) {
            return c.get();
        }
    }
    return nullptr;
}

int KzStanza::encode(KzStream& stream) {
    if (!route_variable(stream, KZ_CFG_STANZA_NAME)) {
        return 0;
    }
    for (int i = 0; i < KW_COUNT; ++i) {
        // Empty slots are skipped; the receiver resolves them through its own fallback and
        // defaults.
        if (values_[i] != nullptr && !route_variable(stream, KZ_CFG_KEYWORD_FIRST + i)) {
            return 0;
        }
    }
    for (const Ref<KzStanza>& c : children_) {
        int tag = nesting_spec(c->kind());
        if (tag == 0 || !stream.route(tag) || !c->route(stream)) {
            return 0;
        }
    }
    return 1;
}

int KzStanza::decode(KZ_Specification specification, KzStream& stream) {
    int kind = nested_kind(specification);
    if (kind == 0) {
        return Context::decode(specification, stream);
    }
    KzStanza* child = new KzStanza(kind, string());
    Element* target = child;
    if (!Element::route_decode(stream, target)) {
        delete child;
        return 0;
    }
    // A machine falls back to this stanza, the one that holds it; adapters and regions go straight
    // to the built-in defaults.
    child->set_fallback(kind == KZ_MACHINE_STANZA ? this : nullptr);
    add_child(child);
    return 1;
}

// Uses up value whether or not it was accepted, so the caller must not touch it afterwards.
int KzStanza::insert(KZ_Specification specification, Element* value) {
    int result = do_insert(specification, value);
    if (value != nullptr) {
        value->deallocate();
    }
    return result;
}

int KzStanza::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr) {
        return 0;
    }
    if (specification == KZ_CFG_STANZA_NAME) {
        if (value->type() != KZ_STRING) {
            return 0;
        }
        string n;
        // The trees of KzStanzaSet are ordered by name, so a stanza must get its name before it is
        // added to one.
        init(value->to_string(n));
        return 1;
    }
    const KzKeyword* kw = KzKeywords::by_spec(specification);
    if (kw == nullptr) {
        // An item of a newer sender: read and left alone.
        return 1;
    }
    if (value->type() != KzKeywords::element_type(kw->type)) {
        return 0;
    }
    set_value(kw->id, value->copy());
    return 1;
}

// Answers the stanza's own value or null, while the lookup by name below also resolves through the
// fallback and the defaults. The caller owns the copy.
Element* KzStanza::fetch(KZ_Specification specification) {
    if (specification == KZ_CFG_STANZA_NAME) {
        return Element::allocate_string(name());
    }
    const KzKeyword* kw = KzKeywords::by_spec(specification);
    if (kw == nullptr || values_[kw->id] == nullptr) {
        return nullptr;
    }
    return values_[kw->id]->copy();
}

Element* KzStanza::fetch(const char* name) {
    const KzKeyword* kw = KzKeywords::find(name);
    if (kw == nullptr) {
        return Context::fetch(name);
    }
    const Element* v = value(kw->id);
    return v == nullptr ? nullptr : const_cast<Element*>(v)->copy();
}

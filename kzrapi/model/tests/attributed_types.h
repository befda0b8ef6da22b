// Small object and attribute types for the attributed list tests, with the wire helpers those tests share.
#pragma once

#include "wire_builder.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"

// Every reference move of the test types: who, how and with which caller name.
struct RefEvent {
    std::string who;
    char op;  // '+' or '-'
    std::string label;
};
inline std::vector<RefEvent>& ref_events() {
    static std::vector<RefEvent> events;
    return events;
}

// A shared object: a name and a value, kept once per process in the registry (which holds one reference
// on each). locate() answers registered objects; allocate() makes unregistered ones, but none for names that
// begin with '?'.
class Host : public Context {
public:
    static constexpr int kType = 901;
    static inline int alive = 0;

    Host() { ++alive; }
    Host(const char* n, int v) : name(n), value(v) { ++alive; }
    ~Host() override { --alive; }

    int sub_type() const override { return kType; }
    const char* type_name() const override { return "Host"; }

    Element* key() const { return Element::allocate_string(name); }
    int matches(Element* k) const { return Element::is_string_with(k, name.data()); }
    int enableRoute() const { return routed; }

    int get_ref(const char* label) override {
        ref_events().push_back({name.data(), '+', label});
        return Context::get_ref(label);
    }
    int rel_ref(const char* label) override {
        ref_events().push_back({name.data(), '-', label});
        return Context::rel_ref(label);
    }

    using Context::fetch;
    int encode(KzStream& s) override {
        seen_override = s.locateOverride;
        return !broken && route_variable(s, 1) && route_variable(s, 2);
    }
    Element* fetch(KZ_Specification spec) override {
        return spec == 1   ? Element::allocate_string(name)
               : spec == 2 ? Element::allocate_int(value)
                           : nullptr;
    }
    int do_insert(KZ_Specification spec, Element* v) override {
        if (spec == 1) {
            v->to_string(name);
        } else if (spec == 2) {
            v->to_int(value);
        }
        return 1;
    }
    int routeFastPath(KzStream& s) override {
        seen_override = s.locateOverride;
        return !broken && s.route(name) && s.route(value);
    }

    static Host* locate(Element& key) {
        string text;
        key.to_string(text);
        auto it = registry().find(text.data());
        if (it == registry().end()) {
            return nullptr;
        }
        it->second->get_ref("Host::locate");
        return it->second;
    }
    static Host* allocate(Element& key) {
        string text;
        key.to_string(text);
        if (text.data()[0] == '?') {
            return nullptr;
        }
        return new Host(text.data(), 0);
    }

    // The process's objects.
    static std::map<std::string, Host*>& registry() {
        static std::map<std::string, Host*> objects;
        return objects;
    }
    static Host* enrol(const char* n, int v) {
        Host* h = new Host(n, v);
        h->get_ref("registry");
        registry()[n] = h;
        return h;
    }
    static void clear_registry() {
        for (auto& [n, h] : registry()) {
            h->rel_ref("registry");
        }
        registry().clear();
    }

    string name;
    int value = 0;
    int routed = 1;
    int broken = 0;  // its encoders fail
    // The stream's locate override when a Host last routed itself (lists nested in it would see it).
    static inline int seen_override = -1;
};

// The attribute of an association: a level and a note.
class Mark : public Context {
public:
    static constexpr int kType = 902;
    static inline int alive = 0;

    Mark() { ++alive; }
    ~Mark() override { --alive; }

    int sub_type() const override { return kType; }
    const char* type_name() const override { return "Mark"; }

    int get_ref(const char* label) override {
        ref_events().push_back({"mark", '+', label});
        return Context::get_ref(label);
    }
    int rel_ref(const char* label) override {
        ref_events().push_back({"mark", '-', label});
        return Context::rel_ref(label);
    }

    using Context::fetch;
    int encode(KzStream& s) override { return route_variable(s, 1); }
    Element* fetch(KZ_Specification spec) override {
        return spec == 1 ? Element::allocate_int(level) : nullptr;
    }
    int do_insert(KZ_Specification spec, Element* v) override {
        if (spec == 1) {
            v->to_int(level);
        }
        return 1;
    }
    int routeFastPath(KzStream& s) override { return s.route(level); }

    int level = 0;
};

inline Context* make_host() {
    return new Host();
}
inline Context* make_mark() {
    return new Mark();
}

using wire_test::Bytes;

struct Wire : wire_test::WireBuilder<Wire> {
    Wire& terminator() { return string_element(".end of attributed list."); }
    // A (Host, Mark) fast entry: key, sub-type, host body, mark body.
    Wire& fast_entry(const char* name, int value, int level) {
        return string_element(name).i(Host::kType).s(name).i(value).i(level);
    }
    // A (Host, Mark) slow entry: key, then the Host and the Mark routed with their tagged items.
    Wire& slow_entry(const char* name, int value, int level) {
        string_element(name).i(Host::kType);
        i(1).string_element(name);
        i(2).int_element(value);
        i(KZ_SPEC_END);
        i(Mark::kType).i(1).int_element(level).i(KZ_SPEC_END);
        return *this;
    }
};

using wire_test::PeerScope;

// The bytes of a record with the record marks removed.
inline Bytes record_payload(MemoryStream& s) {
    s.endofrecord(1);
    return MemoryStream::payload(s.bytes());
}

// A decoding stream over these payload bytes.
inline void load(MemoryStream& s, const Bytes& payload) {
    s.route_bytes(const_cast<unsigned char*>(payload.data()), static_cast<unsigned>(payload.size()));
    s.endofrecord(1);
    s.rewind();
}

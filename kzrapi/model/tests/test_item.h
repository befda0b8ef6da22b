// A small Context with a name and a value, for the tests of the model and the lists.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/stream/KzStream.h"

class Item : public Context {
public:
    static constexpr int kType = 900;
    // Both constructors add one and the destructor takes one off, so a test can compare the count
    // before and after to find items leaked or deleted early.
    static inline int alive = 0;

    Item() { ++alive; }
    Item(const char* n, int v) : name(n), value(v) { ++alive; }
    ~Item() override { --alive; }

    int sub_type() const override { return kType; }
    const char* type_name() const override { return "Item"; }

    Element* key() const { return Element::allocate_string(name); }
    int matches(Element* k) const { return Element::is_string_with(k, name.data()); }
    static bool indexText(const Element* k, string& text) { return Element::string_key_text(k, text); }
    int enableRoute() const { return routed; }

    using Context::fetch;
    // Sends variable 1, then 2, and stops at the first that fails. The numbers must match the
    // cases in fetch and do_insert.
    int encode(KzStream& s) override { return route_variable(s, 1) && route_variable(s, 2); }
    Element* fetch(KZ_Specification spec) override {
        switch (spec) {
            case 1:
                return Element::allocate_string(name);
            case 2:
                return Element::allocate_int(value);
            default:
                return nullptr;
        }
    }
    // A null value changes nothing and returns 0. An unknown number is ignored but still returns
    // 1.
    int do_insert(KZ_Specification spec, Element* v) override {
        if (v == nullptr) {
            return 0;
        }
        if (spec == 1) {
            v->to_string(name);
        } else if (spec == 2) {
            v->to_int(value);
        }
        return 1;
    }
    // The fast form has no variable numbers, so both sides depend on this order: name, then value.
    int routeFastPath(KzStream& s) override { return s.route(name) && s.route(value); }

    string name;
    int value = 0;
    int routed = 1;
};

inline Context* make_item() {
    return new Item();
}

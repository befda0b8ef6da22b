// KzResourceReq: one consumable resource that a node or a task asks for, by name ("ConsumableCpus",
// "ConsumableMemory" ...) and amount. Nodes and tasks keep theirs in a ContextList<KzResourceReq>, keyed by
// the resource name.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class KzResourceReq : public Context {
public:
    KzResourceReq() = default;
    // A requirement of value units of the named resource, kept for mplCount multiprogramming levels.
    KzResourceReq(const string& name, long long value, int mplCount);

    int sub_type() const override { return KZ_RESOURCE_REQ; }
    const char* type_name() const override { return "KzResourceReq"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // List hooks: the key is the resource name.
    Element* key() const { return Element::allocate_string(name_); }
    int matches(Element* key) const { return Element::is_string_with(key, name_.data()); }
    static bool indexText(const Element* key, string& text) { return Element::string_key_text(key, text); }
    int enableRoute() const { return 1; }

    const string& name() const { return name_; }
    long long value() const { return value_; }
    void value(long long v) { value_ = v; }
    int mplCount() const { return mpl_count_; }
    int mplId() const { return mpl_id_; }
    void set_mpl_id(int id) { mpl_id_ = id; }

private:
    string name_;
    long long value_ = 0;
    int mpl_count_ = 1;
    int mpl_id_ = 0;
};

// Reads a list of consumable resources written as "name(count)" entries separated by blanks (as users and
// class stanzas write them, e.g. "ConsumableCpus(2) ConsumableMemory(512)"). For each entry it appends the
// name, the count and two marks: malformed (1 when the entry is not of that shape, or its count is not a
// whole number, or with whole_counts also when it is negative) and repeated (1 when a later entry names the
// same resource, compared without case: the last one counts). Returns 0 when every entry is well formed,
// -1 when any is not.
int ParseConsumableResourceNameCount(const string& text, int whole_counts, Vector<string>& names,
                                     Vector<long long>& counts, Vector<int>& malformed,
                                     Vector<int>& repeated);

// Three dimensions of a block of machines, as "AxBxC".
struct Size3D {
    int x = 0;
    int y = 0;
    int z = 0;
};
// Parses "AxBxC" (whole numbers of at least 0, 'x' or 'X' between them, blanks around allowed) into out;
// 0 done, -1 (out unchanged) for any other text.
int parseDimension(const string& text, Size3D& out);

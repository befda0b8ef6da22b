// KzStanza: one stanza of the configuration (a class, user, group, machine, adapter, machine group,
// multicluster, region, or the cluster itself) with the values of its keywords.
//
// Values. A stanza built from the files holds the resolved value of every keyword of its kind (its own
// setting, else its kind's "default" stanza's, else the built-in default), so readers never resolve
// anything. Machines and machine groups are the exception that keeps the image small: a keyword that may
// also stand at the top level (S_CLUSTER | S_MACHINE) is held by a machine only where its value differs
// from the cluster's, and the getters fall back to the cluster stanza (the fallback) for the rest. A
// keyword outside the stanza's kind answers its built-in default.
//
// Stanzas are shared by reference count. Once a configuration is installed its stanzas do not change (a
// new loading replaces them by new objects), so the getters need no lock.
//
// Wire form (slow Context form): the stanza kind as its type, then (KZ_CFG_STANZA_NAME, string), then
// (keyword specification, value) for each value it holds, in keyword order, then its nested stanzas
// (KZ_CFG_NESTED_MACHINE / _REGION in the cluster, KZ_CFG_NESTED_ADAPTER in a machine) each followed by
// the nested stanza in this same form, then 0.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/config/ConfigContext.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/lib/Vector.h"

class KzStanza : public ConfigContext {
public:
    KzStanza(int kind, const string& name);
    ~KzStanza() override;
    KzStanza(const KzStanza&) = delete;
    KzStanza& operator=(const KzStanza&) = delete;

    int kind() const { return kind_; }
    int sub_type() const override { return kind_; }
    const char* type_name() const override;

    // The value of a keyword: the stanza's own, else the fallback's (machines and machine groups, for
    // cluster keywords), else the built-in default. Null only for a keyword whose default cannot be read
    // without the cluster ($(...)) on a stanza without a fallback.
    const Element* value(KzKw kw) const;
    // The stanza's own value, null when it holds none.
    const Element* own_value(KzKw kw) const { return values_[kw]; }
    bool isSet(KzKw kw) const { return values_[kw] != nullptr; }

    int get_int(KzKw kw) const;
    long long get_int64(KzKw kw) const;
    bool get_bool(KzKw kw) const { return get_int(kw) != 0; }
    double get_float(KzKw kw) const;
    string get_string(KzKw kw) const;
    // The words of a list (or the two texts of a limit) into out; answers their number.
    int get_list(KzKw kw, Vector<string>& out) const;
    // The hard and soft values of a limit (-1: unlimited), or the low and high values of a range; 1, or 0
    // when the keyword is neither.
    int get_limit(KzKw kw, long long& hard, long long& soft) const;
    // The value as the files would write it.
    string value_text(KzKw kw) const;

    // Takes the value (replacing and deallocating the old one; null clears it).
    void set_value(KzKw kw, Element* value);

    // Where values missing here are taken from (not owned; the cluster stanza of the same configuration).
    void set_fallback(KzStanza* fallback) { fallback_ = fallback; }
    KzStanza* fallback() const { return fallback_; }

    // Nested stanzas: the machines and regions of the cluster, the adapters of a machine. add_child takes
    // a reference.
    void add_child(KzStanza* child);
    int child_count() const { return static_cast<int>(children_.size()); }
    KzStanza* child(int i) const { return children_[i].get(); }
    // The adapter of that name (its stanza name or its interface name), null when there is none.
    KzStanza* adapter(const char* name) const;

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    int insert(KZ_Specification specification, Element* value) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override;

    // The built-in default of a keyword (parsed once), null when it uses $(...).
    static const Element* builtin_default(KzKw kw);

private:
    int kind_;
    std::vector<Element*> values_;
    std::vector<Ref<KzStanza>> children_;
    KzStanza* fallback_ = nullptr;
};

// KzClusterAttribute: the per-cluster attribute of a scale-across step, the base of the job manager's own
// attribute class. It is shared by reference count (traced with debug categories 0x200000000 and
// 0x800000000 both on) and travels in lists that never match its elements: its key is the integer 0.
#pragma once

#include "kzrapi/model/Context.h"

class KzClusterAttribute : public Context {
public:
    KzClusterAttribute() = default;
    ~KzClusterAttribute() override;

    int sub_type() const override { return KZ_CLUSTER_ATTRIBUTE; }
    const char* type_name() const override { return "KzClusterAttribute"; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // List hooks.
    Element* key() const { return Element::allocate_int(0); }
    int matches(Element*) const { return 0; }
    static bool indexText(const Element*, string&) { return false; }
    int enableRoute() const { return 1; }
};

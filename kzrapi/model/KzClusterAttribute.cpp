/*
 * Adds tracing to the attribute's reference counting: both overrides leave the counting to
 * Context, log the count it returned and pass it on.
 */
#include "kzrapi/model/KzClusterAttribute.h"

#include "kzrapi/base/dprintf.h"

namespace {

// Both categories must be on; one alone logs nothing.
bool attribute_refs_traced() {
    return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_SCALEACROSS);
}

}  // namespace

KzClusterAttribute::~KzClusterAttribute() = default;

int KzClusterAttribute::get_ref(const char* label) {
    int count = Context::get_ref(label);
    if (attribute_refs_traced()) {
        // A null label is swapped for text because %s needs a valid string.
        dprintfx(D_ALWAYS, "+REF(KZCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", count,
                 label == nullptr ? "NULL" : label);
    }
    return count;
}

int KzClusterAttribute::rel_ref(const char* label) {
    // Nothing of the object is read after the release, which may delete it.
    int count = Context::rel_ref(label);
    if (attribute_refs_traced()) {
        dprintfx(D_ALWAYS, "-REF(KZCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", count,
                 label == nullptr ? "NULL" : label);
    }
    return count;
}

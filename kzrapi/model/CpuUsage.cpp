/*
 * Keeps the reference count of a shared CPU record under its own semaphore; the release that
 * reaches 0 deletes the object. A new record starts at 0, so its maker takes a reference before
 * anything releases one.
 */
#include "kzrapi/model/CpuUsage.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"

int CpuUsage::get_ref(const char* caller) {
    ref_lock_.p();
    int count = ++ref_count_;
    ref_lock_.v();
    dprintfx(D_REFCOUNT, "%s: CpuUsage %p reference count incremented to %d\n",
             caller != nullptr ? caller : "", static_cast<void*>(this), count);
    return count;
}

int CpuUsage::rel_ref(const char* caller) {
    ref_lock_.p();
    // Copied under the lock, so the tests below judge this release's own result: of two releases
    // from 2, one gets 1 and the other 0, and only the latter deletes.
    int count = --ref_count_;
    ref_lock_.v();
    dprintfx(D_REFCOUNT, "%s: CpuUsage %p reference count decremented to %d\n",
             caller != nullptr ? caller : "", static_cast<void*>(this), count);
    if (count < 0) {
        dprintfx(D_ALWAYS, "%s: CpuUsage %p released more often than it was held\n",
                 caller != nullptr ? caller : "", static_cast<void*>(this));
        std::abort();
    }
    if (count == 0) {
        delete this;
    }
    return count;
}

int CpuUsage::display_ref() const {
    ref_lock_.pr();
    int count = ref_count_;
    ref_lock_.v();
    return count;
}

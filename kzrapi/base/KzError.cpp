/*
 * Builds the text of an error and manages the chain of causes hanging from previous_. Each error
 * owns the next one: copying clones the whole chain, moving hands over the pointer, and
 * destruction frees all of it. explain() walks the chain from this error down to the first cause.
 */
#include "kzrapi/base/KzError.h"

#include <cstdarg>
#include <memory>
#include <utility>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf_internal.h"
#include "kzrapi/base/kzformat.h"

string KzError::build(DebugFlags flags, int set, int number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    string s = kz_dprintf_detail::vformat_catalog(flags, set, number, format, ap);
    va_end(ap);
    return s;
}

// Cloning previous_ runs this constructor again for each earlier error, so the two chains share no
// nodes.
KzError::KzError(const KzError& other)
    : std::exception(other),
      code_(other.code_),
      severity_(other.severity_),
      flags_(other.flags_),
      set_(other.set_),
      number_(other.number_),
      text_(other.text_),
      previous_(other.previous_ ? new KzError(*other.previous_) : nullptr) {}

KzError::KzError(KzError&& other) noexcept
    : std::exception(other),
      code_(other.code_),
      severity_(other.severity_),
      flags_(other.flags_),
      set_(other.set_),
      number_(other.number_),
      text_(std::move(other.text_)),
      previous_(other.previous_) {
    // Only one object may own the chain; otherwise both destructors would delete it.
    other.previous_ = nullptr;
}

KzError& KzError::operator=(const KzError& other) {
    if (this != &other) {
        // Copies first and then moves, so if the copy throws, this error is still unchanged.
        KzError copy(other);
        *this = std::move(copy);
    }
    return *this;
}

KzError& KzError::operator=(KzError&& other) noexcept {
    if (this != &other) {
        delete previous_;
        code_ = other.code_;
        severity_ = other.severity_;
        flags_ = other.flags_;
        set_ = other.set_;
        number_ = other.number_;
        text_ = std::move(other.text_);
        previous_ = other.previous_;
        other.previous_ = nullptr;
    }
    return *this;
}

KzError::~KzError() {
    // Unlink iteratively so that a long chain does not recurse deeply.
    KzError* p = previous_;
    while (p != nullptr) {
        KzError* next = p->previous_;
        // Detaches the rest before the delete, so the nested destructor finds nothing to unlink.
        p->previous_ = nullptr;
        delete p;
        p = next;
    }
}

void KzError::setPrevious(KzError* previous) {
    if (previous == previous_) {
        return;
    }
    // Deletes the entire old chain, not just one error. To keep it, call releasePrevious() first.
    delete previous_;
    previous_ = previous;
}

KzError* KzError::releasePrevious() {
    KzError* p = previous_;
    previous_ = nullptr;
    return p;
}

int KzError::depth() const {
    int n = 0;
    for (const KzError* e = this; e != nullptr; e = e->previous_) {
        ++n;
    }
    return n;
}

string KzError::explain(int print) const {
    string out;
    for (const KzError* e = this; e != nullptr; e = e->previous_) {
        string line = e->text_;
        if (line.empty() || line[line.length() - 1] != '\n') {
            line += '\n';
        }
        out += line;
        if (print) {
            // The text is already formatted, so the catalog flag is dropped and "%s" keeps percent
            // signs in it from being read as conversions. If no flag remains, D_ALWAYS is used.
            DebugFlags f = e->flags_ & ~D_CATALOG;
            dprintfx(f ? f : D_ALWAYS, "%s", line.c_str());
        }
    }
    return out;
}

string KzError::explain(const KzError* error, int print) {
    return error ? error->explain(print) : string();
}

/*
 * Carries an object over a KzStream as tagged items and manages what it holds. Decoding runs from
 * route to decode to insert to do_insert, and a 0 from any of them ends the route. Encoding leaves
 * the items to a subclass's encode, which can write each with route_variable and so through fetch.
 * Named variables and the reference count stay in the process; route sends neither.
 */
#include "kzrapi/model/Context.h"

#include <cstdio>
#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

Context::Context() : variable_names_(0, 5), variable_values_(0, 5) {}

Context::~Context() {
    for (int i = 0; i < variable_values_.size(); ++i) {
        if (variable_values_[i] != nullptr) {
            variable_values_[i]->deallocate();
        }
    }
}

int Context::route(KzStream& stream) {
    if (stream.encoding()) {
        int type = sub_type();
        if (!stream.route(type) || !encode(stream)) {
            return 0;
        }
        int end = KZ_SPEC_END;
        return stream.route(end);
    }
    // Encoding writes the type first, but decoding starts at the first specification: the caller
    // must already have read the type to choose this object. Items inserted before a failure stay
    // in the object.
    if (stream.decoding()) {
        for (;;) {
            int specification = 0;
            if (!stream.route(specification)) {
                return 0;
            }
            if (specification == KZ_SPEC_END) {
                return 1;
            }
            if (!decode(specification, stream)) {
                return 0;
            }
        }
    }
    return 0;
}

int Context::encode(KzStream&) {
    return 1;
}

int Context::decode(KZ_Specification specification, KzStream& stream) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) {
        return 0;
    }
    return insert(specification, value);
}

Element* Context::fetch(KZ_Specification) {
    return nullptr;
}

Element* Context::fetch(const char* name) {
    for (int i = 0; i < variable_names_.size(); ++i) {
        if (strcmpx(variable_names_[i].data(), name) == 0) {
            // A copy goes out because the caller deallocates what it gets, while the stored
            // Element remains this object's.
            return variable_values_[i] == nullptr ? nullptr : variable_values_[i]->copy();
        }
    }
    return nullptr;
}

void Context::set_variable(const char* name, Element* value) {
    for (int i = 0; i < variable_names_.size(); ++i) {
        if (strcmpx(variable_names_[i].data(), name) == 0) {
            // Setting the same pointer again must not deallocate it, or the slot would keep a dead
            // Element.
            if (variable_values_[i] != nullptr && variable_values_[i] != value) {
                variable_values_[i]->deallocate();
            }
            variable_values_[i] = value;
            return;
        }
    }
    // Both vectors grow together, so index i names and values the same variable.
    variable_names_.insert(string(name));
    variable_values_.insert(value);
}

int Context::insert(KZ_Specification specification, Element* value) {
    int result = do_insert(specification, value);
    kz_discard_received(value);
    return result;
}

void kz_discard_received(Element* e) {
    if (e == nullptr) {
        return;
    }
    // Only a Context answers KZ_CONTEXT; the value Elements of every tagged item go straight to deallocate
    // (a dynamic_cast that fails walks the whole class hierarchy).
    if (e->type() == KZ_CONTEXT) {
        if (auto* c = dynamic_cast<Context*>(e)) {
            // A count of 0 means do_insert took no reference; otherwise the holders' last rel_ref
            // deletes it.
            if (c->display_ref() == 0) {
                delete c;
            }
            return;
        }
    }
    e->deallocate();
}

int Context::do_insert(KZ_Specification, Element*) {
    // Answering 1 lets decoding go on past an item that no subclass takes; insert then discards
    // its value.
    return 1;
}

int Context::get_ref(const char*) {
    return ref_count_.fetch_add(1) + 1;
}

int Context::rel_ref(const char* label) {
    // fetch_sub gives the count before the change: from 1 the result is 0 and the object goes,
    // from 0 it is -1 and the process aborts.
    int count = ref_count_.fetch_sub(1) - 1;
    if (count < 0) {
        std::fprintf(stderr, "%s: reference count of %s %p released below zero (%d), label %s.\n",
                     dprintf_command(), type_name(), static_cast<void*>(this), count,
                     label == nullptr ? "NULL" : label);
        std::abort();
    }
    if (count == 0) {
        delete this;
    }
    return count;
}

int Context::display_ref() const {
    return ref_count_.load();
}

int Context::route_variable(KzStream& stream, KZ_Specification specification) {
    Element* value = fetch(specification);
    // An absent item writes nothing, not even its tag, yet answers 0 like a failed write, so an
    // encoder must test for optional items first.
    if (value == nullptr) {
        return 0;
    }
    int tag = specification;
    int ok = stream.route(tag) && value->route(stream);
    value->deallocate();
    return ok;
}

/*
 * Holds a policy's limits, counts and expressions together with the run classes it shares by
 * reference, and moves them over a stream. Encoding writes the policy's own items first and then
 * the classes, each as a KZ_RUNPOLICY_CLASS tag followed by a complete class record. On the way
 * back, decode picks out those tags and builds the classes itself, leaving other numbers to
 * Context. Classes enter the list through addRunclass and leave it through clearRunclasses, which
 * keeps their references balanced.
 */
#include "kzrapi/model/KzRunpolicy.h"

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// The items of a class, and of a policy before its classes, in the order they are written.
constexpr KZ_Specification kClassItems[] = {KZ_RUNCLASS_NAME, KZ_RUNCLASS_MAX_STARTERS,
                                            KZ_RUNCLASS_STARTERS_IN_USE, KZ_RUNCLASS_FLAGS,
                                            KZ_RUNCLASS_STEPS};
// The classes are missing from this list because they are records, not single values; encode
// writes them after these items.
constexpr KZ_Specification kPolicyItems[] = {KZ_RUNPOLICY_MAX_STARTERS,
                                             KZ_RUNPOLICY_STARTERS_IN_USE,
                                             KZ_RUNPOLICY_DSTG_MAX_STARTERS,
                                             KZ_RUNPOLICY_DSTG_STARTERS_IN_USE,
                                             KZ_RUNPOLICY_START,
                                             KZ_RUNPOLICY_SUSPEND,
                                             KZ_RUNPOLICY_CONTINUE,
                                             KZ_RUNPOLICY_VACATE,
                                             KZ_RUNPOLICY_KILL,
                                             KZ_RUNPOLICY_PRESTARTED_STARTERS};

}  // namespace

KzRunclass::KzRunclass(const string& name, int max_starters) : name_(name), max_starters_(max_starters) {}

int KzRunclass::sub_type() const {
    return KZ_RUNCLASS;
}

int KzRunclass::encode(KzStream& stream) {
    // The first item that fails ends the class with 0, which in turn makes the policy's encode
    // fail.
    for (KZ_Specification s : kClassItems) {
        if (!route_variable(stream, s)) {
            return 0;
        }
    }
    return 1;
}

Element* KzRunclass::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_RUNCLASS_NAME:
            return Element::allocate_string(name_);
        case KZ_RUNCLASS_MAX_STARTERS:
            return Element::allocate_int(max_starters_);
        case KZ_RUNCLASS_STARTERS_IN_USE:
            return Element::allocate_int(in_use_);
        case KZ_RUNCLASS_FLAGS:
            return Element::allocate_int(flags_);
        case KZ_RUNCLASS_STEPS:
            return Element::allocate_array(steps_);
        default:
            return nullptr;
    }
}

int KzRunclass::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_RUNCLASS_NAME:
            return kz_item::take(value, name_);
        case KZ_RUNCLASS_MAX_STARTERS:
            return kz_item::take(value, max_starters_);
        case KZ_RUNCLASS_STARTERS_IN_USE:
            return kz_item::take(value, in_use_);
        case KZ_RUNCLASS_FLAGS:
            return kz_item::take(value, flags_);
        case KZ_RUNCLASS_STEPS:
            // Emptied first, so that no step held before the decode can remain beside the received
            // ones.
            steps_.clear();
            return kz_item::take(value, steps_);
        default:
            // An item of a newer sender is read and dropped.
            return 1;
    }
}

KzRunpolicy::KzRunpolicy() : classes_(0, 5), changes_(KZ_RUNPOLICY_FIRST_SPEC, KZ_RUNPOLICY_SPEC_COUNT) {}

// The list holds a reference to each of its classes, so they have to be released here.
KzRunpolicy::~KzRunpolicy() {
    clearRunclasses();
}

int KzRunpolicy::sub_type() const {
    return KZ_RUNPOLICY;
}

// field and specification must name the same item, as nothing here can check the pair. The bit is
// marked only on a real change: with 4 stored, setting 4 does nothing, while setting 6 stores it
// and marks the item.
void KzRunpolicy::set(int& field, int value, KZ_Specification specification) {
    if (field != value) {
        field = value;
        changes_.mark(specification);
    }
}

// All five are replaced together, so an empty argument overwrites the expression held before.
void KzRunpolicy::expressions(const string& start, const string& suspend, const string& cont,
                              const string& vacate, const string& kill) {
    start_ = start;
    suspend_ = suspend;
    continue_ = cont;
    vacate_ = vacate;
    kill_ = kill;
}

// An index outside the list, such as -1 or the size itself, gives null. The pointer comes without
// a reference of its own; a caller that keeps it beyond the policy's hold on the class must take
// one.
KzRunclass* KzRunpolicy::runclass(int i) const {
    return i >= 0 && i < classes_.size() ? classes_[i] : nullptr;
}

// A linear search that returns the first match. addRunclass does not look for duplicates, so of
// two classes with the same name the one added earlier is found. Like runclass, it takes no
// reference for the caller.
KzRunclass* KzRunpolicy::get_runclass(const string& name) const {
    for (int i = 0; i < classes_.size(); ++i) {
        if (classes_[i]->name() == name) {
            return classes_[i];
        }
    }
    return nullptr;
}

void KzRunpolicy::addRunclass(KzRunclass* c) {
    // Refusing null here lets get_runclass, encode and clearRunclasses use the list's pointers
    // without testing them.
    if (c == nullptr) {
        return;
    }
    // Keeps the class alive for as long as it is in the list, even if the caller releases its own
    // reference.
    c->get_ref("void KzRunpolicy::addRunclass(KzRunclass*)");
    classes_.insert(c);
}

void KzRunpolicy::clearRunclasses() {
    for (int i = 0; i < classes_.size(); ++i) {
        // Gives back the reference taken in addRunclass, under the same label so that the two pair
        // up. This may be the last reference, so the pointer must not be used again before the
        // list is cleared.
        classes_[i]->rel_ref("void KzRunpolicy::addRunclass(KzRunclass*)");
    }
    classes_.clear();
}

int KzRunpolicy::encode(KzStream& stream) {
    for (KZ_Specification s : kPolicyItems) {
        if (!route_variable(stream, s)) {
            return 0;
        }
    }
    // No count is sent; the repeated tag announces each class. A policy with two classes is
    // written as its ten items, tag, class, tag, class.
    for (int i = 0; i < classes_.size(); ++i) {
        int tag = KZ_RUNPOLICY_CLASS;
        Element* c = classes_[i];
        // The tag has to go first, since it is what tells the reader that a class record follows;
        // if it fails, the record is not attempted.
        if (!stream.route(tag) || !c->route(stream)) {
            return 0;
        }
    }
    return 1;
}

int KzRunpolicy::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_RUNPOLICY_CLASS) {
        return Context::decode(specification, stream);
    }
    // The first class received replaces the classes held before. The flag keeps the following ones
    // from clearing those just decoded, so three class items in a row leave three classes. With no
    // class item at all, the old list stays.
    if (!decoding_classes_) {
        clearRunclasses();
        decoding_classes_ = true;
    }
    auto* c = new KzRunclass;
    Element* target = c;
    if (!Element::route_decode(stream, target)) {
        // The class is not in the list yet and has been given no reference here, so it is deleted
        // directly instead of released.
        delete c;
        return 0;
    }
    // From here on the list's reference keeps the class, and clearRunclasses will drop it.
    addRunclass(c);
    return 1;
}

Element* KzRunpolicy::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_RUNPOLICY_MAX_STARTERS:
            return Element::allocate_int(max_starters_);
        case KZ_RUNPOLICY_STARTERS_IN_USE:
            return Element::allocate_int(starters_in_use_);
        case KZ_RUNPOLICY_DSTG_MAX_STARTERS:
            return Element::allocate_int(dstg_max_starters_);
        case KZ_RUNPOLICY_DSTG_STARTERS_IN_USE:
            return Element::allocate_int(dstg_starters_in_use_);
        case KZ_RUNPOLICY_START:
            return Element::allocate_string(start_);
        case KZ_RUNPOLICY_SUSPEND:
            return Element::allocate_string(suspend_);
        case KZ_RUNPOLICY_CONTINUE:
            return Element::allocate_string(continue_);
        case KZ_RUNPOLICY_VACATE:
            return Element::allocate_string(vacate_);
        case KZ_RUNPOLICY_KILL:
            return Element::allocate_string(kill_);
        case KZ_RUNPOLICY_PRESTARTED_STARTERS:
            return Element::allocate_int(prestarted_starters_);
        // KZ_RUNPOLICY_CLASS ends up here too, as encode routes the classes without calling fetch
        // for them.
        default:
            return nullptr;
    }
}

int KzRunpolicy::do_insert(KZ_Specification specification, Element* value) {
    // Received values bypass set and so mark no change bit.
    switch (specification) {
        case KZ_RUNPOLICY_MAX_STARTERS:
            return kz_item::take(value, max_starters_);
        case KZ_RUNPOLICY_STARTERS_IN_USE:
            return kz_item::take(value, starters_in_use_);
        case KZ_RUNPOLICY_DSTG_MAX_STARTERS:
            return kz_item::take(value, dstg_max_starters_);
        case KZ_RUNPOLICY_DSTG_STARTERS_IN_USE:
            return kz_item::take(value, dstg_starters_in_use_);
        case KZ_RUNPOLICY_START:
            return kz_item::take(value, start_);
        case KZ_RUNPOLICY_SUSPEND:
            return kz_item::take(value, suspend_);
        case KZ_RUNPOLICY_CONTINUE:
            return kz_item::take(value, continue_);
        case KZ_RUNPOLICY_VACATE:
            return kz_item::take(value, vacate_);
        case KZ_RUNPOLICY_KILL:
            return kz_item::take(value, kill_);
        case KZ_RUNPOLICY_PRESTARTED_STARTERS:
            return kz_item::take(value, prestarted_starters_);
        default:
            // An unknown number is accepted and dropped, so that one extra item does not fail the
            // whole record.
            return 1;
    }
}

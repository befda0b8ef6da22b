/*
 * Keeps a resource's real amount beside one planned value per virtual space, and tells whether a
 * further amount fits from the current space to the last. A space reaches its value in two steps:
 * the shared slot map turns its number into a slot, then readSlot or slotRef finds the value
 * there. Reads leave the stored amounts as they are, while writes extend them. The connotation
 * decides which way comparisons and requirement changes go.
 */
#include "kzrapi/model/ResourceAmount.h"

// Spaces the map has not reached yet get slot 0, so they share one value until they are mapped
// elsewhere. With a map of one entry, slot(2) adds two zeros and returns 0.
int ResourceAmountSpaces::slot(int space) {
    if (space < 0) {
        return slots.size() > 0 ? slots[0] : 0;
    }
    while (slots.size() <= space) {
        slots.insert(0);
    }
    return slots[space];
}

template <class T>
ResourceAmount<T>::ResourceAmount(ResourceAmountSpaces* spaces, T real) : spaces_(spaces), real_(real) {}

template <class T>
ResourceAmount<T>& ResourceAmount<T>::operator=(const ResourceAmount& other) {
    if (this != &other) {
        spaces_ = other.spaces_;
        real_ = other.real_;
        virtual_ = other.virtual_;
        requirement_ = other.requirement_;
        connotation_ = other.connotation_;
    }
    return *this;
}

template <class T>
T ResourceAmount<T>::readSlot(int s) const {
    // Slots past the count are storage the vector left unset, so the count bounds the reads, not the
    // capacity.
    if (virtual_.size() == 0) {
        return T();
    }
    if (s < 0 || s >= virtual_.size()) {
        s = 0;
    }
    return virtual_[s];
}

template <class T>
T& ResourceAmount<T>::slotRef(int s) {
    if (s < 0) {
        s = 0;
    }
    // New slots start at T() (plain types are left uninitialised by the vector).
    while (virtual_.size() <= s) {
        virtual_.insert(T());
    }
    return virtual_[s];
}

// Const covers this amount alone: slot() may still lengthen the slot map that other amounts share.
template <class T>
T ResourceAmount<T>::valueOf(int space) const {
    return readSlot(spaces_->slot(space));
}

template <class T>
T& ResourceAmount<T>::valueAt(int space) {
    return slotRef(spaces_->slot(space));
}

template <class T>
bool ResourceAmount<T>::fits(const T& x, const T& amount, const T& limit) const {
    return connotation_ == LEFT ? x - amount >= limit : x + amount <= limit;
}

template <class T>
T ResourceAmount<T>::boundByAmountConnotation(const T& a, const T& b) const {
    if (connotation_ == LEFT) {
        return b <= a ? b : a;
    }
    return b >= a ? b : a;
}

template <class T>
T ResourceAmount<T>::getVirtual(const int& space) const {
    return valueOf(space);
}

// The first space goes through the virtual getVirtual(space), the later ones through valueOf, so
// an override of the one-space form affects the first alone. With last below first, the result is
// the first space's value.
template <class T>
T ResourceAmount<T>::getVirtual(const int& first, const int& last) const {
    T x = getVirtual(first);
    for (int i = first + 1; i <= last; ++i) {
        x = boundByAmountConnotation(x, valueOf(i));
    }
    return x;
}

template <class T>
T ResourceAmount<T>::getVirtual() const {
    const int current = spaces_->current_space;
    const int last = spaces_->last_space;
    return current == last ? getVirtual(current) : getVirtual(current, last);
}

template <class T>
T ResourceAmount<T>::getBoundedAmountRequirement() {
    return requirement_ >= T() ? requirement_ : T();
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& amount, const int& upto) {
    real_ = real_ + amount;
    // The loop walks spaces, not slots: two spaces mapped to one slot apply the amount to that
    // value twice.
    for (int i = 0; i <= upto; ++i) {
        valueAt(i) = valueAt(i) + amount;
    }
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& amount, const int& upto) {
    real_ = real_ - amount;
    for (int i = 0; i <= upto; ++i) {
        valueAt(i) = valueAt(i) - amount;
    }
}

template <class T>
void ResourceAmount<T>::setReal(const T& value, const int& upto) {
    real_ = value;
    for (int i = 0; i <= upto; ++i) {
        valueAt(i) = value;
    }
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& amount) {
    increaseReal(amount, spaces_->last_space);
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& amount) {
    decreaseReal(amount, spaces_->last_space);
}

template <class T>
void ResourceAmount<T>::setReal(const T& value) {
    setReal(value, spaces_->last_space);
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& amount, const int& first, const int& last) {
    for (int i = first; i <= last; ++i) {
        // Both sides use valueAt, so a slot created here counts from T(), not from the first value
        // that a read would have given. With slot 0 alone stored, as 10, adding 3 to a space in
        // slot 1 stores 3.
        valueAt(i) = valueAt(i) + amount;
    }
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& amount, const int& first, const int& last) {
    for (int i = first; i <= last; ++i) {
        valueAt(i) = valueAt(i) - amount;
    }
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& amount) {
    increaseVirtual(amount, spaces_->current_space, spaces_->last_space);
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& amount) {
    decreaseVirtual(amount, spaces_->current_space, spaces_->last_space);
}

// A space starts from the value of the one before it, so several spaces must be reset in ascending
// order, beginning with 0, which takes the real amount.
template <class T>
void ResourceAmount<T>::resetVirtual(const int& space) {
    T v = space == 0 ? real_ : getVirtual(space - 1);
    valueAt(space) = v;
}

// Increasing means that more becomes available: with a requirement of 3, a value of 8 goes to 11
// when it counts what is left and to 5 when it counts what is in use. A negative requirement
// changes nothing.
template <class T>
void ResourceAmount<T>::increaseVirtualResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (connotation_ == LEFT) {
        increaseVirtual(r);
    } else {
        decreaseVirtual(r);
    }
}

template <class T>
void ResourceAmount<T>::decreaseVirtualResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (connotation_ == LEFT) {
        decreaseVirtual(r);
    } else {
        increaseVirtual(r);
    }
}

template <class T>
void ResourceAmount<T>::increaseRealResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (connotation_ == LEFT) {
        increaseReal(r);
    } else {
        decreaseReal(r);
    }
}

template <class T>
void ResourceAmount<T>::decreaseRealResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (connotation_ == LEFT) {
        decreaseReal(r);
    } else {
        increaseReal(r);
    }
}

template <class T>
int ResourceAmount<T>::testVirtual(const T& amount, const T& limit, int& failed_space) const {
    const int current = spaces_->current_space;
    const int last = spaces_->last_space;
    T x = getVirtual(current);
    failed_space = -1;
    if (current == last) {
        if (fits(x, amount, limit)) {
            return 1;
        }
        failed_space = current;
        return 0;
    }
    if (!fits(x, amount, limit)) {
        failed_space = current;
        return 0;
    }
    // x carries the tightest value met so far. With 10, 4 and 7 left in spaces 0 to 2, amount 5
    // and limit 0, space 0 passes (10 - 5 = 5) and space 1 fails (4 - 5 = -1), so failed_space is
    // 1.
    for (int i = current + 1; i <= last; ++i) {
        x = boundByAmountConnotation(x, valueOf(i));
        if (!fits(x, amount, limit)) {
            failed_space = i;
            return 0;
        }
    }
    return 1;
}

template <class T>
bool ResourceAmount<T>::testVirtual(const T& amount, const T& limit) const {
    int failed = -1;
    return testVirtual(amount, limit, failed) != 0;
}

template <class T>
ResourceAmount<T>::operator string() const {
    string text = "cVS:" + to_string(static_cast<long long>(spaces_->current_space));
    text += " Real:" + to_string(static_cast<long long>(real_));
    text += " Req:" + to_string(static_cast<long long>(requirement_));
    for (int i = 0; i < spaces_->space_count; ++i) {
        int s = spaces_->slot(i);
        text += " V" + to_string(static_cast<long long>(s)) + ":" +
                to_string(static_cast<long long>(readSlot(s)));
    }
    return text;
}

// The member bodies live in this source and the header declares the int version extern, so another
// T needs its own instantiation here to link.
template class ResourceAmount<int>;

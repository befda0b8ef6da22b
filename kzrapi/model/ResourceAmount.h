// ResourceAmount<T>: an amount of a resource (the cores of a physical core, a consumable resource) as it
// exists now (the real amount) and as it is planned for later points (one virtual amount per virtual
// space), with a requirement and a connotation: 0 when the amount counts what is left (fitting means
// staying at or above a limit), anything else when it counts what is in use (staying at or below one).
//
// The virtual spaces belong to a context shared by all amounts of one owner (ResourceAmountSpaces): the
// current space, the last space, the number of spaces and the slot map (space number to the slot of the
// virtual amounts that holds that space's value). Reads of a slot beyond the stored amounts give the first
// amount (0 when none is stored); writes extend the amounts as far as the slot needs.
//
// All arithmetic is plain integer arithmetic, without clamping, except the bounded requirement (never
// below 0). The operations that others build on call them through the virtual table, so a derived amount's
// override takes effect.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

// The virtual spaces an owner's amounts share (not owned by the amounts).
struct ResourceAmountSpaces {
    int current_space = 0;
    int last_space = 0;
    int space_count = 0;
    SimpleVector<int> slots{0, 5};

    // The slot of space i: the slot map's element i, the map growing to reach it (new entries 0); a
    // negative space reads the map's first entry.
    int slot(int space);
};

template <class T>
class ResourceAmount {
public:
    enum _amount_connotation : int { LEFT = 0, IN_USE = 1 };

    explicit ResourceAmount(ResourceAmountSpaces* spaces, T real = T());
    ResourceAmount(const ResourceAmount& other) = default;
    virtual ResourceAmount& operator=(const ResourceAmount& other);

    // "cVS:<current> Real:<real> Req:<requirement>" then " V<slot>:<value>" for every space.
    virtual operator string() const;
    virtual bool testVirtual(const T& amount, const T& limit) const;
    // 1 when amount fits in every space from the current to the last; else 0 with the first space that
    // does not fit in failed_space (-1 when it fits).
    virtual int testVirtual(const T& amount, const T& limit, int& failed_space) const;
    virtual T getReal() const { return real_; }
    virtual T getVirtual() const;
    virtual T getVirtual(const int& space) const;
    virtual T getVirtual(const int& first, const int& last) const;
    virtual T getBoundedAmountRequirement();
    virtual T getAmountRequirement() { return requirement_; }
    virtual void increaseReal(const T& amount);
    virtual void increaseReal(const T& amount, const int& upto);
    virtual void decreaseReal(const T& amount);
    virtual void decreaseReal(const T& amount, const int& upto);
    virtual void setReal(const T& value);
    virtual void setReal(const T& value, const int& upto);
    virtual void increaseVirtual(const T& amount);
    virtual void increaseVirtual(const T& amount, const int& first, const int& last);
    virtual void decreaseVirtual(const T& amount);
    virtual void decreaseVirtual(const T& amount, const int& first, const int& last);
    virtual void resetVirtual(const int& space);
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements();
    virtual void increaseRealResourcesByRequirements();
    virtual void decreaseRealResourcesByRequirements();
    virtual void resetRequirement() { requirement_ = T(); }
    virtual void increaseRequirement(const T& amount) { requirement_ = requirement_ + amount; }
    virtual void decreaseRequirement(const T& amount) { requirement_ = requirement_ - amount; }
    virtual void setAmountConnotation(_amount_connotation connotation) { connotation_ = connotation; }
    // Connotation 0: the smaller of a and b (b when equal); other connotations: the larger.
    virtual T boundByAmountConnotation(const T& a, const T& b) const;

    int connotation() const { return connotation_; }

private:
    // The value stored at slot s: the first value for a slot outside the stored ones (none stored: T()).
    T readSlot(int s) const;
    // The value at slot s, the stored amounts growing to reach it.
    T& slotRef(int s);
    T valueOf(int space) const;
    T& valueAt(int space);
    bool fits(const T& x, const T& amount, const T& limit) const;

    ResourceAmountSpaces* spaces_;
    T real_;
    SimpleVector<T> virtual_{0, 5};
    T requirement_ = T();
    int connotation_ = LEFT;
};

extern template class ResourceAmount<int>;

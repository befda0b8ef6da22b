// ChangeBits: which attributes of an object changed since they were last sent.
//
// An object with change-tracked attributes (KzMachine, KzMCluster) owns a range of specification numbers:
// bit 0 of the vector stands for the first number of the range, and the vector has one bit per number of
// the range. Marking an attribute sets the bit of its number; a number outside the range marks nothing.
#pragma once

#include "kzrapi/base/BitVector.h"
#include "kzrapi/model/Specification.h"

class ChangeBits {
public:
    ChangeBits(KZ_Specification first, int count) : bits_(count > 0 ? count : 0), first_(first) {}

    KZ_Specification first() const { return first_; }
    int count() const { return bits_.size(); }
    // The range starts at first and has count bits; the bits set so far are dropped.
    void set_range(KZ_Specification first, int count) {
        first_ = first;
        bits_ = BitVector(count > 0 ? count : 0);
    }

    // Marks the attribute; nothing when its bit lies outside the vector.
    void mark(KZ_Specification specification) {
        long long index = static_cast<long long>(specification) - first_;
        if (index >= 0 && index < bits_.size()) {
            bits_ += static_cast<int>(index);
        }
    }
    // Clears the attribute's bit; nothing when its bit lies outside the vector.
    void unmark(KZ_Specification specification) {
        long long index = static_cast<long long>(specification) - first_;
        if (index >= 0 && index < bits_.size()) {
            bits_ -= static_cast<int>(index);
        }
    }
    bool is_marked(KZ_Specification specification) const {
        long long index = static_cast<long long>(specification) - first_;
        return index >= 0 && index < bits_.size() && bits_.test(static_cast<int>(index));
    }
    void clear() { bits_.reset(0); }

    const BitVector& bits() const { return bits_; }

private:
    BitVector bits_;
    KZ_Specification first_;
};

// A growable set of bits, numbered from 0.
#pragma once

#include <cstdint>
#include <vector>

#include "kzrapi/base/kzstring.h"

class BitVector {
public:
    // size bits, each set to initial (0 or 1).
    explicit BitVector(int size = 0, int initial = 0);

    int size() const { return size_; }
    // Grows or shrinks to size bits; new bits are clear.
    void resize(int size);

    // Sets bit i, growing the vector when i is past its end; a negative i is ignored.
    void set(int i);
    // Clears bit i; bits past the end are clear already.
    void clear(int i);
    // False for a bit past the end or a negative i.
    bool test(int i) const;
    bool operator[](int i) const { return test(i); }
    BitVector& operator+=(int i) {
        set(i);
        return *this;
    }
    BitVector& operator-=(int i) {
        clear(i);
        return *this;
    }
    // Sets (value non-zero) or clears every bit.
    void reset(int value);

    // Number of set bits; ones() is the same.
    int count() const;
    int ones() const { return count(); }
    bool any() const { return count() > 0; }
    // The first set bit at or after start, -1 when none.
    int next_set(int start) const;

    // Set operations; the result has the size of the larger operand.
    BitVector& operator|=(const BitVector& other);
    BitVector& operator&=(const BitVector& other);

    // Equal when they have the same size and the same bits.
    bool operator==(const BitVector& other) const;
    bool operator!=(const BitVector& other) const { return !(*this == other); }

    // The set bits as ranges: "0-3,5,8-9"; empty when none is set.
    string to_string() const;

private:
    void trim();

    std::vector<uint64_t> words_;
    int size_ = 0;
};

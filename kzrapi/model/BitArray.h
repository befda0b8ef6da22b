// BitArray: a set of numbers (CPU numbers, for one) as a bit vector that travels as a vector element
// (Vector<BitArray>). Its operations are BitVector's (bits(), and the common ones below).
//
// Wire form: the number of bits (XDR int), then that many bits in 32-bit words (XDR unsigned ints), the
// lowest number in the lowest bit of the first word. A decoder takes at most kMaxBits bits: a larger count
// is a corrupt header, not a reason to allocate.
#pragma once

#include "kzrapi/base/BitVector.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/GenericVector.h"

class BitArray : public GenericVector {
public:
    static constexpr int kMaxBits = 1 << 20;

    BitArray() = default;
    // size bits, each set to initial (0 or 1).
    BitArray(int size, int initial) : bits_(size, initial) {}

    int size() const override { return bits_.size(); }
    void resize(int size) { bits_.resize(size); }
    void set(int i) { bits_.set(i); }
    bool test(int i) const { return bits_.test(i); }
    // Every bit cleared, the size kept.
    void clear() { bits_.reset(0); }
    int ones() const { return bits_.ones(); }
    BitVector& bits() { return bits_; }
    const BitVector& bits() const { return bits_; }
    bool operator==(const BitArray& other) const { return bits_ == other.bits_; }
    bool operator!=(const BitArray& other) const { return !(*this == other); }
    // "0-3,5"; empty when no bit is set.
    string to_string() const { return bits_.to_string(); }

    int route(KzStream& stream) override;
    // Moves this array's bits into target (a BitArray) and leaves this one empty.
    void assign(GenericVector* target) override;

private:
    BitVector bits_;
};

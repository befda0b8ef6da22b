/*
 * Sends or receives a bit set as a count followed by 32-bit words, one loop serving both
 * directions, and hands the bits over to another array by moving them.
 */
#include "kzrapi/model/BitArray.h"

#include <cstdint>
#include <utility>

#include "kzrapi/stream/KzStream.h"

int BitArray::route(KzStream& stream) {
    int count = bits_.size();
    if (!stream.route(count)) {
        return 0;
    }
    if (stream.decoding()) {
        if (count < 0 || count > kMaxBits) {
            return 0;
        }
        // Starts from all zeros because the loop below only sets ones. A count of 40 takes two
        // words, the second holding bits 32 to 39.
        bits_ = BitVector(count, 0);
    }
    for (int base = 0; base < count; base += 32) {
        unsigned int word = 0;
        if (!stream.decoding()) {
            for (int b = 0; b < 32 && base + b < count; ++b) {
                if (bits_.test(base + b)) {
                    word |= 1u << b;
                }
            }
        }
        if (!stream.route(word)) {
            return 0;
        }
        if (stream.decoding()) {
            for (int b = 0; b < 32 && base + b < count; ++b) {
                if (word & (1u << b)) {
                    bits_.set(base + b);
                }
            }
        }
    }
    return 1;
}

void BitArray::assign(GenericVector* target) {
    auto* other = dynamic_cast<BitArray*>(target);
    // A null target, another vector type or this array itself changes nothing.
    if (other == nullptr || other == this) {
        return;
    }
    other->bits_ = std::move(bits_);
    bits_ = BitVector();
}

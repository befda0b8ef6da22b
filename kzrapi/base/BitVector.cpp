/*
 * Keeps the bits in 64-bit words, bit i at position i % 64 of word i / 64. Resizing and filling
 * both end in trim(), which holds the bits past size_ at zero; count(), operator== and later
 * growth work on whole words and rely on that. to_string() finds its ranges by hopping from one
 * run of set bits to the next with next_set().
 */
#include "kzrapi/base/BitVector.h"

#include <algorithm>
#include <bit>

#include "kzrapi/base/kzformat.h"

BitVector::BitVector(int size, int initial) {
    resize(size);
    if (initial) {
        reset(1);
    }
}

void BitVector::resize(int size) {
    if (size < 0) {
        size = 0;
    }
    size_ = size;
    // Rounds up to whole words: 65 bits take (65 + 63) / 64 = 2.
    words_.resize((static_cast<size_t>(size) + 63) / 64, 0);
    trim();
}

// Clears the bits of the last word that lie past the end, so that counts and comparisons see only real bits.
void BitVector::trim() {
    int tail = size_ % 64;
    // A tail of 0 means the last word is full; the mask would then be 0 and wipe it. For size 70
    // the tail is 6 and the mask keeps the low six bits.
    if (tail != 0 && !words_.empty()) {
        words_.back() &= (uint64_t{1} << tail) - 1;
    }
}

void BitVector::set(int i) {
    if (i < 0) {
        return;
    }
    if (i >= size_) {
        resize(i + 1);
    }
    words_[i / 64] |= uint64_t{1} << (i % 64);
}

void BitVector::clear(int i) {
    if (i < 0 || i >= size_) {
        return;
    }
    words_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

bool BitVector::test(int i) const {
    if (i < 0 || i >= size_) {
        return false;
    }
    return (words_[i / 64] >> (i % 64)) & 1;
}

void BitVector::reset(int value) {
    std::fill(words_.begin(), words_.end(), value ? ~uint64_t{0} : uint64_t{0});
    trim();
}

int BitVector::count() const {
    int n = 0;
    for (uint64_t w : words_) {
        n += std::popcount(w);
    }
    return n;
}

int BitVector::next_set(int start) const {
    if (start < 0) {
        start = 0;
    }
    for (int i = start; i < size_;) {
        uint64_t w = words_[i / 64] >> (i % 64);
        if (w != 0) {
            int at = i + std::countr_zero(w);
            return at < size_ ? at : -1;
        }
        // Continues at bit 0 of the next word: from 70 to (70 / 64 + 1) * 64 = 128.
        i = (i / 64 + 1) * 64;
    }
    return -1;
}

BitVector& BitVector::operator|=(const BitVector& other) {
    if (other.size_ > size_) {
        resize(other.size_);
    }
    for (size_t i = 0; i < other.words_.size(); ++i) {
        words_[i] |= other.words_[i];
    }
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& other) {
    if (other.size_ > size_) {
        resize(other.size_);
    }
    for (size_t i = 0; i < words_.size(); ++i) {
        // Words the other operand lacks count as zero, so the bits there are cleared.
        words_[i] &= i < other.words_.size() ? other.words_[i] : 0;
    }
    return *this;
}

bool BitVector::operator==(const BitVector& other) const {
    return size_ == other.size_ && words_ == other.words_;
}

string BitVector::to_string() const {
    string out;
    int i = next_set(0);
    while (i >= 0) {
        int j = i;
        while (j + 1 < size_ && test(j + 1)) {
            ++j;
        }
        if (!out.empty()) {
            out += ",";
        }
        out += (j == i) ? kz_format("%d", i) : kz_format("%d-%d", i, j);
        i = next_set(j + 1);
    }
    return out;
}

/*
 * Keeps one bit per key slot, under one lock. createJobKey takes the lowest clear slot and adds
 * the base; the other methods get the slot back as key % kKeys: with base 131072, slot 5 is key
 * 131077, and 131077 % 65536 is 5 again.
 */
#include "schedd/JobKeys.h"

#include <algorithm>

#include "kzrapi/model/Step.h"

long long JobKeys::base() {
    lock_.p();
    long long b = base_;
    lock_.v();
    return b;
}

void JobKeys::base(long long value) {
    lock_.p();
    base_ = value;
    lock_.v();
}

int JobKeys::createJobKey() {
    lock_.p();
    int key = -1;
    if (base_ >= 0) {
        for (int slot = 0; slot < kKeys; ++slot) {
            if (!in_use_.test(slot)) {
                in_use_.set(slot);
                key = static_cast<int>(base_ + slot);
                break;
            }
        }
    }
    lock_.v();
    return key;
}

void JobKeys::useJobKey(int key) {
    if (key < 0) {
        return;
    }
    int slot = key % kKeys;
    lock_.p();
    if (in_use_.test(slot)) {
        duplicates_.push_back(slot);
    } else {
        in_use_.set(slot);
    }
    lock_.v();
}

bool JobKeys::inUse(int key) {
    if (key < 0) {
        return false;
    }
    lock_.p();
    bool used = in_use_.test(key % kKeys);
    lock_.v();
    return used;
}

void JobKeys::returnJobKey(Step* step, int key) {
    if (key >= 0) {
        int slot = key % kKeys;
        lock_.p();
        // Each further use of a set slot added one entry, so after three uses the first two
        // returns remove entries and only the third clears the bit.
        auto d = std::find(duplicates_.begin(), duplicates_.end(), slot);
        if (d != duplicates_.end()) {
            duplicates_.erase(d);
        } else {
            in_use_.clear(slot);
        }
        lock_.v();
    }
    if (step != nullptr) {
        step->jobKey(-1);
    }
}

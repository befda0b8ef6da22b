// JobKeys: the job keys the job manager hands to the steps of external schedulers. The resource manager
// gives the base of the range (unset, -1, until it has answered); a bit per key of the range tells which
// are in use; a key handed out twice is remembered in the duplicate list so that its second return does
// not free it for a step that still holds it.
#pragma once

#include <vector>

#include "kzrapi/base/BitVector.h"
#include "kzrapi/thread/Semaphore.h"
#include "schedd/ScheddLockOrder.h"

class Step;

class JobKeys {
public:
    static constexpr int kKeys = 0x10000;

    JobKeys() : in_use_(kKeys, 0) {}

    // The key base (-1: unset).
    long long base();
    void base(long long value);
    // Frees the key a finished or idle step holds and clears it on the step.
    void returnJobKey(Step* step, int key);
    // A free key of the range (the base plus a slot not in use), marked used; -1 without a base or when
    // every key is in use.
    int createJobKey();
    // Marks a key used (a step restored or started with one).
    void useJobKey(int key);
    bool inUse(int key);

private:
    Semaphore lock_{LockClass::named("jobKeys")};
    long long base_ = -1;
    BitVector in_use_;
    std::vector<int> duplicates_;
};

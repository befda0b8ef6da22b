// CpuUsage: the CPUs one task instance of a step uses on a machine (a BitArray of CPU numbers) with the
// numbers of the units that hold them (MCM ids, in the order the affinity gave them). Shared by reference
// count: made with a count of 0, get_ref and rel_ref change it under the record's own lock, the last
// release destroys it (a release below zero is a fatal internal error).
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/BitArray.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/Vector.h"

class CpuUsage {
public:
    CpuUsage() = default;
    explicit CpuUsage(const BitArray& cpus) : cpus_(cpus) {}
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;

    int get_ref(const char* caller);
    // The count left; the record is destroyed when it reaches 0.
    int rel_ref(const char* caller);
    int display_ref() const;

    BitArray& cpus() { return cpus_; }
    const BitArray& cpus() const { return cpus_; }
    Vector<int>& units() { return units_; }

    // The CPUs as ranges ("0-3,8").
    operator string() const { return cpus_.to_string(); }

private:
    ~CpuUsage() = default;

    mutable Semaphore ref_lock_{1, 0, 0};
    int ref_count_ = 0;
    BitArray cpus_;
    Vector<int> units_{0, 5};
};

// SimpleVector<T>: the framework's growable array. A count of elements in use inside storage of some
// capacity, grown on demand by element access.
//
// Storage is allocated with new T[n]: slots of a class type are default-constructed (every slot up to the
// capacity holds a valid empty element), slots of plain types (ints, pointers, plain records) are left
// uninitialised. The vector owns its storage and the elements held by value; it never frees what pointer
// elements point to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/GenericVector.h"

template <class T>
class SimpleVector : public GenericVector {
public:
    // Capacity 0, growth increment 5: the form every vector of the daemons starts in.
    SimpleVector() : SimpleVector(0, 5) {}
    SimpleVector(int capacity, int increment);
    SimpleVector(const SimpleVector& other);
    // Takes the other vector's storage; the other keeps only its growth increment.
    SimpleVector(SimpleVector&& other) noexcept;
    ~SimpleVector() override { clear(); }

    // Copies capacity, count, growth increment and the count elements into fresh storage.
    SimpleVector& operator=(const SimpleVector& other);
    SimpleVector& operator=(SimpleVector&& other) noexcept;

    int size() const override { return count_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }

    // Sets the count to n, growing the storage when n is at or above the capacity; returns n, or -1 (and
    // changes nothing) for a negative n or when growth is needed and the growth increment is not above 0.
    int resize(int n);

    // Slot i, growing the storage and raising the count to i + 1 as needed. A negative index gives slot 0;
    // when the storage cannot grow the last slot is returned. A vector without any slot aborts.
    T& operator[](int i);
    // Slot i when 0 <= i < capacity, else slot 0 (bounded by the capacity, not the count); never grows.
    const T& operator[](int i) const;

    // Stores the value at index count and returns that index.
    int insert(T value);
    // Appends the other vector's elements in their order. The highest index is written first, so the
    // storage grows once.
    SimpleVector& insert(const SimpleVector& other);

    // Destroys the elements held by value, frees the storage, sets capacity and count to 0. The growth
    // increment stays.
    void clear();
    // Removes element i (0 <= i < size()): the later elements move down one place and the count goes
    // down by one; 0. Any other index changes nothing and answers -1.
    int remove(int i);

    // Moves this vector into target (a vector of the same element type): the target's old storage is
    // cleared, the target takes capacity, count, growth increment and storage; this vector keeps only its
    // growth increment.
    void assign(GenericVector* target) override;

    // Index of the first element at or after start equal to value (compare(value, element) == 0 when a
    // compare function is given); -1 when there is none.
    int locate(T value, int start, int (*compare)(const T&, const T&) = nullptr) const;
    // 1 when some element equals value (compare(value, element) == 0 when a compare function is given;
    // strings otherwise compare with strcmpx), else 0.
    int find(T value, int (*compare)(const T&, const T&) = nullptr) const;

protected:
    static T* allocate(int n) { return n > 0 ? new T[n] : nullptr; }
    [[noreturn]] void no_slot(int i) const;

    int capacity_;
    int count_;
    // Growth is allowed only while this is above 0; its value plays no other part in growth.
    int increment_;
    T* storage_;
};

template <class T>
SimpleVector<T>::SimpleVector(int capacity, int increment)
    : capacity_(capacity > 0 ? capacity : 0),
      count_(0),
      increment_(increment),
      storage_(allocate(capacity)) {}

template <class T>
SimpleVector<T>::SimpleVector(const SimpleVector& other)
    : capacity_(0), count_(0), increment_(other.increment_), storage_(nullptr) {
    *this = other;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::operator=(const SimpleVector& other) {
    if (this == &other) {
        return *this;
    }
    T* fresh = allocate(other.capacity_);
    for (int k = 0; k < other.count_; ++k) {
        fresh[k] = other.storage_[k];
    }
    delete[] storage_;
    storage_ = fresh;
    capacity_ = other.capacity_;
    count_ = other.count_;
    increment_ = other.increment_;
    return *this;
}

template <class T>
SimpleVector<T>::SimpleVector(SimpleVector&& other) noexcept
    : capacity_(other.capacity_),
      count_(other.count_),
      increment_(other.increment_),
      storage_(other.storage_) {
    other.capacity_ = 0;
    other.count_ = 0;
    other.storage_ = nullptr;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::operator=(SimpleVector&& other) noexcept {
    if (this != &other) {
        delete[] storage_;
        capacity_ = other.capacity_;
        count_ = other.count_;
        increment_ = other.increment_;
        storage_ = other.storage_;
        other.capacity_ = 0;
        other.count_ = 0;
        other.storage_ = nullptr;
    }
    return *this;
}

template <class T>
int SimpleVector<T>::resize(int n) {
    if (n < 0) {
        return -1;
    }
    if (n >= capacity_) {
        if (increment_ <= 0) {
            return -1;
        }
        int grown = n >= 2 * capacity_ ? n + 1 : 2 * capacity_;
        T* fresh = new T[grown];
        for (int k = 0; k < count_; ++k) {
            fresh[k] = std::move(storage_[k]);
        }
        // Also frees storage left behind by a decoded count of 0 (capacity 0 with storage still in place).
        delete[] storage_;
        storage_ = fresh;
        capacity_ = grown;
    }
    count_ = n;
    return n;
}

template <class T>
void SimpleVector<T>::no_slot(int i) const {
    std::fprintf(stderr, "SimpleVector %p: no slot for index %d: the vector has no storage and cannot grow\n",
                 static_cast<const void*>(this), i);
    std::abort();
}

template <class T>
T& SimpleVector<T>::operator[](int i) {
    if (i < 0) {
        if (capacity_ <= 0) {
            no_slot(i);
        }
        return storage_[0];
    }
    if (i >= capacity_ && resize(i) < 0) {
        if (capacity_ <= 0) {
            no_slot(i);
        }
        return storage_[capacity_ - 1];
    }
    if (i >= count_) {
        count_ = i + 1;
    }
    return storage_[i];
}

template <class T>
const T& SimpleVector<T>::operator[](int i) const {
    if (capacity_ <= 0) {
        no_slot(i);
    }
    if (i >= 0 && i < capacity_) {
        return storage_[i];
    }
    return storage_[0];
}

template <class T>
int SimpleVector<T>::insert(T value) {
    int at = count_;
    (*this)[at] = std::move(value);
    return at;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::insert(const SimpleVector& other) {
    // Taken before any growth, so that a vector may append itself.
    const int base = count_;
    const int n = other.count_;
    for (int k = n - 1; k >= 0; --k) {
        (*this)[base + k] = other.storage_[k];
    }
    return *this;
}

template <class T>
void SimpleVector<T>::clear() {
    delete[] storage_;
    storage_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

template <class T>
int SimpleVector<T>::remove(int i) {
    if (i < 0 || i >= count_) {
        return -1;
    }
    for (int k = i + 1; k < count_; ++k) {
        storage_[k - 1] = std::move(storage_[k]);
    }
    --count_;
    return 0;
}

template <class T>
void SimpleVector<T>::assign(GenericVector* target) {
    if (target == this) {
        return;
    }
    auto* to = dynamic_cast<SimpleVector<T>*>(target);
    if (to == nullptr) {
        std::fprintf(stderr, "SimpleVector %p: cannot move into a vector of another element type\n",
                     static_cast<const void*>(this));
        std::abort();
    }
    if (to->storage_ != nullptr) {
        to->clear();
    }
    to->capacity_ = capacity_;
    to->count_ = count_;
    to->increment_ = increment_;
    to->storage_ = storage_;
    capacity_ = 0;
    count_ = 0;
    storage_ = nullptr;
}

template <class T>
int SimpleVector<T>::locate(T value, int start, int (*compare)(const T&, const T&)) const {
    for (int k = start > 0 ? start : 0; k < count_; ++k) {
        if (compare != nullptr ? compare(value, storage_[k]) == 0 : value == storage_[k]) {
            return k;
        }
    }
    return -1;
}

template <class T>
int SimpleVector<T>::find(T value, int (*compare)(const T&, const T&)) const {
    for (int k = 0; k < count_; ++k) {
        bool equal;
        if (compare != nullptr) {
            equal = compare(value, storage_[k]) == 0;
        } else if constexpr (std::is_same_v<T, string>) {
            equal = strcmpx(value.data(), storage_[k].data()) == 0;
        } else {
            equal = value == storage_[k];
        }
        if (equal) {
            return 1;
        }
    }
    return 0;
}

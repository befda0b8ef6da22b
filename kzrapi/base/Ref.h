// Ref<T>: holds one of the framework's reference counts (get_ref/rel_ref with a label) for as long as the
// holder lives. Constructing from a pointer takes a reference, destruction gives it back, and a move hands
// the reference on without touching the count, so a function with several exits releases exactly once.
//
//     Ref<Job> job(findJob(id), "JobStart");   // takes a reference (nothing when the pointer is null)
//     if (!job) return -1;
//     job->...;                                // released on every way out
//
// Where a reference was already taken for the holder (a lookup that answers with a reference held),
// Ref<T>::adopt takes it over without a second get_ref; release() hands the reference back to the caller,
// for the places that pass a counted pointer on to someone who will rel_ref it.
//
// The holder counts through RefCounting<T>: get_ref and rel_ref with the holder's label. A class whose
// references carry traces of their own specialises it next to its definition, so that every holder of it
// takes and gives back through those.
#pragma once

#include <cstddef>
#include <utility>

template <class T>
struct RefCounting {
    static void take(T* object, const char* label) { object->get_ref(label); }
    static void give(T* object, const char* label) { object->rel_ref(label); }
};

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* object, const char* label) : object_(object), label_(label) {
        if (object_ != nullptr) {
            RefCounting<T>::take(object_, label_);
        }
    }
    ~Ref() { reset(); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)), label_(other.label_) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
            label_ = other.label_;
        }
        return *this;
    }

    // A holder of a reference the caller already took with this label.
    static Ref adopt(T* object, const char* label) {
        Ref held;
        held.object_ = object;
        held.label_ = label;
        return held;
    }

    // Gives the reference back now; the holder is empty afterwards.
    void reset() {
        if (T* object = std::exchange(object_, nullptr)) {
            RefCounting<T>::give(object, label_);
        }
    }
    // Takes a reference on another object (after giving back the one it held).
    void reset(T* object, const char* label) {
        Ref next(object, label);
        *this = std::move(next);
    }
    // Hands the reference over: the caller releases it with the holder's label. The holder is empty.
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    friend bool operator==(const Ref& held, std::nullptr_t) { return held.object_ == nullptr; }
    const char* label() const { return label_; }

private:
    T* object_ = nullptr;
    const char* label_ = "";
};

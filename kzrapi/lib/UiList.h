// UiList<T>: the framework's doubly linked list of element pointers, walked with cursors.
//
// The list never owns its elements: it allocates and frees only its links. A cursor is a UiLink<T> pointer
// kept by the caller: null means "before the head", otherwise it points at the link whose element was
// returned last. The operations without a cursor argument use the list's own cursor, reached through
// get_cur(). Elements may be null; a null element looks like the end of the list to next().
#pragma once

template <class T>
struct UiLink {
    UiLink* next;
    UiLink* previous;
    T* elem;
};

template <class T>
class UiList {
public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;

    // Address of the list's own cursor.
    virtual UiLink<T>** get_cur() { return &cur_; }
    virtual ~UiList() { destroy(); }

    // Moves the cursor one link on (a null cursor to the head) and returns that link's element. At the
    // tail (and on an empty list) returns null and leaves the cursor where it is, so that a later
    // insert_last continues the walk with the new element.
    T* next(UiLink<T>*& cursor) const;
    T* next() { return next(*get_cur()); }

    // A new link holding the element before the head; the cursor points at it.
    void insert_first(T* elem, UiLink<T>*& cursor);
    void insert_first(T* elem) { insert_first(elem, *get_cur()); }
    // A new link holding the element after the tail; the cursor points at it.
    void insert_last(T* elem, UiLink<T>*& cursor);
    void insert_last(T* elem) { insert_last(elem, *get_cur()); }
    // Moves every link of other to the end of this list; other is left empty with its cursor reset.
    void insert_last(UiList& other);

    // Unlinks the head (tail) link and returns its element; null on an empty list. No cursor is adjusted: a
    // cursor on the removed link must be reset before it is used again.
    T* delete_first();
    T* delete_last();

    // Removes the link at the cursor (the element next() returned last; the element is not freed) and moves
    // the cursor to the previous link, so that the following next() returns the element after the removed
    // one. A null cursor removes nothing.
    void delete_next(UiLink<T>*& cursor);
    void delete_next() { delete_next(*get_cur()); }

    // Walks from the head to the first link holding this element (pointer identity) and removes it as
    // delete_next does; returns the element, or null when next() returns null first.
    T* delete_elem(T* elem, UiLink<T>*& cursor);
    T* delete_elem(T* elem) { return delete_elem(elem, *get_cur()); }

    // Removes every link (the elements are untouched) and resets the list and the cursor.
    void destroy(UiLink<T>*& cursor);
    void destroy() { destroy(*get_cur()); }

    int count() const { return count_; }
    UiLink<T>* head() const { return head_; }
    UiLink<T>* tail() const { return tail_; }

protected:
    UiLink<T>* head_ = nullptr;
    UiLink<T>* tail_ = nullptr;
    int count_ = 0;
    UiLink<T>* cur_ = nullptr;
};

template <class T>
T* UiList<T>::next(UiLink<T>*& cursor) const {
    if (cursor == tail_) {
        return nullptr;
    }
    cursor = cursor == nullptr ? head_ : cursor->next;
    return cursor->elem;
}

template <class T>
void UiList<T>::insert_first(T* elem, UiLink<T>*& cursor) {
    auto* link = new UiLink<T>{head_, nullptr, elem};
    if (head_ != nullptr) {
        head_->previous = link;
    } else {
        tail_ = link;
    }
    head_ = link;
    ++count_;
    cursor = link;
}

template <class T>
void UiList<T>::insert_last(T* elem, UiLink<T>*& cursor) {
    auto* link = new UiLink<T>{nullptr, tail_, elem};
    if (tail_ != nullptr) {
        tail_->next = link;
    } else {
        head_ = link;
    }
    tail_ = link;
    ++count_;
    cursor = link;
}

template <class T>
void UiList<T>::insert_last(UiList& other) {
    if (&other == this || other.head_ == nullptr) {
        return;
    }
    if (tail_ != nullptr) {
        tail_->next = other.head_;
        other.head_->previous = tail_;
    } else {
        head_ = other.head_;
    }
    tail_ = other.tail_;
    count_ += other.count_;
    other.head_ = nullptr;
    other.tail_ = nullptr;
    other.count_ = 0;
    *other.get_cur() = nullptr;
}

template <class T>
T* UiList<T>::delete_first() {
    UiLink<T>* link = head_;
    if (link == nullptr) {
        return nullptr;
    }
    head_ = link->next;
    if (head_ != nullptr) {
        head_->previous = nullptr;
    } else {
        tail_ = nullptr;
    }
    --count_;
    T* elem = link->elem;
    delete link;
    return elem;
}

template <class T>
T* UiList<T>::delete_last() {
    UiLink<T>* link = tail_;
    if (link == nullptr) {
        return nullptr;
    }
    tail_ = link->previous;
    if (tail_ != nullptr) {
        tail_->next = nullptr;
    } else {
        head_ = nullptr;
    }
    --count_;
    T* elem = link->elem;
    delete link;
    return elem;
}

template <class T>
void UiList<T>::delete_next(UiLink<T>*& cursor) {
    UiLink<T>* link = cursor;
    if (link == nullptr) {
        return;
    }
    if (link->previous != nullptr) {
        link->previous->next = link->next;
    } else {
        head_ = link->next;
    }
    if (link->next != nullptr) {
        link->next->previous = link->previous;
    } else {
        tail_ = link->previous;
    }
    --count_;
    cursor = link->previous;
    delete link;
}

template <class T>
T* UiList<T>::delete_elem(T* elem, UiLink<T>*& cursor) {
    cursor = nullptr;
    for (;;) {
        T* found = next(cursor);
        if (found == nullptr) {
            return nullptr;
        }
        if (found == elem) {
            delete_next(cursor);
            return found;
        }
    }
}

template <class T>
void UiList<T>::destroy(UiLink<T>*& cursor) {
    while (head_ != nullptr) {
        delete_first();
    }
    head_ = nullptr;
    tail_ = nullptr;
    count_ = 0;
    cursor = nullptr;
}

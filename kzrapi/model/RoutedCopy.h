// routed_copy: a copy of a framework element made by writing it through its routed form and reading that
// back, for the classes that have no copy of their own (nodes, tasks and what they hold). The copy is
// written for the current protocol version whatever peer the calling thread serves, so that it loses
// nothing an older peer's form would leave out.
#pragma once

#include "kzrapi/model/Element.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"

// A new T, or null when the element cannot be written or read back as a T.
template <class T>
T* routed_copy(T& from) {
    Thread::NoPeerScope no_peer;
    MemoryStream out;
    out.listMode = 0;
    Element* e = &from;
    if (!out.route(e) || !out.endofrecord(1)) {
        return nullptr;
    }
    MemoryStream in(out.bytes());
    Element* made = nullptr;
    if (!Element::route_decode(in, made)) {
        return nullptr;
    }
    T* copy = dynamic_cast<T*>(made);
    if (copy == nullptr) {
        delete made;
    }
    return copy;
}

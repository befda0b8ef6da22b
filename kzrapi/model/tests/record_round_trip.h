// An element written and read back through a record stream, for the model's wire tests: the copy the
// decoder made (the caller's to release), or null with a test failure. The element's allocators must be
// registered first.
#pragma once

#include <gtest/gtest.h>

#include "kzrapi/model/Element.h"
#include "kzrapi/stream/MemoryStream.h"

template <class T>
T* record_round_trip(T& e) {
    MemoryStream out;
    Element* sent = &e;
    EXPECT_TRUE(out.route(sent));
    EXPECT_TRUE(out.endofrecord(1));
    MemoryStream in(out.bytes());
    Element* got = nullptr;
    EXPECT_TRUE(Element::route_decode(in, got));
    T* typed = dynamic_cast<T*>(got);
    EXPECT_NE(typed, nullptr);
    return typed;
}

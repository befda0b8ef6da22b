// Helpers of the machine family's tests: expected XDR images, a peer at a protocol version, round trips
// through memory streams and a fixture that installs the makers and empties the process tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/model/ContextList.h"
#include "wire_builder.h"

namespace machine_test {

using wire_test::Bytes;

struct Wire : wire_test::WireBuilder<Wire> {
    Wire& terminator() { return string_element(ENDOFCONTEXTLIST); }
};

using wire_test::PeerScope;

// The payload (record marks removed) of what fn writes on a fresh stream.
inline Bytes payload_of(const std::function<int(KzStream&)>& fn, int list_mode = 1) {
    MemoryStream s;
    s.listMode = list_mode;
    EXPECT_TRUE(fn(s));
    EXPECT_TRUE(s.endofrecord(1));
    return MemoryStream::payload(s.bytes());
}

// A decoding stream over one record holding the first cut bytes of a payload.
inline void load(MemoryStream& s, const Bytes& payload, size_t cut) {
    s.route_bytes(const_cast<unsigned char*>(payload.data()), static_cast<unsigned>(cut));
    s.endofrecord(1);
    s.rewind();
}

// The machine through the wire: encoded in its slow (Element) or fast form and decoded into a new machine of
// the same name (null when the decode fails).
inline Ref<KzMachine> through_wire(KzMachine& m, bool fast) {
    Bytes bytes = payload_of([&](KzStream& s) {
        if (fast) {
            return m.routeFastPath(s);
        }
        Element* e = &m;
        return s.route(e);
    });
    MemoryStream in;
    load(in, bytes, bytes.size());
    Ref<KzMachine> copy(new KzMachine(m.name()), "through_wire");
    Element* target = copy.get();
    if (!(fast ? copy->routeFastPath(in) : Element::route_decode(in, target))) {
        return Ref<KzMachine>();
    }
    return copy;
}

// Installs the makers of the machine family and empties the process tables after each test.
class MachineFamilyTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_machine_allocators();
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
    }
    void TearDown() override {
        Machine::clear_table();
        KzMCluster::clear_table();
    }
};

}  // namespace machine_test

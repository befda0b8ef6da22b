// Helpers of the machine family's tests: expected XDR images, a peer at a protocol version, round trips
// through memory streams and a fixture that installs the makers and empties the process tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "lib/ContextList.h"

namespace machine_test {

using Bytes = std::vector<unsigned char>;

// XDR words, texts and Elements, to spell out expected wire images.
struct Wire {
    Bytes b;
    Wire& i(int v) {
        unsigned u = static_cast<unsigned>(v);
        b.insert(b.end(), {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                           static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
        return *this;
    }
    Wire& l(long long v) {
        return i(static_cast<int>(static_cast<unsigned long long>(v) >> 32)).i(static_cast<int>(v));
    }
    Wire& d(double v) {
        long long bits;
        std::memcpy(&bits, &v, sizeof bits);
        return l(bits);
    }
    Wire& s(const char* text) {
        size_t n = std::strlen(text);
        i(static_cast<int>(n));
        b.insert(b.end(), text, text + n);
        while (b.size() % 4 != 0) {
            b.push_back(0);
        }
        return *this;
    }
    Wire& bytes(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    Wire& int_element(int v) { return i(KZ_INTEGER).i(v); }
    Wire& string_element(const char* t) { return i(KZ_STRING).s(t); }
    Wire& terminator() { return string_element(ENDOFCONTEXTLIST); }
};

// A peer machine for the calling thread, at a given protocol version (0: none recorded).
class PeerScope {
public:
    explicit PeerScope(int version) : machine_("peer.example") {
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
        machine_.setVersion(version);
        Thread::current()->set_peer_machine(version > 0 ? &machine_ : nullptr);
    }
    ~PeerScope() { Thread::current()->set_peer_machine(nullptr); }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    Machine machine_;
};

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

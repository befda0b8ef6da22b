// Helpers of the model tests: a builder that spells out expected XDR bytes, and a peer machine at a chosen
// protocol version for the calling thread.
#pragma once

#include <cstring>
#include <vector>

#include "kzrapi/model/Element.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/thread/Thread.h"

namespace wire_test {

using Bytes = std::vector<unsigned char>;

// XDR words, texts and Elements. Self is the test's own builder, which adds its entries.
template <class Self>
struct WireBuilder {
    Bytes b;
    Self& self() { return static_cast<Self&>(*this); }
    Self& i(int v) {
        unsigned u = static_cast<unsigned>(v);
        b.insert(b.end(), {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                           static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
        return self();
    }
    Self& l(long long v) {
        i(static_cast<int>(static_cast<unsigned long long>(v) >> 32));
        return i(static_cast<int>(v));
    }
    Self& d(double v) {
        long long bits;
        std::memcpy(&bits, &v, sizeof bits);
        return l(bits);
    }
    Self& s(const char* text) {
        size_t n = std::strlen(text);
        i(static_cast<int>(n));
        b.insert(b.end(), text, text + n);
        while (b.size() % 4 != 0) {
            b.push_back(0);
        }
        return self();
    }
    Self& add(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return self();
    }
    Self& bytes(const Bytes& more) { return add(more); }
    Self& int_element(int v) { return i(KZ_INTEGER).i(v); }
    Self& string_element(const char* t) { return i(KZ_STRING).s(t); }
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

}  // namespace wire_test

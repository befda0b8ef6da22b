// The cost of routing through KzStream against plain libtirpc XDR calls on the same record stream.
//
// Every case runs on a MemoryStream: an xdrrec stream over a byte buffer. The "Plain" cases call xdr_int and
// xdr_string on that stream's XDR handle directly, so the two sides differ only by the routing layer. The
// "Xdrmem" cases show the same loops on libtirpc's plain memory stream, without record marking.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <vector>

#include "kzrapi/stream/MemoryStream.h"

namespace {

// At four XDR bytes each, the integers of one iteration make 4,000,000 bytes of payload.
constexpr int kInts = 1000000;
constexpr int kStrings = 100000;
// The limit given to xdr_string, without the closing NUL; the longest text made here,
// "node99999.lab", has 13 characters. The fixed decode slots are sized from it as well.
constexpr unsigned int kMaxString = 64;

// Short texts of 5 to 16 characters, as job and host names are.
std::vector<string> texts() {
    std::vector<string> out;
    out.reserve(kStrings);
    for (int i = 0; i < kStrings; ++i) {
        char buf[32];
        // Each format takes the one number: i = 3 gives "node3.lab" and i = 4 gives "j4".
        std::snprintf(buf, sizeof buf, i % 2 ? "node%d.lab" : "j%d", i);
        out.emplace_back(buf);
    }
    return out;
}

// Both integer decode cases read these bytes, so they differ only in the calls that decode them.
std::vector<unsigned char> encoded_ints() {
    MemoryStream m;
    for (int i = 0; i < kInts; ++i) {
        // route takes its argument by reference because the same call also decodes; while encoding
        // it only reads i, so the loop counter is not disturbed.
        m.route(i);
    }
    m.endofrecord(1);
    return m.bytes();
}

std::vector<unsigned char> encoded_strings() {
    MemoryStream m;
    for (string& s : texts()) {
        m.route(s);
    }
    m.endofrecord(1);
    return m.bytes();
}

// The stream is made inside the timed loop, so its setup and the growth of its buffer count here
// just as they do in the plain case.
void BM_EncodeInts_Ours(benchmark::State& state) {
    for (auto _ : state) {
        MemoryStream m;
        for (int i = 0; i < kInts; ++i) {
            int v = i;
            if (!m.route(v)) {
                state.SkipWithError("route failed");
            }
        }
        m.endofrecord(1);
        benchmark::DoNotOptimize(m.bytes().data());
    }
    // The total over all iterations, from which the library reports integers per second: 5
    // iterations count as 5,000,000 items.
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_EncodeInts_Plain(benchmark::State& state) {
    for (auto _ : state) {
        MemoryStream m;
        XDR* x = m.xdrs();
        for (int i = 0; i < kInts; ++i) {
            int v = i;
            if (!xdr_int(x, &v)) {
                state.SkipWithError("xdr_int failed");
            }
        }
        // xdrrec holds output back in its own buffer; TRUE closes the record and flushes it, so
        // that the bytes have arrived before m.bytes() is read.
        xdrrec_endofrecord(x, TRUE);
        benchmark::DoNotOptimize(m.bytes().data());
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_DecodeInts_Ours(benchmark::State& state) {
    const std::vector<unsigned char> bytes = encoded_ints();
    for (auto _ : state) {
        // Reading uses the record up, so each iteration needs a new stream. Making it is kept off
        // the clock; destroying it at the end of the iteration is not, on either side.
        state.PauseTiming();
        MemoryStream m(bytes);
        state.ResumeTiming();
        // The sum makes the decoded values count as used, so the loop cannot be optimised away. It
        // needs the wider type: 0 to 999,999 add up to 499,999,500,000, beyond a 32-bit int.
        long long sum = 0;
        for (int i = 0; i < kInts; ++i) {
            int v;
            if (!m.route(v)) {
                state.SkipWithError("route failed");
            }
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_DecodeInts_Plain(benchmark::State& state) {
    const std::vector<unsigned char> bytes = encoded_ints();
    for (auto _ : state) {
        state.PauseTiming();
        MemoryStream m(bytes);
        state.ResumeTiming();
        XDR* x = m.xdrs();
        long long sum = 0;
        for (int i = 0; i < kInts; ++i) {
            int v;
            if (!xdr_int(x, &v)) {
                state.SkipWithError("xdr_int failed");
            }
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_EncodeStrings_Ours(benchmark::State& state) {
    // The texts are made once, before timing starts, so only their encoding is measured.
    std::vector<string> in = texts();
    for (auto _ : state) {
        MemoryStream m;
        for (string& s : in) {
            if (!m.route(s)) {
                state.SkipWithError("route failed");
            }
        }
        m.endofrecord(1);
        benchmark::DoNotOptimize(m.bytes().data());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}

void BM_EncodeStrings_Plain(benchmark::State& state) {
    std::vector<string> in = texts();
    for (auto _ : state) {
        MemoryStream m;
        XDR* x = m.xdrs();
        for (string& s : in) {
            char* p = const_cast<char*>(s.data());
            // While encoding, xdr_string finds the length with strlen, so the text must end in a
            // NUL. It writes a four-byte length and pads the text to a multiple of four:
            // "node1.lab", 9 characters, takes 4 + 12 = 16 bytes.
            if (!xdr_string(x, &p, kMaxString)) {
                state.SkipWithError("xdr_string failed");
            }
        }
        xdrrec_endofrecord(x, TRUE);
        benchmark::DoNotOptimize(m.bytes().data());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}

void BM_DecodeStrings_Ours(benchmark::State& state) {
    const std::vector<unsigned char> bytes = encoded_strings();
    // The same string objects are filled again in every iteration, so from the second one on route
    // overwrites texts that are already there.
    std::vector<string> out(kStrings);
    for (auto _ : state) {
        state.PauseTiming();
        MemoryStream m(bytes);
        state.ResumeTiming();
        for (string& s : out) {
            if (!m.route(s)) {
                state.SkipWithError("route failed");
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}

// Decodes into a fixed buffer per text, the cheapest way libtirpc offers (no allocation per text).
void BM_DecodeStrings_Plain(benchmark::State& state) {
    const std::vector<unsigned char> bytes = encoded_strings();
    // One slot of 65 bytes per text, 6,500,000 bytes in all; the extra byte takes the NUL that
    // xdr_string adds.
    std::vector<char> out(static_cast<size_t>(kStrings) * (kMaxString + 1));
    for (auto _ : state) {
        state.PauseTiming();
        MemoryStream m(bytes);
        state.ResumeTiming();
        XDR* x = m.xdrs();
        for (int i = 0; i < kStrings; ++i) {
            // A pointer that is not null makes xdr_string decode in place; with a null one it
            // would allocate. Text 2 begins at byte 130.
            char* p = out.data() + static_cast<size_t>(i) * (kMaxString + 1);
            if (!xdr_string(x, &p, kMaxString)) {
                state.SkipWithError("xdr_string failed");
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}

// The same loops on an xdrmem stream, for reference.
void BM_EncodeInts_Xdrmem(benchmark::State& state) {
    // Exactly four bytes per integer, since xdrmem cannot grow its buffer and fails once it is
    // full.
    std::vector<char> buf(static_cast<size_t>(kInts) * 4);
    for (auto _ : state) {
        XDR x;
        // Creating the handle anew puts the position back to the start of the buffer for each
        // iteration.
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        for (int i = 0; i < kInts; ++i) {
            int v = i;
            xdr_int(&x, &v);
        }
        benchmark::DoNotOptimize(buf.data());
        xdr_destroy(&x);
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_DecodeStrings_Xdrmem(benchmark::State& state) {
    // xdrmem knows nothing of record marks and would read them as data, so it is given the payload
    // alone.
    std::vector<unsigned char> payload = MemoryStream::payload(encoded_strings());
    std::vector<char> out(static_cast<size_t>(kStrings) * (kMaxString + 1));
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(payload.data()), static_cast<u_int>(payload.size()),
                      XDR_DECODE);
        for (int i = 0; i < kStrings; ++i) {
            char* p = out.data() + static_cast<size_t>(i) * (kMaxString + 1);
            xdr_string(&x, &p, kMaxString);
        }
        benchmark::DoNotOptimize(out.data());
        xdr_destroy(&x);
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}

}  // namespace

BENCHMARK(BM_EncodeInts_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeInts_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeInts_Xdrmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeInts_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeInts_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStrings_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStrings_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStrings_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStrings_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStrings_Xdrmem)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Keep freed buffers in the heap: otherwise every multi-megabyte buffer is a fresh mmap whose page
    // faults dominate, and vary, the encoding cases.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    // Initialize has taken the library's own flags out of argv by now; an argument left over ends
    // the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

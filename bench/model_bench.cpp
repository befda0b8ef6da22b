// Encoding and decoding the object model through a memory stream: a list of 10,000 machines and a job of
// 1,000 steps, in their slow (tagged) and fast forms. Reports the time per element and the bytes per
// element. The fast decode of the machine list is also measured with the walk from the head that the index
// replaces, and in replace mode (no search), in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/model/ListMatchIndex.h"

namespace {

const int kMachines = getenv("KELDA_BENCH_MACHINES") ? atoi(getenv("KELDA_BENCH_MACHINES")) : 10000;
constexpr int kSteps = 1000;

ContextList<KzMachine>* machine_list() {
    static ContextList<KzMachine>* list = [] {
        register_model_allocators();
        auto* l = new ContextList<KzMachine>();
        l->ownsElements = 1;
        UiLink<KzMachine>* cursor = nullptr;
        for (int i = 0; i < kMachines; ++i) {
            auto* m = new KzMachine(string("node") + to_string(i) + ".cluster.example");
            m->set_architecture("x86_64");
            m->set_opsys("Linux6");
            m->set_load_average(0.25 * (i % 16));
            m->set_disk(1000000L + i);
            m->set_tmp(500000L + i);
            m->set_startd_state("Idle");
            l->insert_last(m, cursor);
        }
        return l;
    }();
    return list;
}

Job* big_job() {
    static Job* job = [] {
        register_model_allocators();
        auto* j = new Job();
        j->id("sched.example.77");
        j->scheddHost("sched.example");
        j->submitHost("login.example");
        j->name("sweep");
        for (int i = 0; i < kSteps; ++i) {
            auto* s = new Step();
            s->number(i);
            s->name(string("step") + to_string(i));
            s->id(string("sched.example.77.") + to_string(i));
            j->addStep(s);
        }
        return j;
    }();
    return job;
}

template <class Encode>
void run_encode(benchmark::State& state, int elements, Encode encode) {
    size_t bytes = 0;
    for (auto _ : state) {
        MemoryStream s;
        encode(s);
        s.endofrecord(1);
        bytes = s.bytes().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * elements);
    state.counters["bytes_per_element"] = static_cast<double>(bytes) / elements;
}

template <class Encode, class Decode>
void run_decode(benchmark::State& state, int elements, Encode encode, Decode decode) {
    MemoryStream source;
    encode(source);
    source.endofrecord(1);
    std::vector<unsigned char> bytes = source.bytes();
    for (auto _ : state) {
        MemoryStream in(bytes);
        benchmark::DoNotOptimize(decode(in));
    }
    state.SetItemsProcessed(state.iterations() * elements);
}

void BM_MachineListEncodeFast(benchmark::State& state) {
    auto* list = machine_list();
    run_encode(state, kMachines, [&](KzStream& s) { list->routeFastPath(s); });
}

// Decodes the machine list into a receiving list that make() prepares; only the decode is timed (the
// receiver is made and destroyed with the clock stopped).
template <class Encode, class Make>
void run_list_decode(benchmark::State& state, Encode encode, Make make, bool fast = true) {
    MemoryStream source;
    encode(source);
    source.endofrecord(1);
    std::vector<unsigned char> bytes = source.bytes();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ContextList<KzMachine>> in = make();
        MemoryStream s(bytes);
        state.ResumeTiming();
        if (fast) {
            benchmark::DoNotOptimize(in->routeFastPath(s));
        } else {
            Element* target = in.get();
            benchmark::DoNotOptimize(Element::route_decode(s, target));
        }
        state.PauseTiming();
        in.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMachines);
}

std::unique_ptr<ContextList<KzMachine>> empty_receiver() {
    auto in = std::make_unique<ContextList<KzMachine>>();
    in->locateExisting = 0;
    return in;
}

// Update and add into an empty list: every received machine is looked for among those received before it.
void BM_MachineListDecodeFast(benchmark::State& state) {
    auto* list = machine_list();
    run_list_decode(
        state, [&](KzStream& s) { list->routeFastPath(s); }, empty_receiver);
}

// The same with the walk from the head in place of the index (the list's former rule).
void BM_MachineListDecodeFastWalk(benchmark::State& state) {
    auto* list = machine_list();
    const int saved = ListMatchIndex<KzMachine>::indexFrom;
    ListMatchIndex<KzMachine>::indexFrom = std::numeric_limits<int>::max();
    run_list_decode(
        state, [&](KzStream& s) { list->routeFastPath(s); }, empty_receiver);
    ListMatchIndex<KzMachine>::indexFrom = saved;
}

// Replace mode: no search at all, the floor of the two above.
void BM_MachineListDecodeFastReplace(benchmark::State& state) {
    auto* list = machine_list();
    run_list_decode(
        state,
        [&](KzStream& s) {
            s.listMode = 0;
            list->routeFastPath(s);
        },
        empty_receiver);
}

// Update and add into a list that holds every machine already (in the reverse order): each received
// machine is decoded into its match.
void BM_MachineListUpdateFast(benchmark::State& state) {
    auto* list = machine_list();
    run_list_decode(
        state, [&](KzStream& s) { list->routeFastPath(s); },
        [] {
            auto in = std::make_unique<ContextList<KzMachine>>();
            in->locateExisting = 0;
            UiLink<KzMachine>* cursor = nullptr;
            for (int i = kMachines - 1; i >= 0; --i) {
                in->insert_last(new KzMachine(string("node") + to_string(i) + ".cluster.example"), cursor);
            }
            return in;
        });
}

void BM_MachineListEncodeSlow(benchmark::State& state) {
    auto* list = machine_list();
    run_encode(state, kMachines, [&](KzStream& s) { list->route(s); });
}

void BM_MachineListDecodeSlow(benchmark::State& state) {
    auto* list = machine_list();
    run_list_decode(
        state,
        [&](KzStream& s) {
            s.locateOverride = 0;  // receivers make their own machines rather than the table's
            list->route(s);
        },
        [] { return std::make_unique<ContextList<KzMachine>>(); }, false);
}

void BM_JobEncodeFast(benchmark::State& state) {
    Job* job = big_job();
    run_encode(state, kSteps, [&](KzStream& s) { job->routeFastPath(s); });
}

void BM_JobDecodeFast(benchmark::State& state) {
    Job* job = big_job();
    run_decode(
        state, kSteps, [&](KzStream& s) { job->routeFastPath(s); },
        [](KzStream& s) {
            std::unique_ptr<Job> in(new Job());
            return in->routeFastPath(s);
        });
}

void BM_JobEncodeSlow(benchmark::State& state) {
    Job* job = big_job();
    run_encode(state, kSteps, [&](KzStream& s) { job->route(s); });
}

void BM_JobDecodeSlow(benchmark::State& state) {
    Job* job = big_job();
    run_decode(
        state, kSteps, [&](KzStream& s) { job->route(s); },
        [](KzStream& s) {
            Element* e = nullptr;
            int ok = Element::route_decode(s, e);
            delete e;
            return ok;
        });
}

}  // namespace

BENCHMARK(BM_MachineListEncodeFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineListDecodeFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineListDecodeFastWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MachineListDecodeFastReplace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineListUpdateFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineListEncodeSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineListDecodeSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobEncodeFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobDecodeFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobEncodeSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobDecodeSlow)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

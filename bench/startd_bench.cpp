// The execution daemon's costs.
//
// Machine report: a machine with 64 run classes and 256 CPUs (its standard set and every attribute marked,
// as after a reconfiguration); the time to encode one report (the machine group instance and the machine
// into the report's buffer) and to send it over a connected socket (a thread on the other end reads it),
// beside a plain write of the same bytes on the same kind of socket, and the bytes per report.
// Idle daemon: a real Kelda_startd with the default timers (a poll every 5 s, a report every 24 polls) and
// a collector and a resource manager that take its reports, run for KELDA_IDLE_SECONDS (default 120); its
// CPU time (user and system, /proc/<pid>/stat) per hour of running.
//
// A plain program: it starts a private munged, a private configuration segment and the daemons itself.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "startd/links/SendContextOutboundTransaction.h"
#include "startd/machine/StartdMachine.h"
#include "bench/bench_util.h"
#include "tests/harness/harness.h"
#include "tests/startd/startd_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::seconds_since;

StartdMachine* report_machine() {
    auto* m = new StartdMachine(string("node0001.example.com"));
    m->get_ref("bench");
    auto* policy = new KzRunpolicy();
    for (int i = 0; i < 64; ++i) {
        auto* c = new KzRunclass(string("class") + to_string(static_cast<long long>(i)), 4);
        c->steps().insert(string("node0001.7.0"));
        policy->addRunclass(c);
    }
    policy->maxStarters(256);
    m->setCurrentRunpolicy(policy);
    m->set_cpus(256);
    m->set_real_memory(1048576);
    m->set_total_real_memory(1048576);
    auto* instance = new KzMachineGroupInstance();
    instance->name("default.0");
    instance->level("0.1");
    instance->add_machine(m);
    m->set_machine_group_instance(instance);
    // Every attribute of the machine, as the first report after a reconfiguration may carry.
    for (int s = KZ_MACHINE_FIRST_SPEC; s <= KZ_MACHINE_SMT_STATE; ++s) {
        Element* e = m->fetch(s);
        if (e != nullptr && s != KZ_MACHINE_NAME) {
            m->setChangebit(s);
        }
        if (e != nullptr) {
            e->deallocate();
        }
    }
    return m;
}

// Drains the reading end of a socket until it closes.
void drain(int fd) {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

void report_figures() {
    register_model_allocators();
    StartdMachine* m = report_machine();
    const int n = env_int("KELDA_REPORTS", 20000);

    auto start = Clock::now();
    long long bytes = 0;
    for (int i = 0; i < n; ++i) {
        SendContextOutboundTransaction t(SendContextOutboundTransaction::TO_COLLECTOR, m, nullptr);
        bytes += t.buffer().dsize;
    }
    double encode_us = seconds_since(start) * 1e6 / n;

    FileDesc* ends[2];
    if (FileDesc::socketpair(ends) != 0) {
        std::fprintf(stderr, "startd_bench: socketpair failed\n");
        std::exit(1);
    }
    int reader = ::dup(ends[1]->fd());
    delete ends[1];
    std::thread drainer(drain, reader);
    NetRecordStream out(ends[0]);
    SendContextOutboundTransaction t(SendContextOutboundTransaction::TO_COLLECTOR, m, nullptr);
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        t.status = 1;
        t.executeCommand(&out);
    }
    double send_us = seconds_since(start) * 1e6 / n;

    // The rival: the same bytes in one plain write each, on the same kind of socket.
    int raw[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, raw);
    std::thread raw_drainer(drain, raw[1]);
    std::string payload(static_cast<size_t>(t.buffer().dsize) + 8, 'x');
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (::write(raw[0], payload.data(), payload.size()) < 0) {
            break;
        }
    }
    double raw_us = seconds_since(start) * 1e6 / n;
    ::close(raw[0]);
    raw_drainer.join();
    ::shutdown(ends[0]->fd(), SHUT_WR);
    drainer.join();
    ::close(reader);

    std::printf("machine report, 64 classes and 256 CPUs, every attribute: %lld bytes\n", bytes / n);
    std::printf("  encode: %.1f us per report\n", encode_us);
    std::printf("  send:   %.2f us per report; a plain write of the same bytes: %.2f us; ratio %.1f\n",
                send_us, raw_us, send_us / raw_us);
    bench::row(
        bench::text("execution daemon's machine report, 64 classes and 256 CPUs (%lld bytes)", bytes / n),
        bench::text("encode %.1f us, send %.2f us per report", encode_us, send_us),
        bench::text("a plain write of the same bytes: %.2f us", raw_us),
        bench::text("%.1f", send_us / raw_us));
    m->rel_ref("bench");
}

void idle_figures() {
    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "startd_bench: munged did not start\n");
        std::exit(1);
    }
    startd_test::Cluster cluster;
    cluster.debug = "";
    if (!cluster.startCollector() || !cluster.startResourceManager()) {
        std::fprintf(stderr, "startd_bench: the managers did not start\n");
        std::exit(1);
    }
    std::string error = cluster.writeConfiguration();
    if (!error.empty()) {
        std::fprintf(stderr, "startd_bench: %s\n", error.c_str());
        std::exit(1);
    }
    cluster.startStartd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "startd_bench: Kelda_startd did not start\n%s", cluster.log().c_str());
        std::exit(1);
    }
    const int seconds = env_int("KELDA_IDLE_SECONDS", 120);
    double before = bench::cpu_seconds(cluster.startd.pid(), false);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double used = bench::cpu_seconds(cluster.startd.pid(), false) - before;
    double elapsed = seconds_since(start);
    int reports = startd_test::Cluster::count(cluster.collectorLog(), "Machine context of");
    std::printf("idle Kelda_startd, default timers, %.0f s: %.3f s of CPU, %.2f s per hour (%d reports)\n",
                elapsed, used, used * 3600.0 / elapsed, reports);
    bench::row(bench::text("an idle Kelda_startd with the default timers, %.0f s", elapsed),
               bench::text("%.3f s of CPU: %.2f s per hour", used, used * 3600.0 / elapsed),
               "aim: under 1 s per hour");
    harness::SuiteMunged::stop();
}

}  // namespace

int main() {
    report_figures();
    idle_figures();
    return 0;
}

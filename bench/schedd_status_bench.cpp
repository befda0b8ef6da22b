// Status intake of one large step: tree status reports (158) of a running step of N machines, each report
// carrying every machine's status, handed to the job manager's own transaction class over a connected pair
// of sockets (the job manager's components in this process, as its unit tests build them). The time per
// report and per machine at N = 1,024 against N = 64 shows how the per-machine lookups grow with the size of
// the step (each machine's Status is found by a walk of the step's machine list); the rival is the same
// report decoded without being applied.
//
// A plain program. KELDA_BENCH_MACHINES (1,024) and KELDA_BENCH_REPORTS (20) change the sizes.
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/AttributedList.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/HierarchicalStatusUpdateInboundTransaction.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::seconds_since;
using StatusSet = AttributedSet<KzMachine, Status>;

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

std::string machine_name(int size, int i) {
    return "status-bench-" + std::to_string(size) + "-" + std::to_string(i);
}

// A running step of size machines, each running it.
ScheddStep* running_step(int size) {
    KwDaemon& d = daemon_object();
    static int next_job = 1;
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    int number = next_job++;
    job->scheddHost("node1");
    job->number(number);
    job->id(string("bench.") + std::to_string(number).c_str());
    job->credential(*new Credential(0, 0, "root", "root"));
    Step* s = Step::_allocFcn();
    s->id(job->id() + ".0");
    s->stepVars(new StepVars());
    s->jobType(Step::PARALLEL_JOB);
    job->addStep(s);
    d.store().insertJob(job, 0);
    ScheddStep* step = d.store().findStep(s->id(), "bench");
    step->Lock("bench", __LINE__);
    d.store().requeueStep(step, Step::STATE_RUNNING);
    Step::MachineStatusList::cursor_t at = nullptr;
    for (int i = 0; i < size; ++i) {
        Ref<Machine> m =
            Ref<Machine>::adopt(Machine::find_machine(machine_name(size, i).c_str(), 1), "bench");
        auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
        a->attribute->state(Status::STATE_RUNNING);
        s->machineStatusList().insert_last(a, at);
    }
    s->machineCount(size);
    s->dispatchTime(1700000000);
    step->createMachineList();
    step->UnLock("bench", __LINE__);
    return step;
}

// One report of every machine running, from the step's first machine. Seconds spent by the job manager's
// side (decode and apply, or decode only).
double report(ScheddStep* step, int size, bool apply) {
    FileDesc* ends[2];
    if (FileDesc::socketpair(ends) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    NetRecordStream ours(ends[0]);
    NetRecordStream theirs(ends[1]);
    // Large enough for the whole report, so that it is written before the job manager's side reads it.
    int buffer = 8 << 20;
    ::setsockopt(theirs.get_fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(ours.get_fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    {
        StatusSet set;
        StatusSet::cursor_t at = nullptr;
        for (int i = 0; i < size; ++i) {
            Ref<Machine> m =
                Ref<Machine>::adopt(Machine::find_machine(machine_name(size, i).c_str(), 1), "bench");
            auto* a = new StatusSet::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
            a->attribute->state(Status::STATE_RUNNING);
            set.insert_last(a, at);
        }
        string id = step->id();
        int t = 1700000000;
        Element* e = &set;
        theirs.encode();
        if (!(theirs.route(id) && theirs.route(t) && theirs.route(e) && theirs.endofrecord(1))) {
            std::fprintf(stderr, "cannot write the report\n");
            std::exit(1);
        }
    }
    ours.decode();
    ours.skiprecord();
    ours.set_sender(0, 0, machine_name(size, 0).c_str(), KIND_STARTD, "root");
    Clock::time_point start = Clock::now();
    if (apply) {
        auto* t = new HierarchicalStatusUpdateInboundTransaction(&ours, nullptr);
        t->set_data(&daemon_object().lifecycle());
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
    } else {
        string id;
        int when = 0;
        StatusSet set;
        Element* target = &set;
        ours.route(id);
        ours.route(when);
        Element::route_decode(ours, target);
    }
    return seconds_since(start);
}

}  // namespace

int main() {
    int large = env_int("KELDA_BENCH_MACHINES", 1024);
    int reports = env_int("KELDA_BENCH_REPORTS", 20);
    const int small = 64;
    daemon_object();
    daemon_object().numberOfNetworks(1);
    Dispatch::treeSendHook = [](HierarchicalCommunique* hc) { delete hc; };
    dprintf_set_enabled(0);

    std::vector<double> per_machine;
    std::vector<double> decode_only;
    for (int size : {small, large}) {
        ScheddStep* step = running_step(size);
        report(step, size, true);  // warm-up
        double applied = 0;
        double decoded = 0;
        long long updates = daemon_object().lifecycle().updates();
        for (int r = 0; r < reports; ++r) {
            applied += report(step, size, true);
            decoded += report(step, size, false);
        }
        // Every machine's status of every report went through the state machine.
        updates = daemon_object().lifecycle().updates() - updates;
        if (updates != static_cast<long long>(reports) * size) {
            std::fprintf(stderr, "%d machines: %lld status updates applied, %lld expected\n", size, updates,
                         static_cast<long long>(reports) * size);
            return 1;
        }
        per_machine.push_back(applied / reports / size);
        decode_only.push_back(decoded / reports / size);
        std::printf("%d machines: %.2f ms per report (%.2f us per machine); decode alone %.2f ms\n", size,
                    applied / reports * 1e3, applied / reports / size * 1e6, decoded / reports * 1e3);
        step->rel_stepRef("bench");
    }
    double growth = per_machine[1] / per_machine[0];
    std::printf("per-machine cost at %d machines against %d: %.2f\n", large, small, growth);
    bench::row(bench::text("tree status report (158) of a %d-machine step, every machine's status", large),
               bench::text("%.2f ms per report, %.2f us per machine (%d machines: %.2f us)",
                           per_machine[1] * large * 1e3, per_machine[1] * 1e6, small, per_machine[0] * 1e6),
               bench::text("the same report decoded only: %.2f ms", decode_only[1] * large * 1e3),
               bench::text("%.2f", per_machine[1] / decode_only[1]));
    return 0;
}

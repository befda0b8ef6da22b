// The job manager's job and step trees at scale: 100,000 jobs of 3 steps inserted, every step found once,
// every job deleted. Prints the time per operation and the memory per job (the heap in use for the jobs and
// their tree records), and, as the rival, the same inserts, lookups and erases of the ids in a std::map
// measured in the same run.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"

namespace {

using Clock = std::chrono::steady_clock;

// The difference is turned into fractional nanoseconds before the division, so costs below one
// nanosecond are not rounded to zero. n must not be zero. For example, 250 ms over 100,000 jobs
// gives 2,500 ns.
double ns_per(Clock::time_point start, Clock::time_point end, size_t n) {
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(n);
}

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

}  // namespace

int main() {
    const int jobs = getenv("KELDA_BENCH_JOBS") ? atoi(getenv("KELDA_BENCH_JOBS")) : 100000;
    const int steps = 3;
    KwDaemon* daemon = new KwDaemon(1);
    Thread::gainControl();

    // Read before any job exists, so that the later difference counts the jobs and steps
    // themselves and not only what insertJob allocates.
    size_t heap_before = heap_in_use();
    std::vector<KwJob*> all;
    std::vector<string> step_ids;
    all.reserve(jobs);
    for (int i = 0; i < jobs; ++i) {
        KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
        job->scheddHost("node1");
        job->number(i + 1);
        job->id(string("node1.") + std::to_string(i + 1).c_str());
        // Step ids go into one flat list in job order: i = 0 adds node1.1.0, node1.1.1 and
        // node1.1.2. The rival's loops depend on this layout to find a job's steps.
        for (int s = 0; s < steps; ++s) {
            Step* step = Step::_allocFcn();
            step->id(job->id() + "." + std::to_string(s).c_str());
            step->stepVars(new StepVars());
            job->addStep(step);
            step_ids.push_back(step->id());
        }
        // The bench keeps a reference of its own because the rival's loops still read each job's
        // id after deleteJob. It is held until the process ends.
        job->get_ref("bench");
        all.push_back(job);
    }

    auto t0 = Clock::now();
    for (KwJob* job : all) {
        daemon->store().insertJob(job, 0);
    }
    auto t1 = Clock::now();
    // Taken outside the timed span, and before the lookup order and the maps add their own
    // allocations.
    size_t heap_after = heap_in_use();

    // The fixed seed repeats the same order on each run. Shuffling keeps the lookups from
    // following the order of insertion.
    std::mt19937 rng(7);
    std::vector<size_t> order(step_ids.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), rng);
    // A fresh start time, since the shuffle ran after t1 and must not count as lookup time.
    auto t2 = Clock::now();
    for (size_t i : order) {
        ScheddStep* s = daemon->store().findStep(step_ids[i], "bench");
        // Gives back the reference that findStep took under the same tag. This release is part of
        // the measured time per step.
        s->rel_stepRef("bench");
    }
    auto t3 = Clock::now();
    for (KwJob* job : all) {
        daemon->store().deleteJob(job);
    }
    auto t4 = Clock::now();

    // The rival: the same ids in a std::map (jobs, then steps), looked up and erased the same way.
    std::map<std::string, void*> job_map;
    std::map<std::string, void*> step_map;
    auto r0 = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        job_map.emplace(all[i]->id().data(), all[i]);
        for (int s = 0; s < steps; ++s) {
            // Step s of job i sits at i * steps + s: with i = 2 and s = 1 that is 7, the id
            // node1.3.1. The cast makes the multiplication run in size_t.
            step_map.emplace(step_ids[static_cast<size_t>(i) * steps + s].data(), nullptr);
        }
    }
    auto r1 = Clock::now();
    for (size_t i : order) {
        // The volatile result keeps the compiler from dropping a lookup whose answer is not used.
        volatile auto it = step_map.find(step_ids[i].data());
        (void)it;
    }
    auto r2 = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        job_map.erase(all[i]->id().data());
        for (int s = 0; s < steps; ++s) {
            step_map.erase(step_ids[static_cast<size_t>(i) * steps + s].data());
        }
    }
    auto r3 = Clock::now();

    double insert = ns_per(t0, t1, jobs);
    // Divided by the number of steps, while inserts and erases are divided by jobs. A job's map
    // figure therefore covers four keys: its own and three steps.
    double find = ns_per(t2, t3, order.size());
    double erase = ns_per(t3, t4, jobs);
    double map_insert = ns_per(r0, r1, jobs);
    double map_find = ns_per(r1, r2, order.size());
    double map_erase = ns_per(r2, r3, jobs);
    std::printf("jobs %d, steps per job %d\n", jobs, steps);
    std::printf("insertJob  %8.0f ns/job   (std::map of the ids: %6.0f ns, ratio %.1f)\n", insert, map_insert,
                insert / map_insert);
    std::printf("findStep   %8.0f ns/step  (std::map of the ids: %6.0f ns, ratio %.1f)\n", find, map_find,
                find / map_find);
    std::printf("deleteJob  %8.0f ns/job   (std::map of the ids: %6.0f ns, ratio %.1f)\n", erase, map_erase,
                erase / map_erase);
    std::printf("memory     %8.0f bytes/job (the job, its %d steps and their tree records)\n",
                static_cast<double>(heap_after - heap_before) / jobs, steps);
    const std::string trees = bench::text("job manager trees, %d jobs of %d steps: ", jobs, steps);
    bench::row(trees + "insertJob", bench::text("%.0f ns per job", insert),
               bench::text("std::map of the ids: %.0f ns", map_insert),
               bench::text("%.1f", insert / map_insert));
    bench::row(trees + "findStep", bench::text("%.0f ns per step", find),
               bench::text("std::map of the ids: %.0f ns", map_find), bench::text("%.1f", find / map_find));
    bench::row(trees + "deleteJob", bench::text("%.0f ns per job", erase),
               bench::text("std::map of the ids: %.0f ns", map_erase),
               bench::text("%.1f", erase / map_erase));
    // _exit does not flush stdio buffers, so the results must be written out first. It also skips
    // static destructors, so no teardown of the trees runs.
    std::fflush(stdout);
    ::_exit(0);
}

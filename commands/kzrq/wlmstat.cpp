// kzrq -w: the workload figures of running steps, asked of the execution daemons that run them (query type
// 3 of the command interface) and printed one block per machine under a header per step.
#include <cstring>
#include <string>

#include "commands/common/CommandHelpers.h"
#include "commands/kzrq/kzrq.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/WlmStat.h"

namespace {

void no_job_status() {
    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

void header(const std::string& id) {
    dprintfx(0x83, 14, 444, "=============== Job Step %1$s ===============\n", id.c_str());
}

void not_received(const char* host) {
    dprintfx(0x83, 15, 112,
             "%1$s: 8393-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Kelda_startd", host);
}

// Explains and drops an error object, when there is one.
void explain(KzError*& error) {
    if (error != nullptr) {
        KzError::explain(error, 1);
        delete error;
        error = nullptr;
    }
}

// The outcome of a call for host's figures: 8393-301 when the data did not arrive (code 1), the error chain
// for any other failure (both set the exit code), else the figures (after the header, when one is given) or
// the no-job-status line. The call's code, or DisplayWlmStatInfo's.
int report(int rc, const char* host, WlmStat** result, KzError*& error, const std::string& title) {
    if (rc == 1) {
        delete error;
        error = nullptr;
        not_received(host);
        set_rc(1);
    } else if (rc != 0) {
        explain(error);
        set_rc(1);
    } else if (result != nullptr) {
        if (!title.empty()) {
            header(title);
        }
        rc = DisplayWlmStatInfo(host, result[0]);
    } else {
        no_job_status();
    }
    return rc;
}

}  // namespace

int DisplayWlmStatInfo(const char* host, WlmStat* stat) {
    if (stat == nullptr) {
        return -1;
    }
    dprintfx(0x83, 14, 408, "%1$s", host);
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 445, "\tResource: CPU\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", stat->cpuSnapshot);
    dprintfx(0x83, 14, 447, "\t\ttotal: %1$lld\n", stat->cpuTotal);
    dprintfx(0x83, 14, 448, "\tResource: Real Memory\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", stat->realSnapshot);
    dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n", stat->realHighWater);
    dprintfx(0x83, 14, 802, "\tResource: Virtual Memory\n");
    dprintfx(0x83, 14, 803, "\t\tsnapshot: %1$lld\n", stat->virtualSnapshot);
    dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n", stat->virtualHighWater);
    dprintfx(0x83, 14, 805, "\tResource: Large Page Memory\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", stat->largePageSnapshot);
    return 0;
}

int ProcessWlmStat(void* rm, char** hosts, char** steps) {
    kzr_query_filter filter{KZR_FILTER_STEPS, steps};
    KzError* error = nullptr;
    void* query = nullptr;
    WlmStat** result = nullptr;
    const char* host = hosts[0];
    int rc = kzr_query_set(rm, &query, KZR_QUERY_WLMSTAT, steps != nullptr ? 1 : 0, &filter, &error);
    if (rc == 0) {
        rc = kzr_query_get_data(rm, query, 1, host, &result, &error);
    }
    rc = report(rc, host, result, error,
                std::string(steps != nullptr && steps[0] != nullptr ? steps[0] : "") + "@" + host);
    if (query != nullptr) {
        kzr_query_free_data(rm, &query, &error);
    }
    return rc;
}

int ProcessJobsForWlmStat(void* rm, Job** jobs) {
    if (jobs == nullptr) {
        set_rc(1);
        return -1;
    }
    KzError* error = nullptr;
    void* query = nullptr;
    bool running = false;
    for (Job** j = jobs; *j != nullptr; ++j) {
        JobStep::cursor_t cursor = nullptr;
        for (Step* step = (*j)->getFirstStep(cursor); step != nullptr; step = (*j)->getNextStep(cursor)) {
            if (step->state() != Step::STATE_RUNNING) {
                continue;
            }
            // The step's id goes to the execution daemons; the header names it as the listings do, with its
            // job manager's host.
            std::string id = step->id().data();
            char* list[2] = {id.data(), nullptr};
            header(id + "@" + (*j)->scheddHost().data());
            if (query != nullptr) {
                kzr_query_free_data(rm, &query, &error);
            }
            kzr_query_filter filter{KZR_FILTER_STEPS, list};
            if (kzr_query_set(rm, &query, KZR_QUERY_WLMSTAT, 1, &filter, &error) != 0) {
                explain(error);
                set_rc(1);
                return -1;
            }
            Step::MachineStatusList::cursor_t mc = nullptr;
            for (KzMachine* m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) {
                delete error;
                error = nullptr;
                WlmStat** result = nullptr;
                const char* name = m->name().data();
                const int rc = kzr_query_get_data(rm, query, 1, name, &result, &error);
                report(rc, name, result, error, "");
            }
            delete error;
            error = nullptr;
            running = true;
        }
    }
    if (!running) {
        no_job_status();
    }
    if (query != nullptr) {
        kzr_query_free_data(rm, &query, &error);
    }
    return 0;
}

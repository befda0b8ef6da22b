/*
 * Keeps one process-wide host pointer in an atomic, so that threads can set and read it without a
 * lock; it does not own the host.
 */
#include "startd/StepHost.h"

#include <atomic>

#include "startd/machine/StartdLinuxCpuAffinity.h"

namespace {

std::atomic<StepHost*> g_step_host{nullptr};

}  // namespace

void StepHost::setHost(StepHost* host) {
    g_step_host.store(host);
}

StepHost* StepHost::host() {
    return g_step_host.load();
}

StartdLinuxCpuAffinity* StepHost::bindingCpuAffinity() {
    StepHost* h = host();
    StartdLinuxCpuAffinity* cpus = h != nullptr ? h->cpuAffinity() : nullptr;
    return cpus != nullptr && StartdLinuxCpuAffinity::modeBinds() ? cpus : nullptr;
}

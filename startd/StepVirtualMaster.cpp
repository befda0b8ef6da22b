// The master virtual IP address of a checkpointable parallel step (StartdStep.h): registered at the
// step's start as an additional address of its parallel-environment host (the step's master host), so
// that the address names that host's machine here, and dropped when the step is rejected or ends.
#include <arpa/inet.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "startd/StartdStep.h"

void StartdStep::setupVirtualMaster() {
    dprintfx(D_ALWAYS, "%s: Master VIP is %s.\n", id().data(), masterVirtualAddress().data());
    dprintfx(D_ALWAYS, "%s: ZOL Hostname is %s.\n", id().data(), peHostName().data());
    struct in_addr address {};
    if (inet_pton(AF_INET, masterVirtualAddress().data(), &address) < 1) {
        throw KzError(static_cast<DebugFlags>(0x82), 1, nullptr, 1, 14,
                      "%1$s: 8393-020 Internal error: %2$s (file: %3$s line: %4$d).\n", dprintf_command(),
                      "inet_pton call failed", __FILE__, __LINE__);
    }
    if (Machine::add_aux_in_addr(peHostName(), address) == nullptr) {
        throw KzError(static_cast<DebugFlags>(0x82), 1, nullptr, 1, 14,
                      "%1$s: 8393-020 Internal error: %2$s (file: %3$s line: %4$d).\n", dprintf_command(),
                      "Cannot add address to Machine BTrees", __FILE__, __LINE__);
    }
    virtual_master_registered_ = true;
}

void StartdStep::removeVirtualMaster() {
    if (!virtual_master_registered_) {
        return;
    }
    virtual_master_registered_ = false;
    struct in_addr address {};
    if (inet_pton(AF_INET, masterVirtualAddress().data(), &address) == 1 &&
        Machine::remove_aux_in_addr(address)) {
        dprintfx(D_ALWAYS, "%s: Master VIP %s removed.\n", id().data(), masterVirtualAddress().data());
    }
}

bool StartdStep::startVirtualMaster() {
    if (!ckptWithVirtualMaster() || masterVirtualAddress().empty()) {
        return true;
    }
    try {
        setupVirtualMaster();
    } catch (KzError& e) {
        e.explain(1);
        return false;
    }
    return true;
}

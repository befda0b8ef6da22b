// The outbound queues of the model's machine (KzMachine::queues and the members that use them): defined
// here, in the net module that makes the queues, so that the model depends on nothing above it.
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"

namespace {

void delete_machine_queues(MachineQueues* queues) {
    delete queues;
}

}  // namespace

MachineQueues& KzMachine::queues() {
    MachineQueues* queues = queues_.load();
    if (queues == nullptr) {
        // The machine deletes its queues through this when it goes.
        delete_queues_.store(&delete_machine_queues);
        auto* made = new MachineQueues(this);
        if (queues_.compare_exchange_strong(queues, made)) {
            queues = made;
        } else {
            delete made;
        }
    }
    return *queues;
}

int KzMachine::queueTransaction(const char* queue, int port, OutboundTransAction* t, SocketType type,
                                int flags) {
    return queues().queueTransaction(queue, port, t, type, flags);
}

int KzMachine::queueStreamMaster(OutboundTransAction* t) {
    return queues().queueStreamMaster(t);
}

int KzMachine::cancelTransactions() {
    MachineQueues* queues = queues_.load();
    return queues != nullptr ? queues->cancelTransactions() : 0;
}

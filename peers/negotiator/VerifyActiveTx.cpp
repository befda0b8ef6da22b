/*
 * Asks the execution daemons of the configured machines to look at their active steps again.
 * verify_execution_daemons() puts a new transaction on the machine's startd queue, which later
 * runs do_command() on a connection or reInit() when there is none. The question is sent once and
 * no answer is read, so the count returned tells how many were queued, not how many were reached.
 */
#include "peers/negotiator/VerifyActiveTx.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/lib/Vector.h"

VerifyActiveOutboundTransaction::VerifyActiveOutboundTransaction()
    : OutboundTransAction(NEG_VERIFY_ACTIVE, SOCKET_STREAM) {
    source_kind = KIND_CENTRAL_MANAGER;
    destination_kind = KIND_STARTD;
}

void VerifyActiveOutboundTransaction::do_command() {
    stream_->encode();
    // With no body, ending the record is what puts the question on the wire.
    status = stream_->endofrecord(1);
}

int VerifyActiveOutboundTransaction::reInit(int) {
    MachineQueue* q = queue();
    dprintfx(D_ALWAYS, "The execution daemon on %s was not asked to verify its active steps.\n",
             q != nullptr ? q->host().data() : "");
    return 0;
}

int verify_execution_daemons() {
    Vector<string> names(0, 64);
    KzConfig::machineList(names);
    int asked = 0;
    for (int i = 0; i < names.size(); ++i) {
        const KzStanza* m = KzConfig::get_stanza(names[i], KZ_MACHINE_STANZA);
        if (m == nullptr || !m->get_bool(KW_STARTD_RUNS_HERE)) {
            continue;
        }
        Ref<Machine> machine =
            Ref<Machine>::adopt(Machine::find_machine(names[i].data(), 1), "verify_execution_daemons");
        auto* km = dynamic_cast<KzMachine*>(machine.get());
        // A null machine also gives a null cast, and the transaction is then not even created.
        if (km == nullptr || !km->queues().queueStartd(new VerifyActiveOutboundTransaction())) {
            dprintfx(D_ALWAYS, "The execution daemon on %s was not asked to verify its active steps.\n",
                     names[i].data());
            continue;
        }
        dprintfx(D_ALWAYS, "Asking the execution daemon on %s to verify its active steps.\n",
                 names[i].data());
        ++asked;
    }
    return asked;
}

/*
 * Carries out two orders read from an inbound stream: one collects the usage of the node's steps
 * under an event name, the other removes the files of an ended step. In both, status becomes 0
 * only when the body cannot be read; an order turned down for its content is logged and leaves
 * status as it was. The removal checks the form of the id, then finds the job manager's host from
 * the live step or its saved status, and compares the sender with it last.
 */
#include "startd/StepFileCommands.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"

void AcctEventCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ AcctEventStartd\n");
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e)) {
        dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        status = 0;
        return;
    }
    auto* parms = dynamic_cast<CtlParms*>(e);
    Ref<CtlParms> held(parms, "AcctEventCommand");
    if (parms == nullptr) {
        // The cast gave null, so held has no object to look after and the decoded element of
        // another type must be deleted here.
        delete e;
        dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        status = 0;
        return;
    }
    if (parms->words().size() < 1) {
        dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
        return;
    }
    string name = parms->words()[0];
    dprintfx(D_STEP, "Startd: Accounting event %s for the steps of this node.\n", name.data());
    component<StarterTable>()->job_usage(2, name.data());
}

void RmStartdFilesInboundTransaction::do_command() {
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: Cannot read step id\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ RmStartdFilesTx stepid %s\n", id.data());
    StepHost& d = *component<StepHost>();
    // The id becomes part of a file name below, so its form is checked before the directory is
    // touched.
    if (!StatusFile::validStepId(id)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: Step id \"%s\" cannot name a file; nothing is removed.\n",
                 id.data());
        return;
    }
    // The job manager that may remove them is the one the step's files name (a live step: its job's).
    string schedd;
    if (StepRef live = d.starterTableRef().getEntryRef(id, "RmStartdFilesInboundTransaction")) {
        schedd = live->scheddHost();
    } else {
        StatusFile ended(d.terminatedSteps().directory(), id);
        // Without a readable job manager host the sender could not be checked, so the order ends
        // here.
        if (!ended.fileExists() || ended.restore(StatusFile::SCHEDD_HOST, schedd) != StatusFile::OK) {
            dprintfx(D_STEP, "REMOVE_FILES: Step %s has no status files here.\n", id.data());
            return;
        }
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    if (!(fromDaemonOn(schedd) && who.kind() == KIND_SCHEDD)) {
        dprintfx(D_ALWAYS,
                 "REMOVE_FILES: The order to remove the files of step %s from %s is refused: it comes only "
                 "from the "
                 "job manager of the step.\n",
                 id.data(), who.describe().data());
        return;
    }
    d.terminatedSteps().delete_status_files(id);
}

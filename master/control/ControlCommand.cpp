/*
 * Carries out an administrator's control request on this node's master. The parameters are read,
 * the sender's identity is checked against the administrator list, the verdict is sent back, and
 * only then is the sub-code acted on. Stop, recycle and reconfiguration go to MasterControl
 * itself; the other known codes go to its ControlSenders, which queue commands for daemons. The
 * reply therefore tells whether the sender was accepted, not whether the action worked.
 */
#include "master/control/ControlCommand.h"

#include <strings.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "master/control/ControlSenders.h"

namespace {

// The names of the sub-codes in the log line, null for a code without a meaning.
const char* subcode_name(int code) {
    // do_command takes a null name as an unknown code and stops there, so a new sub-code needs an
    // entry here as well as a case in the switch that acts on it.
    switch (code) {
        case CtlParms::CTL_STOP:
            return "SHUTDOWN";
        case CtlParms::CTL_RECYCLE:
            return "RECYCLE";
        case CtlParms::CTL_RECONFIG:
            return "RECONFIG";
        case CtlParms::CTL_DRAIN:
            return "DRAIN";
        case CtlParms::CTL_DRAIN_STARTD:
            return "DRAINSTARTD";
        case CtlParms::CTL_DRAIN_SCHEDD:
            return "DRAINSCHEDD";
        case CtlParms::CTL_DRAIN_CLASS:
            return "DRAINCLASS";
        case CtlParms::CTL_FLUSH:
            return "FLUSH";
        case CtlParms::CTL_SUSPEND:
            return "SUSPEND";
        case CtlParms::CTL_RESUME:
            return "RESUME";
        case CtlParms::CTL_RESUME_STARTD:
            return "RESUMESTARTD";
        case CtlParms::CTL_RESUME_SCHEDD:
            return "RESUMESCHEDD";
        case CtlParms::CTL_RESUME_CLASS:
            return "RESUMECLASS";
        case CtlParms::CTL_CAPTURE:
            return "CAPTURE";
        case CtlParms::CTL_DUMPLOGS:
            return "DUMPLOGS";
        default:
            return nullptr;
    }
}

}  // namespace

void ControlCommand::do_command() {
    static const char* fn = "virtual void ControlCommand::do_command()";
    Ref<CtlParms> parms(new CtlParms(), fn);
    dprintfx(D_TRANSACTION, "@@@ Control\n");
    stream_->decode();
    Element* target = parms.get();
    // Parameters that cannot be read end the request without a reply: the stream is never turned
    // to encode, and status 0 marks the failure.
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        status = 0;
        return;
    }
    dprintfx(D_SCHEDULER, "Received Control command \n");

    const PeerIdentity who = PeerIdentity::of(*stream_);
    // The machine entry may be null; the host the connection proved then stands in for the log
    // lines.
    const string peer = machine() != nullptr ? machine()->name() : who.host();
    const int code = parms->controlCode();
    int reply = 0;
    Vector<string> admins;
    // Without a cluster record the list stays empty, so nobody is admitted by being named in it.
    if (KzConfig::this_cluster != nullptr) {
        KzConfig::this_cluster->get_list(KW_KELDA_ADMIN, admins);
    }
    if (!who.isAdministrator(admins)) {
        reply = -1;
        dprintfx(D_ALWAYS, "Only the Keldane administrator is permitted to issue control commands.\n");
        dprintfx(D_ALWAYS, "Control command %d refused: %s is not a Keldane administrator.\n", code,
                 who.describe().data());
    }
    // The reply precedes the action because a shutdown or restart could otherwise take the master
    // away before the sender has its answer. A failed reply only sets status to 0; an accepted
    // command still runs.
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        status = 0;
    }
    if (reply != 0) {
        return;
    }
    auto* control = static_cast<MasterControl*>(data());
    // The sender has already received 0 here, so an unknown code shows only in the log.
    if (subcode_name(code) == nullptr) {
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
                 who.userName().data(), who.uid(), peer.data());
        return;
    }
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", subcode_name(code),
             who.userName().data(), who.uid(), peer.data());
    // Tested after the log line, so a request without its component is still recorded although
    // nothing is done.
    if (control == nullptr) {
        return;
    }
    ControlSenders& senders = control->senders();
    // The numbers passed on select the daemons: 4 the execution daemon, 1 the job manager, 5 both.
    // A plain drain passes 5 and so queues two commands when both daemons are present, while
    // DRAINSTARTD passes 4 and queues at most one.
    switch (code) {
        case CtlParms::CTL_STOP:
            control->shutdownCmd();
            break;
        case CtlParms::CTL_RECYCLE:
            control->restart_master();
            break;
        case CtlParms::CTL_RECONFIG:
            control->reconfigCmd();
            break;
        case CtlParms::CTL_DRAIN:
            senders.sendDrainCommand(5);
            break;
        case CtlParms::CTL_DRAIN_STARTD:
            senders.sendDrainCommand(4);
            break;
        case CtlParms::CTL_DRAIN_SCHEDD:
            senders.sendDrainCommand(1);
            break;
        case CtlParms::CTL_DRAIN_CLASS:
            // The class list travels in the received parameters, so these go along; the sender
            // drops the request when the first word is empty.
            senders.sendDrainClassCommand(4, parms.get());
            break;
        case CtlParms::CTL_FLUSH:
            senders.sendFlushCommand();
            break;
        case CtlParms::CTL_SUSPEND:
            senders.sendSuspendCommand();
            break;
        case CtlParms::CTL_RESUME:
            senders.sendResumeCommand(5);
            break;
        case CtlParms::CTL_RESUME_STARTD:
            senders.sendResumeCommand(4);
            break;
        case CtlParms::CTL_RESUME_SCHEDD:
            senders.sendResumeCommand(1);
            break;
        case CtlParms::CTL_RESUME_CLASS:
            senders.sendResumeClassCommand(4, parms.get());
            break;
        case CtlParms::CTL_CAPTURE:
            senders.sendAcctEventCommand(parms.get());
            break;
        case CtlParms::CTL_DUMPLOGS:
            senders.sendDumplogsCommand();
            break;
        // Not reached by an unknown code, which has returned above, as long as both switches list
        // the same codes.
        default:
            break;
    }
}

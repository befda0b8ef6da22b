/*
 * Carries the master's control commands to the daemons and handles one request that comes in. A
 * Master sender checks which daemons are present, makes a separate command object for each and
 * hands it to a queue; the command's do_command later writes the record on the stream and leaves
 * the outcome in status. Commands for the job manager and the execution daemon go through
 * queueLocalDaemon, the others through the queue function of their target. The on/off switches
 * share sendSwitch, and the logging and save-logs switches also change the master's own state.
 * DisableSavelogCommandIn works the other way: it turns saving off in the master and mails the
 * administrators.
 */
#include "master/ControlSenders.h"

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/KzStream.h"
#include "master/AdminMail.h"
#include "master/Master.h"
#include "master/SenderRules.h"

// The command has no body: the end of record is all that is written here, and status drops to 0
// when that fails.
void BareControlCommand::do_command() {
    stream_->encode();
    if (!stream_->endofrecord(1)) {
        status = 0;
    }
}

void ParmsControlCommand::do_command() {
    stream_->encode();
    Element* e = parms_.get();
    status = stream_->route(e) ? 1 : 0;
    // The record is ended only after the parameters were routed; a failure of either step leaves
    // status at 0.
    if (status && !stream_->endofrecord(1)) {
        status = 0;
    }
}

// The switches' names: the master's own table does not serve them.
static const char* switch_name(int code) {
    switch (code) {
        case 111:
            return "ControlLogs";
        case 112:
            return "ControlSavelogs";
        case 113:
            return "ControlAccounting";
        case 145:
            return "ControlReservationAccounting";
        default:
            return transaction_name(code);
    }
}

void BinaryControlCommand::do_command() {
    const char* name = switch_name(code_);
    dprintfx(D_SCHEDULER, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
    stream_->encode();
    // Exactly 1 means on. Any other value, 2 for instance, is sent as 0 and traced as "off", so
    // callers should pass 0 or 1.
    Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
    if (!stream_->route(e)) {
        dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    }
    // The element is still this function's own after route, whether or not the sending worked.
    delete e;
    status = stream_->endofrecord(1) ? 1 : 0;
    if (!status) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
    }
    // The acknowledgement is the daemon's record: move to it, then read the int.
    stream_->decode();
    int acknowledgement = 0;
    status = stream_->skiprecord() && stream_->route(acknowledgement) ? 1 : 0;
}

int DisableSavelogCommandIn::commandFilter() {
    // 0 lets the command run and 1 refuses it; a missing stream counts as a refusal, since there
    // is no identity to check.
    return stream_ != nullptr && sender_is_administrator_command(PeerIdentity::of(*stream_)) ? 0 : 1;
}

void DisableSavelogCommandIn::do_command() {
    static const char* fn = "virtual void DisableSavelogCommandIn::do_command()";
    dprintfx(D_TRANSACTION, "@@@ DisableSavelog\n");
    Master* master = Master::theMaster;
    // Only the change from 1 to 0 goes further, so repeated reports of the same trouble cause one
    // mail and not a series.
    if (master == nullptr || master->savelog_enabled != 1) {
        return;
    }
    master->savelog_enabled = 0;
    string subject = admin_mail::catalog_format(20, 32, "Keldane Problem\n");
    string body = admin_mail::catalog_format(
        20, 63,
        "%1$s: 8393-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
        "disabled.\n",
        master->myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", fn);
    // The 0 asks for no excerpt of the log.
    master->mail_to_admin(subject.data(), body.data(), 0);
}

// ---- The master's senders.

void Master::queueLocalDaemon(OutboundTransAction* t, bool schedd) {
    static const char* fn = "void Master::queueLocalDaemon(OutboundTransAction*, bool)";
    // The entry of this host is made when nothing has made it yet (no connection from here so far).
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(hostName().data(), 1), fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    // Read before queueing, because the queue takes t over and the message below must not touch it
    // afterwards.
    const int code = t->code();
    int queued = 0;
    if (km != nullptr) {
        // The queue takes the transaction over, also when it refuses it.
        queued = schedd ? km->queues().queueSchedd(t) : km->queues().queueStartd(t);
    } else {
        // No queue took the transaction, so a Ref takes it and lets it go at the end of the block.
        Ref<OutboundTransAction> dropped(t, fn);
    }
    if (!queued) {
        dprintfx(D_ALWAYS, "%s: %s (%d) cannot be queued to the %s.\n", myName(), transaction_name(code),
                 code, schedd ? "job manager" : "execution daemon");
    }
}

bool Master::daemonPresent(int index) {
    return daemons_.daemon(index) != nullptr;
}

template <class Command>
static void send_to_daemons(Master& master, int target) {
    // Target 4 is the execution daemon, 1 the job manager and 5 both; another number sends
    // nothing. For 5 each daemon gets its own new Command, as each queue takes over the object it
    // is given.
    if (master.no_daemons != 0) {
        return;
    }
    if ((target == 4 || target == 5) && master.daemonPresent(DaemonProcess::STARTD)) {
        master.queueLocalDaemon(new Command, false);
    }
    if ((target == 1 || target == 5) && master.daemonPresent(DaemonProcess::SCHEDD)) {
        master.queueLocalDaemon(new Command, true);
    }
}

void Master::sendDrainCommand(int target) {
    send_to_daemons<DrainCommand>(*this, target);
}

void Master::sendResumeCommand(int target) {
    send_to_daemons<ResumeCommand>(*this, target);
}

template <class Command>
static void send_class(Master& master, int target, CtlParms* parms, const char* empty, const char* unknown) {
    // Taken before the checks, so that parms is also released on the early returns. A null
    // pointer, an empty list and an empty first word all count as no class list.
    Ref<CtlParms> held(parms, "send_class");
    if (held == nullptr || held->words().size() == 0 || held->words()[0].empty()) {
        dprintfx(D_ALWAYS, "%s", empty);
        return;
    }
    // Only the execution daemon handles classes here: even 5, which means both daemons in
    // send_to_daemons, is answered with the "unknown" message.
    if (target != 4) {
        dprintfx(D_SCHEDULER, "%s", unknown);
        return;
    }
    if (master.daemonPresent(DaemonProcess::STARTD)) {
        master.queueLocalDaemon(new Command(held.get()), false);
    }
}

void Master::sendDrainClassCommand(int target, CtlParms* parms) {
    send_class<DrainClassCommand>(
        *this, target, parms,
        "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n",
        "Unknown destination for the DRAINCLASS command \n");
}

void Master::sendResumeClassCommand(int target, CtlParms* parms) {
    send_class<ResumeClassCommand>(
        *this, target, parms,
        "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n",
        "Unknown destination for the RESUMECLASS command \n");
}

void Master::sendAcctEventCommand(CtlParms* parms) {
    // Holds the parameters for the length of the call, so they are released as well when no
    // execution daemon is present.
    Ref<CtlParms> held(parms, "void Master::sendAcctEventCommand(CtlParms*)");
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new AcctEventCommand(held.get()), false);
    }
}

void Master::sendSuspendCommand() {
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new SuspendCommand, false);
    }
}

void Master::sendFlushCommand() {
    // Queued without a daemonPresent test, unlike the negotiator commands in sendDumplogsCommand
    // and sendSwitch.
    queueNegotiator(new FlushCommand);
}

void Master::sendDumplogsCommand() {
    static const char* fn = "void Master::sendDumplogsCommand()";
    if (no_daemons != 0) {
        return;
    }
    // The master dumps its own buffer first. A failure is logged but does not keep the daemons
    // from being asked for theirs.
    if (Printer* p = Printer::getDefPrinter()) {
        int rc = p->dumpLogsToFile();
        if (rc == -3) {
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", fn);
        } else if (rc == -4) {
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", fn);
        } else if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", fn);
        }
    }
    if (daemonPresent(DaemonProcess::CM)) {
        queueNegotiator(new DumplogsCommand);
    }
    if (daemonPresent(DaemonProcess::SCHEDD)) {
        queueLocalDaemon(new DumplogsCommand, true);
    }
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new DumplogsCommand, false);
    }
    if (daemonPresent(DaemonProcess::REGMGR)) {
        queueRegionalManager(new DumplogsCommand);
    }
    if (daemonPresent(DaemonProcess::RESMGR)) {
        queueResourceManager(new DumplogsCommand);
    }
}

// The four switches go to the daemons of the node that run here; the master's own log follows the logging
// switch at once, and the save-logs switch is what the file-system monitor reads at its next build.
void Master::sendSwitch(int code, int on, bool everyone) {
    // The job manager gets every switch. The two accounting switches stop after it because they
    // pass everyone as false: enableAccounting(1) queues just code 113 with value 1.
    if (daemonPresent(DaemonProcess::SCHEDD)) {
        queueLocalDaemon(new BinaryControlCommand(code, on), true);
    }
    if (!everyone) {
        return;
    }
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new BinaryControlCommand(code, on), false);
    }
    if (daemonPresent(DaemonProcess::CM)) {
        queueNegotiator(new BinaryControlCommand(code, on));
    }
    if (daemonPresent(DaemonProcess::REGMGR)) {
        queueRegionalManager(new BinaryControlCommand(code, on));
    }
}

int Master::enableLogs(int on) {
    // The daemons are told even when the master's own log is already in the wanted state or there
    // is no printer.
    sendSwitch(111, on, true);
    Printer* p = Printer::getDefPrinter();
    if (p == nullptr) {
        return 1;
    }
    // The result is the state before the call, or 1 without a printer. When logging is on, a first
    // enableLogs(0) returns 1 and a second one returns 0.
    const int was = p->printing();
    if (was && on == 0) {
        // Written before printing goes off, as it could not reach the log afterwards; when logs
        // resume the order is reversed for the same reason.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
        return 1;
    }
    if (!was && on != 0) {
        p->enablePrint(on);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
        return 0;
    }
    return was;
}

void Master::enableSavelogs(int on) {
    sendSwitch(112, on, true);
    // Without a loaded cluster configuration the daemons still get the switch, but savelogs_switch
    // keeps its value.
    if (KzConfig::this_cluster != nullptr) {
        dprintfx(D_ALWAYS, on == 0 ? "Request received to disable save logs\n"
                                   : "Request received to resume save logs\n");
        savelogs_switch = on != 0 ? 1 : 0;
    }
}

void Master::enableAccounting(int on) {
    sendSwitch(113, on, false);
}

void Master::enableReservationAccounting(int on) {
    sendSwitch(145, on, false);
}

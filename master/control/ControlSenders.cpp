/*
 * Turns control requests into outbound commands for the daemons of this node and writes those
 * commands to the stream. The senders look up the daemon table where a command depends on a local
 * daemon, make a separate command object for each receiver, and queue it: through queueLocalDaemon
 * for the execution daemon and the job manager, through the frame for the negotiator, the region
 * manager and the resource manager. A command's do_command writes its record when it is run, and
 * its status tells whether the exchange worked. Some requests also act on the master's own log or
 * its save-logs state.
 */
#include "master/control/ControlSenders.h"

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
#include "kzrapi/net/FrameworkCommands.h"
#include "kzrapi/net/KzNetProcess.h"
#include "master/daemons/DaemonTable.h"

// These commands have no body: the empty record alone is the message, and status changes only when
// it cannot be ended.
void BareControlCommand::do_command() {
    stream_->encode();
    if (!stream_->endofrecord(1)) {
        status = 0;
    }
}

void ParmsControlCommand::do_command() {
    stream_->encode();
    Element* e = parms_.get();
    // The record is ended only after the parameters went out whole, so a failed route leaves it
    // open with status 0.
    status = stream_->route(e) ? 1 : 0;
    if (status && !stream_->endofrecord(1)) {
        status = 0;
    }
}

// The switches' names: the master's own table does not serve them.
static const char* switch_name(int code) {
    // Codes other than the four switches fall through to the common table.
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

// Sends the switch value and waits for the daemon's answer. Only 1 means on: a value_ of 2 is
// logged as off and sent as 0.
void BinaryControlCommand::do_command() {
    const char* name = switch_name(code_);
    dprintfx(D_SCHEDULER, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
    stream_->encode();
    Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
    // A failed route is only logged; the code goes on to end the record and read the answer.
    if (!stream_->route(e)) {
        dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    }
    // The Element was allocated here for this one route, so it is deleted here.
    delete e;
    status = stream_->endofrecord(1) ? 1 : 0;
    if (!status) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
    }
    // The acknowledgement is the daemon's record: move to it, then read the int.
    stream_->decode();
    int acknowledgement = 0;
    // Replaces the status of the write: the command counts as done once an answer could be read.
    // The number in the answer is not looked at.
    status = stream_->skiprecord() && stream_->route(acknowledgement) ? 1 : 0;
}

// Gives no reply; without its component the request has no effect beyond the trace line.
void DisableSavelogCommandIn::do_command() {
    dprintfx(D_TRANSACTION, "@@@ DisableSavelog\n");
    if (auto* senders = static_cast<ControlSenders*>(data())) {
        senders->disableSavelog();
    }
}

void ControlSenders::disableSavelog() {
    static const char* fn = "virtual void DisableSavelogCommandIn::do_command()";
    int enabled = 1;
    // The exchange lets one caller through. The first finds 1, stores 0 and sends the mail; a
    // second, even at the same moment, finds 0 and returns, so repeated write errors do not flood
    // the administrator with mail.
    if (!savelog_enabled_.compare_exchange_strong(enabled, 0)) {
        return;
    }
    string subject = admin_mail::catalog_format(20, 32, "Keldane Problem\n");
    string body = admin_mail::catalog_format(
        20, 63,
        "%1$s: 8393-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
        "disabled.\n",
        frame_.myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", fn);
    // Without log lines the mail reads no log.
    admin_mail::mail_to_admin(subject.data(), body.data(), 0, string());
}

// ---- The senders.

void ControlSenders::queueLocalDaemon(OutboundTransAction* t, bool schedd) {
    static const char* fn = "void Master::queueLocalDaemon(OutboundTransAction*, bool)";
    // The entry of this host is made when nothing has made it yet (no connection from here so far).
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host_.hostName().data(), 1), fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    // Read before queueing: the queue takes the transaction over, so t must not be touched
    // afterwards, not even for the log line below.
    const int code = t->code();
    int queued = 0;
    if (km != nullptr) {
        // The queue takes the transaction over, also when it refuses it.
        queued = schedd ? km->queues().queueSchedd(t) : km->queues().queueStartd(t);
    } else {
        // No queue takes the transaction here, so this Ref does: its end at the close of the block
        // releases it.
        Ref<OutboundTransAction> dropped(t, fn);
    }
    if (!queued) {
        dprintfx(D_ALWAYS, "%s: %s (%d) cannot be queued to the %s.\n", frame_.myName(),
                 transaction_name(code), code, schedd ? "job manager" : "execution daemon");
    }
}

// Presence means a filled slot in the daemon table.
bool ControlSenders::daemonPresent(int index) {
    return daemons_.daemon(index) != nullptr;
}

// Queues one Command per chosen daemon, each a new object because a queue takes over what it is
// given. Target 4 reaches the execution daemon, 1 the job manager and 5 both; another value, such
// as 2, queues nothing. A daemon that is not in the table is skipped silently.
template <class Command>
static void send_to_daemons(ControlSenders& senders, bool no_daemons, int target) {
    if (no_daemons) {
        return;
    }
    if ((target == 4 || target == 5) && senders.daemonPresent(DaemonProcess::STARTD)) {
        senders.queueLocalDaemon(new Command, false);
    }
    if ((target == 1 || target == 5) && senders.daemonPresent(DaemonProcess::SCHEDD)) {
        senders.queueLocalDaemon(new Command, true);
    }
}

void ControlSenders::sendDrainCommand(int target) {
    send_to_daemons<DrainCommand>(*this, host_.noDaemons(), target);
}

void ControlSenders::sendResumeCommand(int target) {
    send_to_daemons<ResumeCommand>(*this, host_.noDaemons(), target);
}

// Shared body of the class drain and class resume. Null parameters, no words or an empty first
// word end it with the text in empty; only the first word is tested. That test comes before the
// one of the target, so an empty list for a wrong target logs the empty text.
template <class Command>
static void send_class(ControlSenders& senders, int target, CtlParms* parms, const char* empty,
                       const char* unknown) {
    // Holds the parameters while the command is built from them.
    Ref<CtlParms> held(parms, "send_class");
    if (held == nullptr || held->words().size() == 0 || held->words()[0].empty()) {
        dprintfx(D_ALWAYS, "%s", empty);
        return;
    }
    if (target != 4) {
        dprintfx(D_SCHEDULER, "%s", unknown);
        return;
    }
    // Class commands go to the execution daemon alone, hence 4 as the one target accepted.
    if (senders.daemonPresent(DaemonProcess::STARTD)) {
        senders.queueLocalDaemon(new Command(held.get()), false);
    }
}

void ControlSenders::sendDrainClassCommand(int target, CtlParms* parms) {
    send_class<DrainClassCommand>(
        *this, target, parms,
        "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n",
        "Unknown destination for the DRAINCLASS command \n");
}

void ControlSenders::sendResumeClassCommand(int target, CtlParms* parms) {
    send_class<ResumeClassCommand>(
        *this, target, parms,
        "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n",
        "Unknown destination for the RESUMECLASS command \n");
}

void ControlSenders::sendAcctEventCommand(CtlParms* parms) {
    Ref<CtlParms> held(parms, "void Master::sendAcctEventCommand(CtlParms*)");
    // Without an execution daemon the capture request is dropped without a log line; held releases
    // its reference on return.
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new AcctEventCommand(held.get()), false);
    }
}

void ControlSenders::sendSuspendCommand() {
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new SuspendCommand, false);
    }
}

void ControlSenders::sendFlushCommand() {
    // No look at the daemon table: the flush is queued for the negotiator even when none runs on
    // this node.
    frame_.queueNegotiator(new FlushCommand);
}

void ControlSenders::sendDumplogsCommand() {
    static const char* fn = "void Master::sendDumplogsCommand()";
    // Ends the request before the master's own buffer is dumped as well.
    if (host_.noDaemons()) {
        return;
    }
    if (Printer* p = Printer::getDefPrinter()) {
        // The master dumps its own buffer first. Whatever the result, the daemons below are still
        // told; -3 and -4 only get a more exact log line.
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
        frame_.queueNegotiator(new DumplogsCommand);
    }
    if (daemonPresent(DaemonProcess::SCHEDD)) {
        queueLocalDaemon(new DumplogsCommand, true);
    }
    if (daemonPresent(DaemonProcess::STARTD)) {
        queueLocalDaemon(new DumplogsCommand, false);
    }
    if (daemonPresent(DaemonProcess::REGMGR)) {
        frame_.queueRegionalManager(new DumplogsCommand);
    }
    if (daemonPresent(DaemonProcess::RESMGR)) {
        frame_.queueResourceManager(new DumplogsCommand);
    }
}

// The four switches go to the daemons of the node that run here; the master's own log follows the logging
// switch at once, and the save-logs switch is what the file-system monitor reads at its next build.
void ControlSenders::sendSwitch(int code, int on, bool everyone) {
    // The job manager gets each switch; everyone extends it to the execution daemon, the
    // negotiator and the region manager. The accounting switches pass false and so stop after this
    // first step.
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
        frame_.queueNegotiator(new BinaryControlCommand(code, on));
    }
    if (daemonPresent(DaemonProcess::REGMGR)) {
        frame_.queueRegionalManager(new BinaryControlCommand(code, on));
    }
}

// Passes the switch on, then applies it to the master's own log and returns whether that log was
// printing before; without a printer it returns 1. Turning off a log that prints returns 1,
// turning on a silent one returns 0, and a request that changes nothing returns the state as it
// was. The daemons are told in each of these cases.
int ControlSenders::enableLogs(int on) {
    sendSwitch(111, on, true);
    Printer* p = Printer::getDefPrinter();
    if (p == nullptr) {
        return 1;
    }
    const int was = p->printing();
    if (was && on == 0) {
        // Written before printing stops, as the line would not reach the log afterwards; for the
        // same reason the resuming line below follows enablePrint.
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

void ControlSenders::enableSavelogs(int on) {
    sendSwitch(112, on, true);
    // The daemons have been told by now; without a cluster record the master's own switch stays as
    // it was.
    if (KzConfig::this_cluster != nullptr) {
        dprintfx(D_ALWAYS, on == 0 ? "Request received to disable save logs\n"
                                   : "Request received to resume save logs\n");
        savelogsSwitch(on);
    }
}

void ControlSenders::enableAccounting(int on) {
    // With false as the last argument, accounting concerns the job manager only.
    sendSwitch(113, on, false);
}

void ControlSenders::enableReservationAccounting(int on) {
    sendSwitch(145, on, false);
}

// Tells the daemons present on this node to reset the protocol version they use with the named
// machine. The table pairs each daemon slot with the way to reach it, so another daemon needs a
// row and, for a new kind of queue, a case in the switch.
void ControlSenders::reset_protocol(const string& machine, int number) {
    static const char* fn = "void Master::reset_protocol(string&, int)";
    struct Target {
        int slot;
        int how;  // 0 negotiator, 1 execution daemon, 2 job manager, 3 resource manager, 4 region manager
    };
    const Target order[] = {{DaemonProcess::CM, 0},
                            {DaemonProcess::STARTD, 1},
                            {DaemonProcess::SCHEDD, 2},
                            {DaemonProcess::RESMGR, 3},
                            {DaemonProcess::REGMGR, 4}};
    for (const Target& t : order) {
        if (!daemonPresent(t.slot)) {
            continue;
        }
        // Made only after the presence test, so no command is left without a queue, and made anew
        // in each round because each queue needs its own object.
        auto* reset = new OutProtocolResetCommand(0, 3, number, machine);
        switch (t.how) {
            case 0:
                frame_.queueNegotiator(reset);
                break;
            case 1:
                queueLocalDaemon(reset, false);
                break;
            case 2:
                queueLocalDaemon(reset, true);
                break;
            case 3:
                frame_.queueResourceManager(reset);
                break;
            // Stands for 4, the region manager; a new value of how needs its own case, or it would
            // end up in this queue.
            default:
                frame_.queueRegionalManager(reset);
                break;
        }
    }
    // Logged once after the loop, also when no daemon was present to receive the reset.
    dprintfx(D_SCHEDULER, "%s: protocol version %d of %s passed on.\n", fn, number, machine.data());
}

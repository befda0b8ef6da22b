/*
 * Serves four administrative transactions: changing the protocol version known for a machine,
 * switching log output, choosing what happens to a full log, and dumping the log buffer. Each
 * handler's filter accepts only a peer proved to be local root; its do_command then acts on the
 * process's Machine or Printer state. Only the two switch commands answer, and a failure on the
 * stream sets status to 0. register_framework_commands ties the handlers to their codes, and
 * OutProtocolResetCommand is the sending side of the first.
 */
#include "kzrapi/net/FrameworkCommands.h"

#include "kzrapi/base/LogFile.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/security/PeerIdentity.h"

namespace {

struct LocalRootCommand : InboundTransAction {
    LocalRootCommand(int code, NetRecordStream* s, Machine* m) : InboundTransAction(code, s, m) {}
    // 0 lets the command run and 1 refuses it. The null test must come first, since the stream is
    // dereferenced to find the peer.
    int commandFilter() override {
        return stream_ != nullptr && PeerIdentity::of(*stream_).isLocalRoot() ? 0 : 1;
    }

    // One integer Element: its value, -1 when the body is no integer.
    int readSwitch() {
        Element* e = nullptr;
        int value = -1;
        // A failed to_int may leave value changed, so it is set back to -1. Since e starts null,
        // the delete below holds even when nothing was decoded.
        if (!Element::route_decode(*stream_, e) || e == nullptr || e->type() != KZ_INTEGER ||
            !e->to_int(value)) {
            value = -1;
        }
        delete e;
        return value;
    }
    void acknowledge() {
        // Turns the stream round to writing, so the request must have been read by now.
        stream_->encode();
        int one = 1;
        if (!stream_->route(one) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct ProtocolReset : InProtocolResetCommand {
    ProtocolReset(NetRecordStream* s, Machine* m) : InProtocolResetCommand(s, m) {}
    int commandFilter() override {
        return stream_ != nullptr && PeerIdentity::of(*stream_).isLocalRoot() ? 0 : 1;
    }
};

struct ControlLogs : LocalRootCommand {
    ControlLogs(NetRecordStream* s, Machine* m) : LocalRootCommand(111, s, m) {}
    void do_command() override {
        int on = readSwitch();
        // A negative integer in the body is treated like a missing one: -3 is refused, while 5
        // counts as on.
        if (on < 0) {
            dprintfx(D_ALWAYS, "ControlLogs: The request carries no switch.\n");
            status = 0;
            return;
        }
        Printer* p = Printer::defPrinter();
        // Both messages are written while printing is enabled: after switching on, but before
        // switching off.
        if (on != 0) {
            if (p != nullptr) {
                p->enablePrint(1);
            }
            dprintfx(D_ALWAYS, "ControlLogs: Logging is on.\n");
        } else {
            dprintfx(D_ALWAYS, "ControlLogs: Logging is off.\n");
            if (p != nullptr) {
                p->enablePrint(0);
            }
        }
        acknowledge();
    }
};

struct ControlSavelogs : LocalRootCommand {
    ControlSavelogs(NetRecordStream* s, Machine* m) : LocalRootCommand(112, s, m) {}
    void do_command() override {
        int on = readSwitch();
        if (on < 0) {
            dprintfx(D_ALWAYS, "ControlSavelogs: The request carries no switch.\n");
            status = 0;
            return;
        }
        PrinterToLogFile::keep_old_generation = on != 0;
        dprintfx(D_ALWAYS, "ControlSavelogs: A full log is %s.\n",
                 on != 0 ? "kept as its older generation" : "emptied");
        acknowledge();
    }
};

struct Dumplogs : LocalRootCommand {
    Dumplogs(NetRecordStream* s, Machine* m) : LocalRootCommand(170, s, m) {}
    void do_command() override {
        Printer* p = Printer::defPrinter();
        // A missing default printer is given -1, so it takes the same path as a dump that failed.
        int rc = p != nullptr ? p->dumpLogsToFile() : -1;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Dumplogs: There is no log buffer to write (%d).\n", rc);
        }
    }
};

}  // namespace

void InProtocolResetCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ ProtocolReset\n");
    if (readReset()) {
        apply();
    }
}

bool InProtocolResetCommand::readReset() {
    if (!stream_->route(version) || !stream_->route(machine_name)) {
        dprintfx(D_ALWAYS, "ProtocolReset: Cannot receive the protocol version and machine name.\n");
        status = 0;
        return false;
    }
    return true;
}

void InProtocolResetCommand::apply() {
    // The Ref takes over the reference from get_machine and drops it on return. An unknown machine
    // is only logged; status stays as it was.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(machine_name.data()), "ProtocolReset");
    if (!m) {
        dprintfx(D_ALWAYS, "ProtocolReset: Machine %s is not known here.\n", machine_name.data());
        return;
    }
    m->setVersion(version);
    dprintfx(D_ALWAYS, "ProtocolReset: The protocol version of %s is now %d.\n", machine_name.data(),
             version);
}

void OutProtocolResetCommand::do_command() {
    stream_->encode();
    // route works on a variable it can also read into, so a copy is passed and version_ stays
    // unchanged.
    int version = version_;
    status = stream_->route(version) && stream_->route(machine_name_) && stream_->endofrecord(1) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "OutProtocolResetCommand: %s version %d (flags %d) %s.\n", machine_name_.data(),
             version_, flags_, status ? "sent" : "not sent");
}

void register_framework_commands(CommandTable& table) {
    // Each number must equal the code that the handler's constructor passes to its base class.
    table.set(36, "ProtocolReset", CommandDriver<ProtocolReset>::run);
    table.set(111, "ControlLogs", CommandDriver<ControlLogs>::run);
    table.set(112, "ControlSavelogs", CommandDriver<ControlSavelogs>::run);
    table.set(170, "Dumplogs", CommandDriver<Dumplogs>::run);
}

/*
 * Turns a control code into a call on the starter table or on the local machine. Codes 45 to 48
 * read nothing from the stream and return from within the switch. The others go on to decode a
 * class list, which must arrive as CtlParms and name at least one class before the machine is
 * asked to act.
 */
#include "startd/DaemonControlTransactions.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/net/CommandTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StarterTable.h"

void DaemonControlCommand::do_command() {
    StarterTable& table = *component<StarterTable>();
    dprintfx(D_TRANSACTION, "@@@ %s\n", transaction_name(code_));
    switch (code_) {
        case 45:
            table.drain(StarterTable::DRAIN_PLAIN);
            return;
        case 46:
            table.resume();
            return;
        case 47:
            table.flush();
            return;
        case 48:
            table.suspend();
            return;
        default:
            break;
    }
    // Every code that gets past the switch and is not 85 is handled as a resume.
    const bool drain = code_ == 85;
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || dynamic_cast<CtlParms*>(e) == nullptr) {
        dprintfx(D_ALWAYS, drain ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                                 : "Startd: Cannot receive resume class parameters, command not executed.\n");
        // Reached both when decoding fails and when another type of element arrives; only this
        // path sets status to 0, an empty list leaves it as it was.
        kz_discard_received(e);
        status = 0;
        return;
    }
    auto* parms = static_cast<CtlParms*>(e);
    // The names are copied out because parms points into the element discarded below.
    Vector<string> classes;
    for (int i = 0; i < parms->words().size(); ++i) {
        classes.insert(parms->words()[i]);
    }
    kz_discard_received(e);
    if (classes.size() == 0) {
        dprintfx(D_ALWAYS, drain ? "Startd: No drain class list specified, command not executed.\n"
                                 : "Startd: No resume class list specified, command not executed.\n");
        return;
    }
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) {
        return;
    }
    if (drain) {
        m->drain_class(classes);
    } else {
        m->resume_class(classes);
    }
}

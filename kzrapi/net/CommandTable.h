// The command table: what a daemon does with each transaction code that reaches it.
//
// The table is indexed by the transaction code of the route word (its low 24 bits). Each entry holds the
// transaction's name (log lines, transaction_name) and its driver, CommandDriver<T>::run for the inbound
// class T, plus a data pointer handed to every run (the component the class serves) and the entry's sender
// rule (SenderRule.h: who may send it; any authenticated peer unless the entry names one). A daemon fills its
// table once, in its initialize() hook, before any listener runs; from then on the table is only read, so
// lookups take no lock.
//
// Codes the daemon's table does not hold go to the framework's default table (entries that every program
// serves; the framework modules add them with CommandTable::frameworkDefaults().set before main runs), and
// a code found in neither is unknown: it is logged with the peer and answered by closing the connection.
//
// CommandDriver<T>::run(stream, machine, data) drives one inbound transaction, in this order:
//   1. creates T on the stream and the peer machine: new T(NetRecordStream*, Machine*);
//   2. takes a reference, traced under D_REFCOUNT (0x200000000) as
//      "%s: Transaction[%p] reference count incremented to %d\n" with the driver's full signature;
//   3. stores data in the transaction (InboundTransAction::set_data);
//   4. counts it in the peer machine's transaction counter as kind 2;
//   5. asks the sender rule of the entry that dispatched it (a driver called directly, not through
//      dispatch, has none: any peer), then T::commandFilter(): a rule that does not admit the sender (answer
//      1, with a line naming the rule) or a non-zero filter refuses the transaction, logged as catalog set 28
//      number 1
//      "%1$s: Filter prevented transaction from executing.\n" (flags 0x89: 0x88 and D_ALWAYS) followed by a
//      line naming the transaction, the peer and its authenticated identity; the work does not run. Zero:
//      reExecute() until it answers non-zero, then Thread::loseControl();
//   6. when the status word is 0 (the work failed) counts kind 3;
//   7. the result is true when the status word is non-zero and the stream still holds its connection;
//   8. traces "%s: Transaction[%p] reference count decremented to %d\n", releases its reference and
//      answers the result.
// A refused transaction keeps its status word at the initial 1: it is not counted as kind 3 and run answers
// true while the connection stands.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/SenderRule.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"

class KzStream;
class Machine;
template <class CMD>
class CommandDriver;

// The driver of one table entry: true (non-zero) to go on reading transactions from the connection.
using CommandDriverFn = int (*)(KzStream& stream, Machine* machine, void* data);

struct CommandEntry {
    string name;
    CommandDriverFn driver = nullptr;
    void* data = nullptr;
    SenderRule rule;
    // Served over a TLS link from another cluster too (whose senders have no identity of this cluster).
    bool over_link = false;
};

class CommandTable {
public:
    // Highest code an entry may have (the route word keeps 24 bits of code).
    static constexpr int kMaxCode = 0xffffff;

    CommandTable() = default;
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    // Empties the table.
    void initialize();
    // Sets the entry of code (replacing one there). 0, or -1 (logged) for a code outside 1..kMaxCode or a
    // null driver; code 0 is the end of transmission and never has an entry.
    int set(int code, const char* name, CommandDriverFn driver, void* data = nullptr,
            SenderRule rule = SenderRule::anyPeer());
    // The daemons' form of an entry: class T, handed the component it serves (T::Component, checked at
    // compile time), and who may send it.
    template <class T>
    int serve(int code, const char* name, typename T::Component& component, SenderRule rule) {
        return set(code, name, CommandDriver<T>::run, &component, rule);
    }
    // Lets the entry of code (set before) be served over a TLS link from another cluster: 0, or -1 when
    // the table holds no entry of code. Every other transaction that reaches a link ends it.
    int allowOverLink(int code);
    // True when the entry of code (lookup) is served over a link.
    bool servesLink(int code) const;
    // The entry of code, or null.
    const CommandEntry* find(int code) const;
    // The entry of code in this table, else in the framework's default table, else null.
    const CommandEntry* lookup(int code) const;
    // The number of entries.
    int size() const { return count_; }

    // Runs the entry of code (lookup) on the stream. An unknown code logs
    //     "%s: Unknown transaction code %d (route word 0x%08x) from %s; closing the connection.\n"
    // and answers 0, so that the caller closes the connection.
    int dispatch(int code, KzStream& stream, Machine* machine, const char* peer) const;

    // The name registered for code here or in the default table; "Unknown Transaction" when none.
    const char* name(int code) const;

    // The framework's default table.
    static CommandTable& frameworkDefaults();

private:
    std::vector<CommandEntry> entries_;
    int count_ = 0;
};

// The name of a transaction code in the running process's command table (the default table when there is
// no process object): for log lines and messages.
const char* transaction_name(int code);

// The non-template parts of CommandDriver<T>::run.
namespace command_driver {
// True when the stream still holds its connection: a NetStream with a descriptor, and for the stream of an
// accepted connection one whose reads and writes have not failed.
bool connected(KzStream& stream);
void count(Machine* machine, int kind);
void trace_ref(const char* fn, const void* transaction, int count, bool incremented);
// The refusal: the catalog message, then the detail line.
void log_refusal(InboundTransAction* t, Machine* machine, int filter);
// 0 when the sender rule of the entry this thread's dispatch is running (none: any peer) admits the
// stream's sender; else 1, with a line naming the rule.
int refused_by_rule(NetRecordStream* stream);
// A stream that is not a NetRecordStream cannot carry an inbound transaction.
void log_wrong_stream(const char* fn);
}  // namespace command_driver

template <class CMD>
class CommandDriver {
public:
    static int run(KzStream& stream, Machine* machine, void* data) {
        static const char* const fn = __PRETTY_FUNCTION__;
        NetRecordStream* s = dynamic_cast<NetRecordStream*>(&stream);
        if (s == nullptr) {
            command_driver::log_wrong_stream(fn);
            return 0;
        }
        Ref<CMD> t(new CMD(s, machine), nullptr);
        command_driver::trace_ref(fn, t.get(), t->display_ref(), true);
        t->set_data(data);
        command_driver::count(machine, 2);
        int filter = command_driver::refused_by_rule(s);
        if (filter == 0) {
            filter = t->commandFilter();
        }
        if (filter != 0) {
            command_driver::log_refusal(t.get(), machine, filter);
        } else {
            while (t->reExecute() == 0) {
            }
            Thread::loseControl();
        }
        if (t->status == 0) {
            command_driver::count(machine, 3);
        }
        int result = (t->status != 0 && command_driver::connected(stream)) ? 1 : 0;
        // Traced before the holder releases the driver's reference on the way out.
        command_driver::trace_ref(fn, t.get(), t->display_ref() - 1, false);
        return result;
    }
};

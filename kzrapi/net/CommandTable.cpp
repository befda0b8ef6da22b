/*
 * Keeps the transaction entries of a process in a vector indexed by code and runs the driver of
 * the code that arrives. Look-ups try the process's own table first and the framework's default
 * table second. While a driver runs, a thread-local pointer names its entry, and refused_by_rule
 * finds the sender rule through it. The remaining functions are the steps of CommandDriver that do
 * not depend on the transaction class.
 */
#include "kzrapi/net/CommandTable.h"

#include "kzrapi/model/Machine.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/ServerConnection.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetStream.h"

namespace {
constexpr const char* kUnknownName = "Unknown Transaction";
// The entry whose driver this thread runs (dispatch sets it for the driver's run).
thread_local const CommandEntry* dispatching = nullptr;
}  // namespace

// Pointers from find or lookup, and texts from name, are invalid after this.
void CommandTable::initialize() {
    entries_.clear();
    count_ = 0;
}

// The vector grows to the highest code set: code 94 in an empty table makes slots 0 to 94, and
// those without a driver count as absent. Growing moves the entries, so pointers taken earlier
// from find or lookup do not survive a call.
int CommandTable::set(int code, const char* name, CommandDriverFn driver, void* data, SenderRule rule) {
    if (code <= 0 || code > kMaxCode || driver == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot register transaction %s with code %d%s.\n", dprintf_command(),
                 name == nullptr ? "(no name)" : name, code, driver == nullptr ? " and no driver" : "");
        return -1;
    }
    if (static_cast<int>(entries_.size()) <= code) {
        entries_.resize(static_cast<size_t>(code) + 1);
    }
    CommandEntry& e = entries_[static_cast<size_t>(code)];
    // Counted only when the slot was empty, so replacing an entry leaves size() unchanged.
    if (e.driver == nullptr) {
        ++count_;
    }
    e.name = name == nullptr ? "" : name;
    e.driver = driver;
    e.data = data;
    e.rule = rule;
    return 0;
}

// Uses find, not lookup: a code held only by the default table answers -1 here and must be allowed
// on that table itself.
int CommandTable::allowOverLink(int code) {
    if (find(code) == nullptr) {
        return -1;
    }
    entries_[static_cast<size_t>(code)].over_link = true;
    return 0;
}

bool CommandTable::servesLink(int code) const {
    const CommandEntry* e = lookup(code);
    return e != nullptr && e->over_link;
}

// A null driver marks an unused slot, which is why set refuses one.
const CommandEntry* CommandTable::find(int code) const {
    if (code <= 0 || code >= static_cast<int>(entries_.size())) {
        return nullptr;
    }
    const CommandEntry& e = entries_[static_cast<size_t>(code)];
    return e.driver == nullptr ? nullptr : &e;
}

const CommandEntry* CommandTable::lookup(int code) const {
    const CommandEntry* e = find(code);
    // The default table has nothing to fall back on, so it does not search itself a second time.
    if (e == nullptr && this != &frameworkDefaults()) {
        e = frameworkDefaults().find(code);
    }
    return e;
}

int CommandTable::dispatch(int code, KzStream& stream, Machine* machine, const char* peer) const {
    const CommandEntry* e = lookup(code);
    if (e == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: Unknown transaction code %d (route word 0x%08x) from %s; closing the connection.\n",
                 dprintf_command(), code, stream.command(), peer == nullptr ? "an unknown peer" : peer);
        return 0;
    }
    // The previous entry is put back afterwards, so a driver that dispatches another transaction
    // finds its own rule in force again.
    const CommandEntry* outer = dispatching;
    dispatching = e;
    int result = e->driver(stream, machine, e->data);
    dispatching = outer;
    return result;
}

// The text belongs to the entry and stays valid only while the table is unchanged.
const char* CommandTable::name(int code) const {
    const CommandEntry* e = lookup(code);
    return e == nullptr ? kUnknownName : e->name.data();
}

CommandTable& CommandTable::frameworkDefaults() {
    // Built on first use, so modules can register entries before main whatever order their static
    // objects are made in.
    static CommandTable defaults;
    return defaults;
}

const char* transaction_name(int code) {
    NetProcess* process = NetProcess::theNetProcess;
    if (process != nullptr) {
        return process->commandTable().name(code);
    }
    return CommandTable::frameworkDefaults().name(code);
}

namespace command_driver {

// The lost() test comes first because a connection whose reads or writes failed can still have its
// descriptor.
bool connected(KzStream& stream) {
    if (auto* accepted = dynamic_cast<AcceptedStream*>(&stream)) {
        if (accepted->lost()) {
            return false;
        }
    }
    NetStream* s = dynamic_cast<NetStream*>(&stream);
    return s != nullptr && s->get_fd() >= 0;
}

void count(Machine* machine, int kind) {
    if (machine != nullptr) {
        machine->countTransaction(kind);
    }
}

// Prints the count it is given. The driver traces before it releases, so it passes the count less
// one: a sole reference is logged as decremented to 0.
void trace_ref(const char* fn, const void* transaction, int count, bool incremented) {
    if (incremented) {
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, transaction,
                 count);
    } else {
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, transaction,
                 count);
    }
}

void log_refusal(InboundTransAction* t, Machine* machine, int filter) {
    NetRecordStream* s = t->stream();
    // The stream's code is preferred; the transaction's own serves when there is no stream.
    const int code = s != nullptr ? s->transaction_code() : t->code();
    // Catalog flags 0x88 with D_ALWAYS: the category bit 0x8 names no category here, and a refusal must
    // reach the log.
    dprintfx(0x88 | D_ALWAYS, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
             dprintf_command());
    string who = s == nullptr ? string("an unknown sender") : PeerIdentity::of(*s).describe();
    dprintfx(D_ALWAYS, "%s: Refused transaction %s (%d) from %s (%s): filter answer %d.\n", dprintf_command(),
             transaction_name(code), code, machine == nullptr ? "an unknown machine" : machine->name().data(),
             who.data(), filter);
}

// Outside dispatch there is no current entry, hence no rule to ask. The answer 1 becomes the
// filter value that log_refusal prints.
int refused_by_rule(NetRecordStream* stream) {
    const CommandEntry* e = dispatching;
    if (e == nullptr || e->rule.admits(PeerIdentity::of(*stream))) {
        return 0;
    }
    const int code = stream->transaction_code();
    const SenderRule* rule = &e->rule;
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) is taken only from %s.\n", dprintf_command(), e->name.data(),
             code, rule->describe().data());
    string line = rule->refusal(PeerIdentity::of(*stream));
    // The rule's own refusal text is optional; an empty one adds no line.
    if (!line.empty()) {
        dprintfx(D_ALWAYS, "%s\n", line.data());
    }
    return 1;
}

void log_wrong_stream(const char* fn) {
    dprintfx(D_ALWAYS, "%s: the stream of an inbound transaction must be a NetRecordStream.\n", fn);
}

}  // namespace command_driver

// Machine: one host of the cluster as the process knows it, shared by reference count and kept in the
// process's machine table (one object per host name).
//
// The table: find_machine(name, create) and get_machine(name) hand out the object with a reference the
// caller releases; the table itself holds one reference on every machine it knows. MachineSync guards the
// table; machineNamePath walks it in name order. _allocFcn makes the objects (a KzMachine by default), so
// that a daemon can install its own subclass.
#pragma once

#include <mutex>

#include "kzrapi/base/BTree.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/thread/Semaphore.h"

struct in_addr;

class Machine : public Context {
public:
    explicit Machine(const string& name = string());
    ~Machine() override;

    int sub_type() const override { return KZ_MACHINE; }
    const char* type_name() const override { return "Machine"; }

    const string& name() const { return name_; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // The peer's protocol version, both read and written under the "protocol lock": the current version
    // (-1 when none is recorded) and the last known one (0 when none is known yet). setVersion(v) makes v
    // the current version and, unless v is -1 (forget the current one), the last known one too.
    int getLastKnownVersion();
    int getVersion();
    void setVersion(int version);

    // Transactions received from this machine, by kind (the command drivers count every inbound
    // transaction as kind 2 and each one whose work failed as kind 3). Kinds outside 0..7 are not counted.
    static constexpr int kTransactionKinds = 8;
    void countTransaction(int kind);
    int transactionCount(int kind) const;

    // List hooks: the key is the machine's name.
    Element* key() const { return Element::allocate_string(name_); }
    int matches(Element* key) const;
    // The received-list index's text of a key: the name up to its first '.', in lower case, the same for
    // every two names nameCompare pairs. False for a key that is not a string (no machine matches it).
    static bool indexText(const Element* key, string& text);
    int enableRoute() const { return 1; }

    // The table. find_machine with create 1 makes the machine when the table has none of that name.
    static Machine* find_machine(const char* name, int create);
    static Machine* get_machine(const char* name);
    // Additional addresses of hosts (a parallel step's master virtual address stands for its master host):
    // add_aux_in_addr registers the address for the host's machine and answers that machine (made when the
    // table has none; without a reference), null for an empty host name; remove_aux_in_addr drops the
    // registration (1 done, 0 none was there). find_machine with the address's dotted text answers the
    // registered host's machine.
    static Machine* add_aux_in_addr(const string& host, const struct in_addr& address);
    static int remove_aux_in_addr(const struct in_addr& address);
    // The host registered for the dotted address text, empty when none is.
    static string aux_host(const char* dotted);
    // Removes every machine from the table (at shutdown, and between tests).
    static void clear_table();
    // The number of machines in the table.
    static int table_size();
    // 0 when the two names name the same host: equal ignoring case, or equal up to the first '.' when
    // one of them is a short name.
    static int nameCompare(const char* a, const char* b);

    static Machine* (*_allocFcn)(const string& name);
    // The table lives as long as the process: it is never destroyed at exit, so threads that still run
    // then find it intact and the machines it holds stay reachable.
    static Semaphore& MachineSync;
    static BTree& machineNameTree;
    static BT_Path& machineNamePath;

protected:
    void set_name(const string& name) { name_ = name; }

private:
    string name_;
    Semaphore protocol_lock_;
    int last_known_version_ = 0;
    int current_version_ = -1;
    mutable std::mutex transaction_count_lock_;
    int transaction_counts_[kTransactionKinds] = {};
};

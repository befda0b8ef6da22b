// HierarchicalData: the base of every payload that a tree message (HierarchicalCommunique) carries down the
// tree of daemons: start orders, job orders and master-port notices (TreePayloads.h).
//
// A payload is a Context: it travels in the Context's tagged form inside the communique (README.md, "Tree
// messages"; WIRE.md, "Tree messages"). Two operations are the daemons' to override:
//   - deliver(done, rc, communique): the payload has reached this node; the node acts on it. The framework
//     sets rc to HIC_DELIVERED before the call and waits until done is posted (Semaphore::v(), exactly
//     once, possibly later and from another thread); rc must stay untouched after that post. A result
//     without the HIC_DELIVERED bit is a failed delivery, reported to the originator with this node's name.
//     The default posts done at once and leaves rc as it is (the originator, the root of every tree, keeps
//     it).
//   - reportFailure(): in the originator, the delivery failed on some machines; the error list names them,
//     each with its error code. The default does nothing.
// A node sends the message to its children at the same time, each send encoding the payload on its own
// queue thread: a payload's encode must only read it (and take whatever locks guard what it reads).
//
// Error codes (bits; several may be set):
//   HIC_ERR_UNREACHABLE  0x4     the node could not be reached: no connection, the handshake was refused,
//                                or the message could not be written; the node did not get the message.
//   HIC_ERR_NO_ACK       0x20    the message was written but the node's acknowledgement never came: the
//                                node may or may not have it.
//   HIC_ERR_REFUSED      0x40    the node answered that it did not take the message (it could not decode
//                                it, refused the sender, or is shutting down).
//   HIC_ERR_DELIVERY     0x1000  the node took the message and its deliver answered a failed result; the
//                                result itself is in the other bits (e.g. 0x1008: result 8).
// In each of the first three cases the sender took over the node's own children, so the nodes below it
// were still reached or are named in a report of their own.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Context.h"

class HierarchicalCommunique;
class Semaphore;

class HierarchicalData : public Context {
public:
    // The delivery result bit of a delivered message (deliver's rc).
    static constexpr int HIC_DELIVERED = 0x1;
    static constexpr int HIC_ERR_UNREACHABLE = 0x4;
    static constexpr int HIC_ERR_NO_ACK = 0x20;
    static constexpr int HIC_ERR_REFUSED = 0x40;
    static constexpr int HIC_ERR_DELIVERY = 0x1000;

    HierarchicalData() = default;
    ~HierarchicalData() override;

    const char* type_name() const override { return "HierarchicalData"; }

    virtual void reportFailure() {}
    virtual void deliver(Semaphore* done, int& rc, HierarchicalCommunique& communique);

    // The error list: the machines the message did not reach (or on which its delivery failed), in the
    // order of their place in the tree.
    int errorCount() const { return static_cast<int>(errors_.size()); }
    // Entry i: 1 with name and code filled in, 0 for an index outside the list.
    int getErrorMachine(int i, string& name, int& code) const;
    void addErrorMachine(const string& name, int code);
    void clearErrorMachines() { errors_.clear(); }

    // The text of an error code, e.g. "the node could not be reached"; the texts of several bits are
    // joined with "; ". Answers text.
    static string& hicErrorString(int code, string& text);

    // The number of the tree message that carries the payload (its communique's id); 0 before it has one.
    long long originNumber() const { return origin_number_; }
    void originNumber(long long number) { origin_number_ = number; }

private:
    struct ErrorMachine {
        string name;
        int code;
    };
    std::vector<ErrorMachine> errors_;
    long long origin_number_ = 0;
};

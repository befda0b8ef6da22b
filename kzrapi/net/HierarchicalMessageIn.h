// The receiving side of the tree messages (HierarchicalCommunique.h), run through the command table
// (CommandDriver<HierarchicalMessageIn>::run, CommandDriver<HierarchicalFailureIn>::run).
//
// HierarchicalMessageIn, transaction 103: reads the communique (its payload made through the payload's
// allocator hook), answers int 1 when it takes the message (the sender's acknowledgement) or int 0, and
// hands the message to a thread of its own ("HierarchicalMessageIn", HierarchicalCommunique::receive),
// which delivers it here, waits for the delivery, forwards it to this node's children and reports the
// failures to the originator. The connection is free for the next transaction at once. A copy of a message
// this node has already taken (the same originator, id and place in the tree: it comes when a sender took
// over the children of a node that had taken the message without acknowledging it) is acknowledged and
// dropped; the last kRememberedMessages messages are remembered.
//
// HierarchicalFailureIn, transaction 102: reads the communique with its error list, answers int 1 (or 0
// when it cannot be read), then calls the payload's reportFailure() on the connection's thread.
//
// Both take messages from daemons only (uid 0 and a daemon kind, as the credential proved); a refusal is
// answered with int 0 before the frame's refusal is logged, so that the sender does not wait for an
// acknowledgement that never comes.
#pragma once

#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/TransAction.h"

class HierarchicalCommunique;

class HierarchicalMessageIn : public InboundTransAction {
public:
    static constexpr int kRememberedMessages = 4096;

    HierarchicalMessageIn(NetRecordStream* stream, Machine* peer);
    ~HierarchicalMessageIn() override;

    int commandFilter() override;
    void do_command() override;

    // Forgets the messages taken so far (for tests).
    static void forgetReceived();
};

class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(NetRecordStream* stream, Machine* peer);
    ~HierarchicalFailureIn() override;

    int commandFilter() override;
    void do_command() override;
};

// Sets the entries of both transactions in a daemon's command table (103 and 102, under the daemon's names
// for them).
void register_tree_commands(CommandTable& table, const char* message_name = "HierarchicalMessageCmd",
                            const char* failure_name = "HierarchicalFailureCmd");

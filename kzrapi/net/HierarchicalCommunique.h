// HierarchicalCommunique: a tree message. One payload (HierarchicalData: a start order, a job order, a
// master-port notice) travels from its originator (the job manager) down a tree spread over an ordered
// list of destination machines (the execution daemons of a step, the step's first machine first), as
// transaction 103 from node to node; failures come back to the originator as transaction 102
// (README.md, "Tree messages"; the wire form is in kzrapi/stream/WIRE.md, "Tree messages").
//
// Building one (in the originator):
//     auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 1);
//     hc->destination(names);          // or destination(name) once per machine, in order
//     hc->data(order);                 // takes a reference on the payload
//     hc->originator(myName);
//     Thread::start(Thread::default_attrs, HierarchicalCommunique::rootSend, hc, 1,
//                   "HierarchicalCommunique::rootSend");
// From the thread start on the communique and its payload are the framework's: rootSend releases them when
// it is done. A communique that is never sent is deleted by its creator.
//
// The tree. With fan-out F (fanout(), HierarchicalCommunique::default_fanout unless set) and the
// destination list d[0..n-1]: d[0] is the root; the children of the node at index i, reached with stride
// s, are the nodes i + k*s for k = 1..F (those below n), each reached with stride s*F; the root is reached
// with stride 1. The subtree of the node at i is then exactly the nodes i, i + s, i + 2s, ..., and each
// node receives its subtree as its own destination list, itself first: in that list its children are at
// 1..F (childCount()) and the same rule applies again. (This is the tree the job query draws for a step.)
//
// Sending. rootSend sends the message to d[0] with the whole list. A node that receives it
// (HierarchicalMessageIn) delivers it to itself first (the payload's deliver, waited for), then sends to
// each of its children its subtree, one transaction per child on the child's outbound queue (the
// children are reached at the same time). A child that cannot be reached, or that refuses the message, or
// whose acknowledgement never comes, is named in the error list with its error code
// (HierarchicalData.h), and its sender takes over that child's own children (and so on down), so that
// every node below a failed one is still reached, or named in the list. When its delivery and all its
// sends are done a node that found any failure (its own delivery included) sends one failure report
// (transaction 102) with its error list to the originator, whose payload's reportFailure then runs.
// rootSend calls reportFailure itself for the failures it found (the originator is its own process).
// forward sends a communique from this node to the children of d[0] without delivering it here.
#pragma once

#include <atomic>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/HierarchicalData.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/Vector.h"

class KzStream;
class OutboundTransAction;

// One send of a tree message: the destination list of the receiving node (itself first), its level in the
// tree and its index in the originator's destination list.
struct HierarchicalHop {
    Vector<string> names;
    int level = 0;
    long long position = 0;
};

// A failed machine of one message: its name, its error code and its index in the originator's list.
struct HierarchicalFailure {
    string name;
    int code = 0;
    long long position = 0;
};

class HierarchicalCommunique {
public:
    // The transaction codes: the message down the tree, and the failure report to the originator.
    static constexpr int kMessageCode = 103;
    static constexpr int kFailureCode = 102;
    // Largest fan-out (a larger request is cut to it).
    static constexpr int kMaxFanout = 1024;

    // The fan-out new communiques take (default 2).
    static std::atomic<int> default_fanout;
    // Connection attempts to one node before it counts as unreachable (default 3; the queue's retry
    // delays lie between them). A message that was written is never sent again.
    static std::atomic<int> connect_attempts;
    // Attempts to deliver one failure report to the originator (default 5).
    static std::atomic<int> report_attempts;

    // source and destination: the daemon kinds of the originator and of the tree's nodes (DaemonKind);
    // flag: the sender's mark of the message kind (the job manager sends 1 with start orders and
    // master-port notices, 0 with job orders), carried to every node; the framework gives it no meaning of
    // its own. The communique gets a new id (unique with very high probability across processes).
    HierarchicalCommunique(int source, int destination, int flag);
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    // Reference count (the threads and transactions that use the communique hold one each); the last
    // rel_ref deletes it.
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const;

    long long id() const { return id_; }
    int source() const { return source_; }
    int destinationDaemon() const { return destination_; }
    int flag() const { return flag_; }

    // The originator's machine name: where failure reports go (daemon kind source()).
    const string& originator() const { return originator_; }
    void originator(const string& name) { originator_ = name; }

    // Adds one destination machine at the end of the list / all of names, in order.
    void destination(const string& name);
    void destination(Vector<string>& names);
    const Vector<string>& destinations() const { return destinations_; }
    int destinationCount() const { return destinations_.size(); }
    // Entry i of the list (the empty text outside it).
    string destinationAt(int i) const;

    // Children per node (1 to kMaxFanout).
    int fanout() const { return fanout_; }
    void fanout(int children);

    // Where this copy of the message stands in the tree: the node it was sent by (the originator for the
    // root), its level (0 for the root), its index in the originator's list, and its number of children
    // (at most fanout(), those of its destinations).
    const string& parent() const { return parent_; }
    int level() const { return level_; }
    long long position() const { return position_; }
    int childCount() const;

    // The daemon that sent this copy, as its connection proved it (HierarchicalMessageIn sets it; a
    // communique built here has none): a payload that orders something checks it, never parent().
    const PeerIdentity& sender() const { return sender_; }
    void sender(const PeerIdentity& who) { sender_ = who; }

    // The payload. data(p) takes a reference on p (releasing the one held on a previous payload) and gives
    // it the communique's id as its origin number.
    void data(HierarchicalData* payload);
    HierarchicalData* data() const { return data_.get(); }

    // The wire form of the communique (WIRE.md): encoding writes it with the payload's error list;
    // decoding reads it, making the payload through its allocator hook (allocate_tree_payload). 1 or 0.
    int route(KzStream& stream);
    // A communique read from a decoding stream, holding one reference for the caller; null when the form
    // cannot be read (nothing is left behind).
    static HierarchicalCommunique* decode(KzStream& stream, const char* label);
    // Writes the message for one send: this communique with the hop's list, level and position, sent by
    // parent, with the payload's error list or none.
    int encodeHop(KzStream& stream, HierarchicalHop& hop, const string& parent, bool with_errors);

    // Thread entries; the argument is the communique. rootSend and forward take a reference of their own and
    // release it at the end (a communique whose creator holds none is then deleted); receive releases the
    // reference its starter took for it.
    // rootSend: from the originator to the tree; reportFailure runs here for the failures found.
    static void rootSend(void* communique);
    // forward: from this node to the children of destinationAt(0), without delivering here.
    static void forward(void* communique);
    // receive: the node's part once the message has arrived (HierarchicalMessageIn): deliver, then
    // forward; failures go to the originator.
    static void receive(void* communique);

    // The tree shape. The entries first, first + step, first + 2*step ... of names.
    static Vector<string> sublist(const Vector<string>& names, int first, int step);
    // The sends to the children of the hop's first node: for k = 1..fanout, the subtree at k (sublist(k,
    // fanout)), one level down, at position + k * fanout^level.
    static std::vector<HierarchicalHop> childHops(const HierarchicalHop& hop, int fanout);
    // The stride of the nodes at a level: fanout^level (kept below 2^40: no list is that long).
    static long long strideAt(int level, int fanout);
    // Indexes (in a list of count names) of the children of the node at index, reached with stride.
    static std::vector<long long> childIndexes(long long index, long long stride, int fanout,
                                               long long count);

    // Outbound addressing. A destination name of daemon kind k is reached at the host and port that
    // _addressFcn gives (1, or 0 when it knows no address): by default the name itself and the port of the
    // kind's well-known daemon on that machine (MachineQueues::daemonPortOf "Startd", "Schedd" or "Master":
    // the machine stanza's port when it sets one). A test, or a daemon whose names are not host names,
    // installs its own.
    static int (*_addressFcn)(const string& name, int kind, string& host, int& port);
    static int defaultAddress(const string& name, int kind, string& host, int& port);
    // The machine queue name of a daemon kind ("Startd", "Schedd", "Master"); null for other kinds.
    static const char* queueName(int kind);
    // Hands t to the outbound queue of the named destination of daemon kind kind: 1 queued; 0 when the
    // name has no address or the queue refuses it (t is released in every case of refusal).
    static int queueTo(const string& name, int kind, OutboundTransAction* t);

private:
    // An empty communique to decode into.
    HierarchicalCommunique();
    int writeForm(KzStream& stream, Vector<string>& names, int level, long long position,
                  const string& parent, bool with_errors);
    int readForm(KzStream& stream);
    // Sends the hops and waits for them; answers the failures found, in tree order.
    std::vector<HierarchicalFailure> sendHops(const std::vector<HierarchicalHop>& hops, const string& sender);
    // Sends the failure report (102) with the failures to the originator.
    void reportToOriginator(const std::vector<HierarchicalFailure>& failures);
    void setErrors(const std::vector<HierarchicalFailure>& failures);
    HierarchicalHop ownHop() const;

    long long id_ = 0;
    int source_ = 0;
    int destination_ = 0;
    int flag_ = 0;
    string originator_;
    string parent_;
    int fanout_ = 2;
    int level_ = 0;
    long long position_ = 0;
    Vector<string> destinations_;
    PeerIdentity sender_;
    Ref<HierarchicalData> data_;

    mutable Semaphore ref_lock_;
    int ref_count_ = 0;
};

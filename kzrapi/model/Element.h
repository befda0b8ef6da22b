// Typed values that travel over streams, and the factory that builds them from the wire.
//
// Wire form: an Element is written as its type (an XDR int: its sub_type()) followed by its body.
// Encoding with route() writes both; decoding goes through Element::route_decode, which reads the type,
// picks the receiver (the given target, or a new object built for that type) and calls its route() on the
// decoding stream, which then reads only the body.
#pragma once

#include "kzrapi/base/kzstring.h"

class KzStream;
class GenericVector;
template <typename T>
class Vector;
class Context;

// Type codes shared by every program.
enum KZ_Type : int {
    KZ_NULL_TYPE = 0,
    KZ_CLASS_STANZA = 2,
    KZ_CLUSTER_STANZA = 3,
    KZ_GROUP_STANZA = 5,
    KZ_MACHINE = 6,
    KZ_USER_STANZA = 9,
    KZ_CONTEXT = 17,
    KZ_INTEGER = 29,
    KZ_JOB = 30,
    KZ_NODE = 36,
    KZ_ADAPTER = 66,
    KZ_SWITCH_ADAPTER = 67,
    KZ_AGGREGATE_ADAPTER = 95,
    KZ_STEP = 50,
    KZ_STRING = 55,
    KZ_CLUSTER_ATTRIBUTE = 76,
    KZ_RESERVATION = 100,
    // The processor topology of a machine (CpuTopology.h); the MCM manager shares the CPU manager's code.
    KZ_CPU_MANAGER = 123,
    KZ_MCM = 125,
    KZ_PCORE_MANAGER = 153,
    KZ_PCORE = 154,
    KZ_JOB_START_ORDER = 149,
    KZ_HIER_JOB_CMD = 150,
    KZ_HIER_MASTER_PORT = 151,
    KZ_MULTICLUSTER_STANZA = 117,
    KZ_MACHINE_GROUP_STANZA = 176,
    KZ_SCHEDULER_REGISTRATION = 186,
    KZ_JOB_KEY_SET = 205,
    // Types of our own numbering.
    KZ_STEP_LIST = 300,
    KZ_TASK = 301,
    KZ_TASK_INSTANCE = 302,
    KZ_STEP_VARS = 303,
    KZ_TASK_VARS = 304,
    KZ_CREDENTIAL = 305,
    KZ_DISPATCH_USAGE = 306,
    KZ_MACHINE_USAGE = 307,
    KZ_EVENT_USAGE = 308,
    KZ_RUSAGE = 309,
    KZ_RESOURCE_REQ = 310,
    // The command parameter records (CmdParms.h).
    KZ_QUERY_PARMS = 43,
    KZ_HOLD_PARMS = 44,
    KZ_CTL_PARMS = 45,
    KZ_MODIFY_PARMS = 48,
    KZ_CANCEL_PARMS = 46,
    KZ_PRIO_PARMS = 47,
    KZ_RUNPOLICY = 311,
    KZ_RUNCLASS = 312,
    KZ_MACHINE_GROUP_INSTANCE = 313,
    KZ_REGION = 314,
    KZ_SWITCH_TABLE = 330,
    // The start order of an external scheduler (RmStartJobStepParms.h) and a step's adapter windows
    // (KzNetworkUsage.h).
    KZ_RM_START_JOB_STEP_PARMS_TYPE = 320,
    KZ_NETWORK_USAGE = 319,
    // The multicluster record of a job (ClusterInfo.h).
    KZ_CLUSTER_INFO = 321,
    // The answer to a command waiting on its listener (ReturnData.h).
    KZ_RETURN_DATA = 341,
    // The routing of a command between clusters (RemoteCmdParms.h) and a checkpoint's answer to a command
    // of another cluster (ReturnData.h).
    KZ_REMOTE_CMD_PARMS = 342,
    KZ_CKPT_RETURN_DATA = 343,
    // The central manager's answer to a modification of another cluster's command (ReturnData.h).
    KZ_MODIFY_RETURN_DATA = 344,
    // A client's reservation request (Reservation.h).
    KZ_MAKE_RESERVATION_PARMS = 360,
    // The jobs a job query of another cluster's command selected (ReturnData.h).
    KZ_QJOB_RETURN_DATA = 345,
    // Another cluster's multicluster configuration, clusters, machines and classes (ReturnData.h).
    KZ_QMCLUSTER_RETURN_DATA = 346,
    KZ_QCLUSTER_RETURN_DATA = 347,
    KZ_QMACHINE_RETURN_DATA = 348,
    KZ_QCLASS_RETURN_DATA = 349,
    // The checkpoint records (CkptParms.h).
    KZ_CKPT_PARMS = 315,
    KZ_POLYFOLD_CKPT_PARMS = 316,
    KZ_CKPT_UPDATE = 317,
    // The fair-share usage of one user or group (kzrapi/file/FairShareHashtable.h).
    KZ_FAIRSHARE_DATA = 318,
    KZ_STATUS = 350,
    KZ_INTEGER64 = 240,
    KZ_FLOAT = 241,
    KZ_ARRAY = 242,
};

// The name of a type code ("INTEGER", "STRING", "KzMachine" ...), "UNKNOWN_TYPE(n)" for an unknown one.
const char* type_to_string(int type);

class Element {
public:
    virtual ~Element();

    virtual KZ_Type type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char* type_name() const { return type_to_string(sub_type()); }

    // Conversions: each answers 1 and sets its argument when the element has such a value, else 0 and
    // leaves the argument alone (to_string sets the empty text).
    virtual string& to_string(string& out) const;
    virtual int to_int(int& out) const;
    virtual int to_int64(long long& out) const;
    virtual int to_float(double& out) const;
    virtual int to_vector(Vector<string>& out) const;

    // Gives the element back: the default deletes it; shared objects override this.
    virtual void deallocate() { delete this; }

    // Encode: type and body. Decode (after route_decode has read the type): the body.
    virtual int route(KzStream& stream) = 0;

    // Expression hooks of the configuration language; no plain element has them.
    virtual Element* arithmetic(Element*, int) { return nullptr; }
    virtual Element* logical(Element*, int) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    // A copy the caller may deallocate: value elements copy themselves; shared objects answer themselves.
    virtual Element* copy() { return this; }

    static Element* allocate_int(int value);
    static Element* allocate_int64(long long value);
    static Element* allocate_float(double value);
    static Element* allocate_string(const string& value);
    static Element* allocate_array(const Vector<string>& values);

    // Reads one Element. With a target the body is read into it (the type on the wire must be the
    // target's); without one a new element of the type read is made. Returns 1 and the element, or 0;
    // on failure nothing the call made is left behind (a target keeps what it had read so far).
    static int route_decode(KzStream& stream, Element*& target);

    // Element texts of lists: a string element holding exactly this text.
    static bool is_string_with(const Element* e, const char* text);

    // The texts under which the received-list index (kzrapi/model/ListMatchIndex.h) files the keys of types
    // that match a key by equality: a string Element's text, an integer Element's decimal value. False for
    // any other Element, which no element of such a type matches.
    static bool string_key_text(const Element* e, string& text);
    static bool int_key_text(const Element* e, string& text);
};

class IntegerElement : public Element {
public:
    explicit IntegerElement(int v = 0) : value(v) {}
    KZ_Type type() const override { return KZ_INTEGER; }
    string& to_string(string& out) const override;
    int to_int(int& out) const override;
    int to_int64(long long& out) const override;
    int to_float(double& out) const override;
    int route(KzStream& stream) override;
    Element* copy() override { return new IntegerElement(value); }
    int value;
};

class Integer64Element : public Element {
public:
    explicit Integer64Element(long long v = 0) : value(v) {}
    KZ_Type type() const override { return KZ_INTEGER64; }
    string& to_string(string& out) const override;
    int to_int(int& out) const override;
    int to_int64(long long& out) const override;
    int to_float(double& out) const override;
    int route(KzStream& stream) override;
    Element* copy() override { return new Integer64Element(value); }
    long long value;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value(v) {}
    KZ_Type type() const override { return KZ_FLOAT; }
    string& to_string(string& out) const override;
    int to_float(double& out) const override;
    int route(KzStream& stream) override;
    Element* copy() override { return new FloatElement(value); }
    double value;
};

class StringElement : public Element {
public:
    StringElement() = default;
    explicit StringElement(const string& v) : value(v) {}
    KZ_Type type() const override { return KZ_STRING; }
    string& to_string(string& out) const override;
    int to_int(int& out) const override;
    int route(KzStream& stream) override;
    Element* copy() override { return new StringElement(value); }
    string value;
};

class ArrayElement : public Element {
public:
    ArrayElement();
    explicit ArrayElement(const Vector<string>& v);
    ~ArrayElement() override;
    KZ_Type type() const override { return KZ_ARRAY; }
    int to_vector(Vector<string>& out) const override;
    int route(KzStream& stream) override;
    Element* copy() override;
    Vector<string>* values;
};

// Makers of the framework's objects by type code, so that a decoder can build what the stream names.
class ContextFactory {
public:
    using Allocator = Context* (*)();
    // Installs (or, with nullptr, removes) the maker of a type; the latest call wins.
    static void add_context_allocator(int type, Allocator allocator);
    // A new object of that type, or null when no maker is known.
    static Context* allocate(int type);
};

// The transactions the central manager takes from the job managers. Each is served on the negotiator and on
// the collector port alike and only for a daemon (uid 0 and a daemon kind, as the connection's credential
// proved it); any other sender is refused by the filter, and nothing is read, kept or answered for it.
//
//   19 SendKzMachine: one counted byte string (XDR opaque) holding the job manager's KzMachine as an
//      in-memory record stream wrote it (record marks included; the record itself, without marks, is taken
//      as well): the machine routed as an Element. Kept by machine name; answered with one int, the
//      fair-share interval in seconds (0: fair share off). A body that cannot be read or decoded is not
//      answered (the transaction fails and the connection closes).
//   22 ResetCM: empty body, no answer; the jobs the sender's job manager reported are forgotten.
//   24 ScheddShutdown: empty body, no answer; the sender's job manager is marked as shut down.
//   7 JobArrived: the job routed as an Element (type 30, tagged form), then the ending integer (an integer
//      Element of value 9) and the end of the record. Kept by the sender's host and the job id (a report
//      sent again replaces the first); answered with int 1. A job that cannot be decoded, has no id or lacks
//      the ending integer is neither kept nor answered, so that its job manager sends it again.
//
//   20 SendContext: an execution daemon's machine report: one counted byte string holding its machine group
//      instance and its machine (MachineContextReport.h). Kept by machine name; not answered. Logged as
//      "Machine context of NAME from HOST: instance I, N attributes: A B ...; state S; keyboard idle K."
//      with the attributes' specification names in the order they came.
//   27 StartdShutdown: empty body, no answer; the sender's execution daemon is marked as shut down.
//   120 SendAllAdapters: an execution daemon's machine record with its adapters, one counted byte string
//      as for 19; not answered. Logged as "Adapters of NAME from HOST: N adapters.".
//
// Each is logged "Received transaction <code> (<name>) from <host>." with the sender's authenticated host;
// the new job also "Received job <id> with <n> steps from <host>.".
#pragma once

#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/datum.h"

class Negotiator;
class KzMachine;

// The transaction codes.
constexpr int NEG_JOB_ARRIVED = 7;
constexpr int NEG_SEND_KZ_MACHINE = 19;
constexpr int NEG_RESET_CM = 22;
constexpr int NEG_SCHEDD_SHUTDOWN = 24;
constexpr int NEG_SEND_CONTEXT = 20;
constexpr int NEG_STARTD_SHUTDOWN = 27;
constexpr int NEG_SEND_ALL_ADAPTERS = 120;
constexpr int NEG_MOVE_SPOOL_JOBS = 156;
constexpr int NEG_FENCE_SCHEDD = 320;
constexpr int NEG_REMOTE_RESET_CM = 180;

// Fills the negotiator's command table with these transactions and the step limit (StepLimitTx.h).
void register_negotiator_commands(Negotiator& negotiator);

// Decodes the machine record of a SendKzMachine body into machine. 1, or 0 when the bytes hold no machine.
int decode_machine_record(const datum& record, KzMachine& machine);

// The base of the four: the daemon-only filter, the log line, and the negotiator (the table entry's data).
class CollectorInboundTransaction : public InboundTransAction {
public:
    CollectorInboundTransaction(int code, NetRecordStream* stream, Machine* peer)
        : InboundTransAction(code, stream, peer) {}

    int commandFilter() override;

protected:
    Negotiator& negotiator() const { return *static_cast<Negotiator*>(data()); }
    // The sender's authenticated host.
    string senderHost() const;
    // "Received transaction <code> (<name>) from <host>."
    void logReceived() const;
    // Answers one int in a record of its own; clears the status when it cannot be sent.
    void answer(int value);
    // The filter of a transaction only a job manager sends: the daemons' filter, then the job manager's
    // kind (another kind is refused and logged).
    int jobManagerFilter();
};

class SendKzMachineInboundTransaction : public CollectorInboundTransaction {
public:
    SendKzMachineInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_SEND_KZ_MACHINE, s, m) {}
    void do_command() override;
};

class ResetCMInboundTransaction : public CollectorInboundTransaction {
public:
    ResetCMInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_RESET_CM, s, m) {}
    void do_command() override;
};

// 180 ResetCM from a job manager of another cluster of the multicluster (RefetchJobsTx made it send it):
// empty body, no answer; only a job manager daemon is heard. What this central manager holds of that job
// manager's jobs is forgotten; it schedules no steps of other clusters' jobs, so it asks for none again.
class RemoteResetCMInboundTransaction : public CollectorInboundTransaction {
public:
    RemoteResetCMInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_REMOTE_RESET_CM, s, m) {}
    int commandFilter() override;
    void do_command() override;
};

// 169 from a master whose machine runs neither an execution daemon nor a job manager: two ints (startd
// runs here, schedd runs here), logged.
class DaemonsRunsHereInboundTransaction : public CollectorInboundTransaction {
public:
    DaemonsRunsHereInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(169, s, m) {}
    void do_command() override;
};

// 156 MoveSpoolJobs: a job manager that took over a moved spool names the job, its former job manager host
// and itself (three strings); answered with one int: 1 the job was known here and its steps now belong to
// the new job manager, 2 the job is not known here (its report, which follows, makes it new). Only the job
// manager of the new host (the connection's credential) moves a job to itself: any other sender gets no
// answer. The resource manager decided before on the fence of the former job manager.
class MoveSpoolJobsInboundTransaction : public CollectorInboundTransaction {
public:
    MoveSpoolJobsInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_MOVE_SPOOL_JOBS, s, m) {}
    void do_command() override;
};

// 320 FenceSchedd: the resource manager fenced a job manager (int action 1, string host) or lifted its
// fence (0); not answered. Only the resource manager (its daemon kind) is heard. Nothing is taken from a
// fenced job manager afterwards: its transactions here are refused by the filter and logged.
class FenceScheddInboundTransaction : public CollectorInboundTransaction {
public:
    FenceScheddInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_FENCE_SCHEDD, s, m) {}
    int commandFilter() override;
    void do_command() override;
};

class ScheddShutdownInboundTransaction : public CollectorInboundTransaction {
public:
    ScheddShutdownInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_SCHEDD_SHUTDOWN, s, m) {}
    void do_command() override;
};

class SendContextInboundTransaction : public CollectorInboundTransaction {
public:
    SendContextInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_SEND_CONTEXT, s, m) {}
    void do_command() override;
};

class SendAllAdaptersInboundTransaction : public CollectorInboundTransaction {
public:
    SendAllAdaptersInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_SEND_ALL_ADAPTERS, s, m) {}
    void do_command() override;
};

class StartdShutdownInboundTransaction : public CollectorInboundTransaction {
public:
    StartdShutdownInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_STARTD_SHUTDOWN, s, m) {}
    void do_command() override;
};

class JobArrivedInboundTransaction : public CollectorInboundTransaction {
public:
    JobArrivedInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_JOB_ARRIVED, s, m) {}
    void do_command() override;
};

// 67 with no body, to the master of this host: the central manager runs here now, and the master tells
// the cluster (the candidates after this host and every other machine).
class CMnotifyToMaster : public OutboundTransAction {
public:
    CMnotifyToMaster() : OutboundTransAction(67, SOCKET_STREAM) {
        source_kind = KIND_CENTRAL_MANAGER;
        destination_kind = KIND_MASTER;
    }
    void do_command() override { status = stream_->endofrecord(1); }
    // A central manager run without a master (tests, a manual start) gives up after a few tries.
    int reInit(int attempts) override { return attempts < 3 ? 1 : 0; }
};

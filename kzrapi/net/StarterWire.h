// The conversation between the execution daemon and a step's starter (Kelda_starter): the names both sides
// use for it, and the encoders of the bodies both sides must read alike. Every form is in
// kzrapi/stream/WIRE.md under "Execution daemon and starter".
//
// Command line of a starter (after the program path): "Kelda_starter" ["-r"] "-p" "211" ["-s" <step id>]
// "-c" <communication directory> ["-C" <value>]. It starts as root.
//
// Sockets, in the communication directory: the daemon listens on StartdUnixStreamFileName
// (DaemonNames.h), where the starter sends 88, 63 and 117; the starter listens on "/.<pid>_startd_sun" (the
// daemon's transactions to it: 64, 128 ...) and "/.<pid>_pos_sun" (descriptors handed over).
//
// Transactions the starter sends the daemon (bodies as the starter writes them):
//   88 SendJobStep        step id (string) | reply: int 1 or 0; after 1 a record with the job (command
//                         word 0x45000058) | then the starter writes one int, its acknowledgement.
//   63 JobStatus          step id (string), status buffer (opaque: encodeStatusBuffer of the step's Status
//                         on this machine, with the usage of the step attached as its dispatch usage when
//                         the status is terminated) | reply: int 1, or -1 for a step the daemon does not
//                         hold.
//   117 UserTasksTerminated   step id (string) | reply: int 1.
//   129 AvailableStarter  a prestarted starter's pid | no reply.
// Transactions the daemon sends the starter on "_startd_sun":
//   128 JobStep           the job (command word 0x45000080) | reply: int.
//   64 InitiateExec       no body, no reply: the tasks may start.
//   75 Ping               no body | reply: int.
//   88 SendJob            no body | reply: one record, the starter's job (command word 0x54000058), then
//                         its pid (int). Asked by a restarted daemon that cannot read the step's status
//                         file; taken only from that step's starter, for the same step and dispatch time.
//   78 JobLimit, 219 SignalJob, 89 CompleteJob, 95 Preempt, 96 Unpreempt: no reply (bodies in WIRE.md).
// Connections for a step (76, 130, 167) are handed to its starter on "_pos_sun".
// The daemon accepts 88, 63 and 117 for a step only from that step's starter: a root process whose pid,
// as the kernel gives it for the Unix socket (unixPeerPid), is the step's starter pid; 76 and 130 over the
// Unix socket likewise (over TCP from a root starter on one of the step's machines).
//
// The status file of a step (kzrapi/file/StatusFile.h) is the starter's too: it writes the step's usage
// there (JOB_RUSAGE, STARTER_RUSAGE) before its final status.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/datum.h"

class NetStream;
class Status;

namespace StarterWire {

constexpr int kProtocolArgument = 211;
constexpr const char* kStartdSocketSuffix = "_startd_sun";
constexpr const char* kPassSocketSuffix = "_pos_sun";

// Transaction codes of the conversation.
enum Code : int {
    SEND_JOB_STEP = 88,
    JOB_STATUS = 63,
    USER_TASKS_TERMINATED = 117,
    JOB_STEP = 128,
    INITIATE_EXEC = 64,
    PASS_OPEN_SOCKET = 76,
    SPAWN_PARALLEL_TASK_MANAGER = 130,
    SPAWN_MPICH_TASK = 167,
    JOB_LIMIT = 78,
    PING = 75,
    // The daemon's question to a starter (the same number as the starter's SendJobStep to the daemon).
    SEND_JOB = 88,
};

// The stream command words the job is routed under: SendJobStep's answer and JobStep.
constexpr unsigned int kSendJobStepWord = 0x45000058;
constexpr unsigned int kJobStepWord = 0x45000080;
// The word of the starter's answer to SendJob.
constexpr unsigned int kSendJobWord = 0x54000058;

// <comm dir>/.<pid><suffix>
string socketPath(const string& comm_dir, int pid, const char* suffix);

// The status buffer of 63: the Status as one routed element in an XDR record, record marks included.
// Answers 1, or 0 when it could not be encoded (out is then empty); the caller frees out->dptr.
int encodeStatusBuffer(Status& status, datum* out);
// Decodes such a buffer over status (its state, messages and dispatch usage): 1, or 0 when the buffer is
// not one.
int decodeStatusBuffer(const datum& buffer, Status& status);

// The pid of the process at the other end of a Unix-domain stream, -1 for any other stream.
int unixPeerPid(const NetStream& stream);
// The uid of that process, -1 for any other stream.
int unixPeerUid(const NetStream& stream);

}  // namespace StarterWire

/*
 * Serves the reports and notices that daemons send to the central manager. The command table ties
 * each code to a transaction class, whose filter judges the sender by the connection's identity
 * before do_command reads the body in wire order. What was read then goes to the negotiator's
 * store, and for new, moved or reset jobs to its scheduler as well. A body that cannot be read or
 * decoded clears status and returns before anything is kept. Machine records come as one byte
 * string and are decoded from memory, while a job is decoded straight from the connection.
 */
#include "peers/negotiator/NegotiatorTx.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CpuTopology.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/MachineContextReport.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"
#include "peers/negotiator/Negotiator.h"
#include "peers/negotiator/StepLimitTx.h"

namespace {

constexpr int kEndingInteger = 9;

// A record stream's first word is a fragment mark (the top bit on the last fragment, which a short record
// is); a record without marks begins with the machine's type code instead, which no writer uses as a mark.
bool has_record_marks(const std::vector<unsigned char>& bytes) {
    // The four bytes are compared as one big-endian word holding the type code. A marked record of
    // 100 bytes starts with 80 00 00 64 instead. Input shorter than four bytes counts as marked
    // and is left for the decoder to judge.
    return !(bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == KZ_MACHINE);
}

}  // namespace

// Each entry carries the negotiator as its data pointer, which
// CollectorInboundTransaction::negotiator() casts back without a check; an entry with other data
// would break every use of it.
void register_negotiator_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    t.set(NEG_JOB_ARRIVED, "JobArrived", CommandDriver<JobArrivedInboundTransaction>::run, &negotiator);
    t.set(NEG_SEND_KZ_MACHINE, "SendKzMachine", CommandDriver<SendKzMachineInboundTransaction>::run,
          &negotiator);
    t.set(NEG_RESET_CM, "ResetCM", CommandDriver<ResetCMInboundTransaction>::run, &negotiator);
    t.set(NEG_REMOTE_RESET_CM, "RemoteResetCM", CommandDriver<RemoteResetCMInboundTransaction>::run,
          &negotiator);
    t.set(NEG_SCHEDD_SHUTDOWN, "ScheddShutdown", CommandDriver<ScheddShutdownInboundTransaction>::run,
          &negotiator);
    t.set(NEG_SEND_CONTEXT, "SendContext", CommandDriver<SendContextInboundTransaction>::run, &negotiator);
    t.set(NEG_STARTD_SHUTDOWN, "StartdShutdown", CommandDriver<StartdShutdownInboundTransaction>::run,
          &negotiator);
    t.set(NEG_SEND_ALL_ADAPTERS, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run,
          &negotiator);
    t.set(NEG_MOVE_SPOOL_JOBS, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run,
          &negotiator);
    t.set(NEG_FENCE_SCHEDD, "FenceSchedd", CommandDriver<FenceScheddInboundTransaction>::run, &negotiator);
    // The same number stands in the constructor of DaemonsRunsHereInboundTransaction; change both
    // together.
    t.set(169, "SendCMDaemonsRunsHere", CommandDriver<DaemonsRunsHereInboundTransaction>::run, &negotiator);
    t.set(NEG_STEP_LIMIT, "StepLimit", CommandDriver<StepLimitInboundTransaction>::run, &negotiator);
}

// Returns 0 for a null or empty record. The caller keeps ownership of the record's bytes and frees
// them.
int decode_machine_record(const datum& record, KzMachine& machine) {
    if (record.dptr == nullptr || record.dsize <= 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(record.dptr);
    // Works on a copy, because a mark may have to be put in front and the stream takes the vector
    // over.
    std::vector<unsigned char> bytes(p, p + record.dsize);
    if (!has_record_marks(bytes)) {
        // The length is taken before the insertion, so it does not count the mark itself. A bare
        // record of 300 bytes gets 80 00 01 2C: the top bit for the last fragment, then 0x12C.
        unsigned int mark = 0x80000000u | static_cast<unsigned int>(bytes.size());
        bytes.insert(bytes.begin(),
                     {static_cast<unsigned char>(mark >> 24), static_cast<unsigned char>(mark >> 16),
                      static_cast<unsigned char>(mark >> 8), static_cast<unsigned char>(mark)});
    }
    MemoryStream in(std::move(bytes));
    // The target already points at the caller's machine, so the decoded fields land there and the
    // caller can read them after the return.
    Element* target = &machine;
    return Element::route_decode(in, target);
}

// Returns 0 to let the transaction run and 1 to refuse it. A sender that is no daemon is refused
// without a log line.
int CollectorInboundTransaction::commandFilter() {
    PeerIdentity who = PeerIdentity::of(*stream_);
    if (!who.isDaemon()) {
        return 1;
    }
    // The fence concerns the job manager only: an execution daemon on the same host is still
    // heard.
    if (who.kind() == KIND_SCHEDD && negotiator().store().isFenced(who.host())) {
        dprintfx(D_ALWAYS, "Transaction %d (%s) from %s discarded: the job manager there is fenced.\n", code_,
                 transaction_name(code_), who.host().data());
        return 1;
    }
    return 0;
}

// Replaces the base filter instead of adding to it: the daemon test is repeated here and one kind
// is let through.
int FenceScheddInboundTransaction::commandFilter() {
    PeerIdentity who = PeerIdentity::of(*stream_);
    return who.isDaemon() && who.kind() == KIND_RESOURCE_MANAGER ? 0 : 1;
}

void FenceScheddInboundTransaction::do_command() {
    logReceived();
    // Starts outside the accepted values 0 and 1, so only a value that was really received can
    // pass the test below.
    int action = -1;
    string host;
    if (!stream_->route(action) || !stream_->route(host) || (action != 0 && action != 1)) {
        dprintfx(D_ALWAYS, "Cannot receive the fence notice from %s.\n", senderHost().data());
        status = 0;
        return;
    }
    // Both notices take this one call: action 1 sets the fence and 0 lifts it.
    // CollectorInboundTransaction::commandFilter looks it up on each later transaction from a job
    // manager.
    negotiator().store().fence(host, action == 1);
    dprintfx(D_ALWAYS, "The job manager on %s is %s.\n", host.data(),
             action == 1 ? "fenced" : "no longer fenced");
}

string CollectorInboundTransaction::senderHost() const {
    return stream_->sender_host();
}

void CollectorInboundTransaction::logReceived() const {
    dprintfx(D_ALWAYS, "Received transaction %d (%s) from %s.\n", code_, transaction_name(code_),
             senderHost().data());
}

void CollectorInboundTransaction::answer(int value) {
    // Turns the stream from reading to writing, so the request must be read completely before
    // answer() is called.
    stream_->encode();
    if (!stream_->route(value) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Cannot answer transaction %d (%s) to %s.\n", code_, transaction_name(code_),
                 senderHost().data());
        // Only the transaction's status changes; what do_command stored before answering stays
        // stored.
        status = 0;
    }
}

void SendKzMachineInboundTransaction::do_command() {
    logReceived();
    // Starts as null so that the buffer can be freed on the failure path too, where free(nullptr)
    // does nothing.
    datum record{nullptr, 0};
    if (!stream_->route(&record)) {
        dprintfx(D_ALWAYS, "Cannot receive the machine record from %s.\n", senderHost().data());
        std::free(record.dptr);
        status = 0;
        return;
    }
    Ref<KzMachine> machine(new KzMachine, "SendKzMachineInboundTransaction");
    int decoded = decode_machine_record(record, *machine);
    // The decoder worked on its own copy, so the received bytes can go at once, whether it
    // succeeded or not.
    std::free(record.dptr);
    // The store keeps machines by name, so a record without one has no key and is refused like an
    // undecodable one.
    if (!decoded || machine->name().empty()) {
        dprintfx(D_ALWAYS, "Cannot decode the machine record from %s; it is not kept.\n",
                 senderHost().data());
        status = 0;
        return;
    }
    negotiator().store().keepMachine(senderHost(), machine.get());
    // Read once, so that the logged interval and the answered one are the same.
    int interval = negotiator().fairShareInterval();
    dprintfx(D_ALWAYS, "Machine record of %s from %s: %d steps; fair share interval %d.\n",
             machine->name().data(), senderHost().data(), machine->get_schedd_total_steps(), interval);
    answer(interval);
}

// Clears both places that hold the sender's jobs: the store here, then the scheduler in
// jobManagerReset, which also queues the requests for fresh lists.
void ResetCMInboundTransaction::do_command() {
    logReceived();
    int n = negotiator().store().forgetJobs(senderHost());
    dprintfx(D_ALWAYS, "Forgot %d jobs of %s.\n", n, senderHost().data());
    negotiator().jobManagerReset(senderHost());
}

int RemoteResetCMInboundTransaction::commandFilter() {
    return jobManagerFilter();
}

int CollectorInboundTransaction::jobManagerFilter() {
    // The qualified name matters: a plain commandFilter() call would reach the override in
    // RemoteResetCMInboundTransaction, which calls this method again without end.
    if (CollectorInboundTransaction::commandFilter() != 0) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    if (who.kind() != KIND_SCHEDD) {
        dprintfx(D_ALWAYS, "Transaction %d (%s) from %s refused: only a job manager sends it.\n", code_,
                 transaction_name(code_), who.describe().data());
        return 1;
    }
    return 0;
}

// Unlike ResetCM this clears the store alone and does not call jobManagerReset, so no request goes
// back to the sender.
void RemoteResetCMInboundTransaction::do_command() {
    logReceived();
    int n = negotiator().store().forgetJobs(senderHost());
    dprintfx(D_ALWAYS,
             "Reset from the job manager on %s of another cluster: forgot %d of its jobs; no steps of other "
             "clusters are scheduled here, so none are asked for.\n",
             senderHost().data(), n);
}

void DaemonsRunsHereInboundTransaction::do_command() {
    logReceived();
    int startd = 0;
    int schedd = 0;
    // The order is the wire order, execution daemon first; swapping the reads would swap the two
    // flags without an error. The values are only logged.
    if (!stream_->route(startd) || !stream_->route(schedd)) {
        dprintfx(D_ALWAYS, "Cannot receive what runs on %s.\n", senderHost().data());
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "%s runs an execution daemon: %d, a job manager: %d.\n", senderHost().data(), startd,
             schedd);
}

void MoveSpoolJobsInboundTransaction::do_command() {
    logReceived();
    string job_id;
    string from;
    string to;
    if (!stream_->route(job_id) || !stream_->route(from) || !stream_->route(to)) {
        dprintfx(D_ALWAYS, "Cannot receive the spool move from %s.\n", senderHost().data());
        status = 0;
        return;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    // The connection must prove that the sender is the new owner. The job manager on hostB may
    // send (job, hostA, hostB); the same message from hostC is refused and gets no answer.
    if (who.kind() != KIND_SCHEDD || Machine::nameCompare(who.host().data(), to.data()) != 0) {
        dprintfx(D_ALWAYS,
                 "The spool move of job %s to %s from %s is refused: only that job manager moves a job "
                 "to itself.\n",
                 job_id.data(), to.data(), senderHost().data());
        status = 0;
        return;
    }
    // The scheduler's result alone decides the answer, 1 for known and 2 for unknown; the store is
    // told of the move in both cases.
    bool known = negotiator().scheduler().jobMoved(job_id, from, to);
    negotiator().store().moveJob(job_id, from, to);
    dprintfx(D_ALWAYS, "Job %s moved from the job manager on %s to the one on %s%s.\n", job_id.data(),
             from.data(), to.data(), known ? "" : " (not known here)");
    answer(known ? 1 : 2);
}

// Only marks the job manager as down; its jobs are not removed here.
void ScheddShutdownInboundTransaction::do_command() {
    logReceived();
    negotiator().store().recordShutdown(senderHost());
    dprintfx(D_ALWAYS, "The job manager on %s has shut down.\n", senderHost().data());
}

void JobArrivedInboundTransaction::do_command() {
    logReceived();
    Ref<Job> job(new Job, "JobArrivedInboundTransaction");
    Element* target = job.get();
    // Stays null when the job itself fails, which makes the delete below harmless; otherwise the
    // decoder creates the element and this method must delete it.
    Element* ending = nullptr;
    const char* problem = nullptr;
    // The chain stops at the first failure, so the ending integer is read only after a job with an
    // id. Its position in the stream depends on the job having been decoded completely.
    if (!Element::route_decode(*stream_, target)) {
        problem = "the job cannot be decoded";
    } else if (job->id().empty()) {
        problem = "the job has no id";
    } else if (!Element::route_decode(*stream_, ending)) {
        problem = "the ending integer cannot be read";
    } else {
        int value = 0;
        // The type is tested before the value is taken, so another kind of element is refused
        // without being converted.
        if (ending->type() != KZ_INTEGER || !ending->to_int(value) || value != kEndingInteger) {
            problem = "the ending integer is missing";
        }
    }
    // A new element that nobody holds (a Context's deallocate would keep it).
    delete ending;
    if (problem != nullptr) {
        dprintfx(D_ALWAYS, "New job from %s not taken: %s.\n", senderHost().data(), problem);
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Received job %s with %d steps from %s.\n", job->id().data(), job->stepCount(),
             senderHost().data());
    // The job is kept before it is acknowledged, so a sender that gets the 1 can rely on it being
    // held. The scheduler hears of it last, and does so even if the answer could not be sent.
    negotiator().store().keepJob(senderHost(), job.get());
    answer(1);
    negotiator().scheduler().jobArrived(senderHost(), job.get());
}

void SendContextInboundTransaction::do_command() {
    logReceived();
    datum body{nullptr, 0};
    if (!stream_->route(&body)) {
        dprintfx(D_ALWAYS, "Cannot receive the machine context from %s.\n", senderHost().data());
        std::free(body.dptr);
        status = 0;
        return;
    }
    MachineContextReport report;
    // The report is filled from the body, which is freed right after; everything below reads the
    // report only.
    int decoded = decode_machine_context(body, report);
    std::free(body.dptr);
    if (!decoded) {
        dprintfx(D_ALWAYS, "Cannot decode the machine context from %s; it is not kept.\n",
                 senderHost().data());
        status = 0;
        return;
    }
    string names;
    for (int spec : report.attributes) {
        if (!names.empty()) {
            names += " ";
        }
        names += specification_name(spec);
    }
    // The processor topology, when the report carries it: the usable CPUs, each MCM's and each core's.
    string topology;
    // Goes by the attributes that came, so a processor manager the report did not carry is not
    // printed as if it were empty. The parts follow the report's order.
    for (int spec : report.attributes) {
        if (spec == KZ_MACHINE_CPU_MANAGER) {
            topology += "; cpus " + report.machine->cpuManager()->availCpusBArray().to_string();
        } else if (spec == KZ_MACHINE_MCM_MANAGER) {
            topology += "; mcms";
            for (KzMcm* m : report.machine->mcmManager()->mcms()) {
                // Each entry is the id, a colon and its CPUs, so two MCMs with ids 0 and 1 read ";
                // mcms 0:... 1:...".
                topology += " " + string(std::to_string(m->mcmId()).c_str()) + ":" + m->cpus().to_string();
            }
        } else if (spec == KZ_MACHINE_PCORE_MANAGER) {
            topology += "; cores";
            for (KzPCore* c : report.machine->pcoreManager()->cores()) {
                topology += " " + string(std::to_string(c->coreId()).c_str()) + ":" + c->cpus().to_string();
            }
        }
    }
    // The names and the topology serve the log line only; the store gets the machine itself.
    negotiator().store().keepStartdMachine(senderHost(), report.machine);
    dprintfx(D_ALWAYS,
             "Machine context of %s from %s: instance %s, %d attributes: %s; state %s; keyboard idle %d%s.\n",
             report.machine->name().data(), senderHost().data(), report.instance->name().data(),
             static_cast<int>(report.attributes.size()), names.data(),
             report.machine->get_startd_state().data(), report.machine->get_keyboard_idle(), topology.data());
}

void SendAllAdaptersInboundTransaction::do_command() {
    logReceived();
    datum body{nullptr, 0};
    if (!stream_->route(&body)) {
        dprintfx(D_ALWAYS, "Cannot receive the adapters from %s.\n", senderHost().data());
        std::free(body.dptr);
        status = 0;
        return;
    }
    Ref<KzMachine> machine(new KzMachine(), "SendAllAdaptersInboundTransaction");
    // The body has the same form as a SendKzMachine record, with or without marks, so the same
    // decoder serves. The machine is used for the log line and then released, so an empty name is
    // not refused here.
    int decoded = decode_machine_record(body, *machine);
    std::free(body.dptr);
    if (!decoded) {
        dprintfx(D_ALWAYS, "Cannot decode the adapters from %s.\n", senderHost().data());
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Adapters of %s from %s: %d adapters.\n", machine->name().data(), senderHost().data(),
             machine->adapters().count());
}

// The body is empty, so the host proved by the connection is what tells the store which execution
// daemon went down.
void StartdShutdownInboundTransaction::do_command() {
    logReceived();
    negotiator().store().recordStartdShutdown(senderHost());
    dprintfx(D_ALWAYS, "The execution daemon on %s has shut down.\n", senderHost().data());
}

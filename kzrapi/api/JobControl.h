// Job control from a user's program: cancel, vacate, hold, signal, idle, preempt or resume a step or every
// step of a job, and the job check, asked of the job manager the id names (on that host's
// SCHEDD_STREAM_PORT), as the calling user: the job manager decides on the identity the connection proves
// (the job's owner, an administrator's command or the job's registered scheduler). The wire form is in
// kzrapi/stream/WIRE.md ("Job control").
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"

class CmdParms;
class KzError;

namespace kz_job_control {

// The kinds of a terminate request (JobControlSigCmd's terminate type).
enum Terminate {
    REMOVE = 0,
    VACATE = 1,
    USER_HOLD = 2,
    SYSTEM_HOLD = 3,
    SIGNAL = 4,
};

// Where the job manager of an id is: its host (the id's) and its stream port.
struct Target {
    string host;
    int port = 0;
};

// The answer for one step of a request: the job manager's code (1 done) and, for a refusal, an error that
// explains it (owned by the answer; null when the step was handled).
struct StepAnswer {
    string step;
    int code = 0;
    KzError* error = nullptr;
};

// The job manager of the id: the id's host and its port (port, when above 0; else SCHEDD_STREAM_PORT of the
// host's machine stanza, else the cluster's, from the configuration). False, with *error, when the id is no
// job or step id or no port is known.
bool target(const string& id, int port, Target& out, KzError** error);

// Sends one terminate request for id (a step, or a job: every step in order) and collects one answer per
// step handled; a signal request carries sig. The answers of a job id are named "<job id>.<n>" for the
// n-th step answered. False, with *error, when the request could not be sent or no answer came (answers
// then holds those that did).
bool terminate(const Target& where, const string& id, int type, int sig, std::vector<StepAnswer>& answers,
               KzError** error);

// Makes rejected, vacated or held steps idle again (JobIdle 205), as terminate answers.
bool idle(const Target& where, const string& id, std::vector<StepAnswer>& answers, KzError** error);

// Resumes preempted steps (JobControlResumeCmd 221) and preempts running ones (JobControlPreempt 222), as
// terminate answers.
bool resume(const Target& where, const string& id, std::vector<StepAnswer>& answers, KzError** error);
bool preempt(const Target& where, const string& id, std::vector<StepAnswer>& answers, KzError** error);

// Whether the job manager holds the job of that id with that submission time (JobCheck 72): answer 0 yes,
// -1 no (also when the caller may not see the job). False, with *error, when it could not be asked.
bool check(const Target& where, const string& job_id, long long submitted, int& answer, KzError** error);

// The requests that go through the central manager (JobControlRequest 240 of the negotiator), which
// checks the sender, the owner or an administrator (a system hold's release, an extension and a cancel
// only an administrator), and sends the order on to the step's job manager.
enum CentralRequest {
    RELEASE = 1,
    PRIORITY = 2,
    EXTEND = 3,
    CANCEL = 4,
    START_DATE = 5,
};

// The central manager: the first of CENTRAL_MANAGER_LIST and its negotiator port (port, when above 0; else
// NEGOTIATOR_STREAM_PORT), from the configuration. False, with *error, when either is not known.
bool central_manager(int port, Target& out, KzError** error);

// One request for id (a step, or a job: each of its steps the central manager knows) with its value (a
// release: 1 a system hold, 0 a user hold; the priority; the minutes of an extension; a start date in
// seconds since the epoch, 0 for none: the step is not started before it), answered per step
// as terminate answers (1: the order went to the step's job manager).
bool central_request(const Target& where, int request, const string& id, long long value,
                     std::vector<StepAnswer>& answers, KzError** error);

// A command for another cluster (kzjob -X): its parameters (KzCancelParms, KzHoldParms, KzPrioParms or
// KzModifyParms with their routing, RemoteCmdParms: the target cluster and the caller's listener port)
// go to the job manager of this host (RemoteCmd 135), which relays them and later sends the answers to the
// listener. relay_target names that job manager: host (this host's name when empty) and port (port, when
// above 0, else from the configuration). remote_command is true when the job manager took the command
// (acknowledgement 0); false, with *error, when it refused or could not be asked.
bool relay_target(const string& host, int port, Target& out, KzError** error);
bool remote_command(const Target& where, CmdParms* parms, KzError** error);

// Frees the errors of the answers and empties the list.
void release(std::vector<StepAnswer>& answers);

}  // namespace kz_job_control

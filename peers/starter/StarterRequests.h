// The starter's own transactions, each on a connection of its own (the framework's handshake), run to the
// end before the function returns. Every function answers false with a one-line reason in why when the
// connection or the exchange failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"

class CkptUpdateData;
class Job;
class Status;

namespace starter {

// SendJobStep (88) to the execution daemon: the step id; the answer 1 is followed by the job, which goes
// to job, and the starter acknowledges with its pid. found is false when the daemon answered 0 (no such
// live step).
bool fetch_job(const std::string& startd_path, const std::string& step_id, Ref<Job>& job, bool& found,
               std::string& why);

// JobStatus (63) to the execution daemon: the step id, then this node's Status of the step in the status
// buffer (StarterWire.h). ack is the daemon's answer (1, or -1 for a step it does not know).
bool send_status(const std::string& startd_path, const std::string& step_id, Status& status, int& ack,
                 std::string& why);

// UserTasksTerminated (117): the step id; the daemon answers 1.
bool send_tasks_terminated(const std::string& startd_path, const std::string& step_id, std::string& why);

// SwitchTableFailureCmd (92): the adapter's name and the windows of the step on it whose switch table could
// not be unloaded; the daemon answers 0.
bool send_switch_table_failure(const std::string& startd_path, const std::string& adapter,
                               const std::vector<int>& windows, std::string& why);

// CkptUpdate (93): the progress of a checkpoint of the step (a CkptUpdateData Element); no answer.
bool send_ckpt_update(const std::string& startd_path, CkptUpdateData& update, std::string& why);

// AvailableStarter (129): a prestarted starter's pid; no answer.
bool send_available(const std::string& startd_path, int pid, std::string& why);

// SendExecutable (59) to the job manager on host at port: the spooled executable of the step's master task
// goes to path, written as uid (and then given to uid and gid) with mode 0700. spooled is false when the
// job manager has none (answer 0).
bool fetch_executable(const std::string& host, int port, const std::string& step_id, const std::string& path,
                      uid_t uid, gid_t gid, bool& spooled, std::string& why);

// MpichReady (164) to the job manager on host at port: the step id and the port the MPICH step's master task
// listens on; no answer.
bool send_mpich_ready(const std::string& host, int port, const std::string& step_id, int master_port,
                      std::string& why);

}  // namespace starter

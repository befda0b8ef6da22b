// The listener of kzsubmit for a job that goes to another cluster: the job managers that hand the job on
// send what becomes of it here (136 "RemoteReturnCmd", a ReturnData each), to the port the job's cluster
// information names. Only a job manager (a daemon's MUNGE credential of this cluster) is heard, and only
// about this job; each text is printed as it comes. The wait ends with the outcome: the job is submitted
// to its cluster ("Job ... has been submitted to cluster ..."), refused or given up (a return data with
// a result below 0), or nothing more came within the wait.
//
// kzjob -X waits the same way for the answer to a command relayed to another cluster (waitCommand): only
// the job manager it handed the command to (a job manager's credential proving that host) is heard; each
// text is printed, and the first outcome (a return data of type 1) ends the wait with its result; the
// outcome itself is kept (answer), so that kzrq -X prints the jobs of a job query's answer.
#pragma once

#include <memory>
#include <string>

class ListenerProcess;
class ReturnData;

class ReturnListener {
public:
    enum Outcome { SUBMITTED, REFUSED, NO_ANSWER };

    ReturnListener();
    ~ReturnListener();
    ReturnListener(const ReturnListener&) = delete;
    ReturnListener& operator=(const ReturnListener&) = delete;

    // Listens on a port the system chooses: the port, or -1 with the reason.
    int open(std::string& why);
    // Waits for the answers about the job with this id, at most seconds in all.
    Outcome wait(const std::string& job_id, int seconds);
    // Waits for the outcome of a relayed command from the job manager on host, at most seconds in all;
    // rc is the outcome's result (SUBMITTED: an outcome came, whatever its result).
    Outcome waitCommand(const std::string& host, int seconds, int& rc);
    // The outcome waitCommand took (a reference the listener holds until the next wait), or null.
    ReturnData* answer() const;

private:
    void serve(int seconds);

    int fd_ = -1;
    std::unique_ptr<ListenerProcess> process_;
};

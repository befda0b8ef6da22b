// Starter: Kelda_starter, the program the execution daemon starts for each step (daemon kind
// KIND_STARTER). It starts as root and runs one step's tasks as the step's owner.
//
// Command line: Kelda_starter [-r] -p 211 [-s STEPID] -c COMMDIR [-C VALUE], with the frame's -f, -v and
// --setting=value besides. Without -s it is a prestarted starter: it tells the execution daemon that it is
// ready (AvailableStarter, 129, with its pid) and waits for its step (JobStep, 128). -r asks it to take over
// a live step whose starter is gone: it fetches the step as usual and takes over the tasks of the starter
// that is gone, which run on under their keepers (peers/proctrk/TaskKeeper.h), until they end
// (StepRun::takeOver).
//
// Its log is the configured starter log (STARTER_LOG) followed by "." and its pid, its debug flags
// STARTER_DEBUG; the execution daemon merges that file into the starter log when the starter has ended.
//
// It listens on COMMDIR/.<pid>_startd_sun (the execution daemon's transactions, from root on this host
// only: InitiateExec 64, Ping 75, SendJob 88, JobLimit 78, CompleteJob 89, Preempt 95, Unpreempt 96,
// JobStep 128, SendMasterPort 163, SignalJob 219, CkptOrder 94, CkptUpdate 93) and on COMMDIR/.<pid>_pos_sun
// (open connections handed over by the execution daemon: 76, 130 and 167 from a peer of the step's tasks,
// each served by the step's task manager, StepRun::serveConnection). Its own transactions go to the execution
// daemon's Unix-domain socket COMMDIR/startd_unix_stream and, for the executable, to the job manager of the
// job.
//
// The road of a step (StepRun.h): the job (SendJobStep 88), status STARTING (63), for a parallel step the
// order to start (InitiateExec 64), the executable (SendExecutable 59 to the job manager), the tasks as the
// owner (OwnerTask.h), status RUNNING, the tasks' end (UserTasksTerminated 117), the final status with the
// exit status and the usage, clean-up; then the program ends.
//
// The execution daemon's orders while the step runs (StepRun.h): JobLimit 78, SignalJob 219, CompleteJob
// 89, Preempt 95 and Unpreempt 96. The tasks run with the process limits of the step's class; a soft limit
// that JobLimit names (CPU, wall clock) sends them SIGXCPU, a hard one kills them. The first machine of a
// parallel step of several machines starts the step's tasks on the others (RemoteTasks.h).
//
// Signals: SIGINT and SIGQUIT kill the tasks (the step is removed), SIGTERM and SIGTSTP end them (SIGTERM,
// then SIGKILL after a grace period; the step is vacated), SIGUSR2 vacates it the same way (the execution
// daemon's vacate after a checkpoint and flush), SIGUSR1 stops and SIGCONT continues them. Each reaches the
// task's whole process group. A checkpoint order (94) reaches the tasks as SIGUSR2 (StepRun::checkpoint).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/thread/Event.h"

class Job;
class Machine;
class Step;
class StepRun;

class Starter : public KzNetProcess {
public:
    Starter();
    ~Starter() override;

    static Starter* theStarter() { return static_cast<Starter*>(theNetProcess); }

    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void usage() override;
    int transactionOrigin() override { return KIND_STARTER; }
    const char* netprocessUnixPath() override;
    int unixSocketMode() override { return 0600; }
    void form_logfilename(string& name) override;
    string get_debugflags() override;
    void set_sigs() override;
    void handleSigterm() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    const std::string& stepId() const { return step_id_; }
    // A prestarted starter learns its step id from the job it is handed: false when the id is not a plain
    // name (it names the step's directory).
    bool adoptStepId(const std::string& id);
    bool recovery() const { return recovery_; }
    // PARALLEL_RECOVERY_WINDOW of the configuration in force (seconds; 60 when 0 or less).
    int parallelRecoveryWindow() const { return recovery_window_; }
    static constexpr int kDefaultRecoveryWindow = 60;
    // The execution daemon's Unix-domain stream socket.
    std::string startdSocket();
    // <COMMDIR>/.<pid><suffix>.
    std::string ownSocket(const char* suffix);
    // The execute directory of the configuration (empty when none is set).
    std::string executeDirectory() const;
    // The spool directory of the configuration, where the switch adapters' state files lie.
    const std::string& spoolDirectory() const { return spool_dir_; }

    // The step the execution daemon handed over by JobStep (128): false when the starter already has one.
    bool takePushedJob(Job* job);
    // InitiateExec (64) arrived.
    void initiate();
    // The master task's port and host (163).
    void masterPort(int port, const std::string& host);

    StepRun& run() { return *run_; }

private:
    // The body of the step's thread.
    static void runEntry(void* starter);
    // The descriptor hand-over socket's thread.
    static void positionEntry(void* starter);
    void receiveDescriptors();
    // A connection handed over (the transaction code it came with) goes to the step's task manager.
    void serveHandedConnection(int fd, int code);
    std::string step_id_;
    bool recovery_ = false;
    int recovery_window_ = kDefaultRecoveryWindow;
    int protocol_ = 211;
    std::string execute_dir_;
    std::string spool_dir_;
    // The machines the job may name (see config()).
    std::vector<Ref<Machine>> machines_;
    std::string unix_path_;
    std::unique_ptr<StepRun> run_;
    int pos_fd_ = -1;
    std::string pos_path_;
};

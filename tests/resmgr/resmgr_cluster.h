// A private cluster for the resource manager's multi-process tests: a temporary directory with the master
// configuration file and a configuration segment of the test's own, free ports, the spool, the logs, and the
// programs started as children with the suite's munged: Kelda_resource_mgr, and for the end-to-end tests the
// job manager (Kelda_schedd) and the negotiator stand-in.
//
// The test process speaks as the node daemons: a DaemonClient connects as root with a daemon kind and a
// host name of its choosing in its credential (what a daemon of that host writes there), so one test can
// be the execution daemons of several machines. A Listener stands in for what the resource manager calls:
// the local master (193), a registered scheduler (203 events), a job manager's registrations (210) and an
// interactive job's API process told of the job's new job manager (156).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"

class Job;
class KzMachine;
class RmEvent;

namespace resmgr_test {

constexpr int kWaitMs = 20000;

// The daemons and stand-ins the cluster starts.
using Process = harness::Child;

// What a Listener received: the transaction code, the sender's identity, and what the body said.
struct Received {
    int code = 0;
    int sender_uid = -1;
    int sender_kind = 0;
    std::string sender_host;
    // 203: the event's name, kind and target; 210: the action and the ids of the registrations.
    std::string event;
    int kind = -1;
    std::string target;
    int action = -1;
    std::vector<std::string> ids;
    // The job ids of an AddJob or AllJobs event, the machine names of a machine event.
    std::vector<std::string> names;
};

class Listener {
public:
    Listener();
    ~Listener();
    bool start();
    void stop();
    int port() const { return port_; }
    std::vector<Received> received();
    // The received transactions of that code (and event name, for 203), in order.
    std::vector<Received> of(int code, const std::string& event = std::string());
    bool waitFor(const std::function<bool()>& condition, int timeout_ms = kWaitMs);

private:
    void acceptLoop();
    void serve(int fd);

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::vector<Received> received_;
    std::vector<std::thread> threads_;
    std::vector<int> open_;
};

// The node daemons' side: one connection as root with that kind and credential host.
class DaemonClient {
public:
    DaemonClient(int port, int kind, const std::string& host);
    ~DaemonClient();
    bool ok() const { return ok_; }
    frame_test::Client& client() { return c_; }
    // Starts a transaction with the route word of this daemon to the resource manager.
    bool begin(int code);

private:
    frame_test::Client c_;
    int kind_;
    bool ok_ = false;
};

// StartdInfo (20): the machine group instance (a tagged object of the type the execution daemon sends) and
// the machine, in one counted buffer. The instance carries level (the daemon's release) when one is given:
// the resource manager puts machines of one level into one instance of their group.
bool send_startd_info(int port, const std::string& host, KzMachine& machine, const std::string& level = "");
// ScheddInfo (19) with the job manager's state; or with what the machine holds (state and job counts).
bool send_schedd_info(int port, const std::string& host, int schedd_state);
bool send_schedd_info(int port, const std::string& host, KzMachine& machine);
// ScheddReset (22): the key range start the resource manager answers, -1 when none came.
int schedd_reset(int port, const std::string& host, int kind = 2);
// An empty notice: ScheddShutdown (24) or StartdShutdown (27).
bool send_notice(int port, int kind, const std::string& host, int code);
// RegisterScheduler (202) as the process's own user: the reply, -1 when none came.
int register_scheduler(int port, const std::string& id, int listener_port, bool unregister = false);
// RmApiEvent (203) as the job manager of host: the acknowledgement (0), -1 when none came.
int send_event(int port, const std::string& host, RmEvent& event);
using harness::as_user;

// A job of that owner with steps; the job's id is host.number.
Job* make_job(const std::string& host, int number, int steps, const std::string& owner, int uid);

class Cluster {
public:
    Cluster();
    ~Cluster();

    // The configuration text; extra goes to the top level.
    std::string configuration(const std::string& extra = "") const;
    std::string writeConfiguration(const std::string& extra = "");
    void startResmgr(const std::vector<std::string>& options = {});
    bool waitResmgr() const;
    void startSchedd();
    void startNegotiator();
    std::string log() const { return harness::read_file(logFile); }
    std::string scheddLog() const { return harness::read_file(scheddLogFile); }
    int occurrences(const std::string& text) const;
    bool waitForLog(const std::string& text, int timeout_ms = kWaitMs) const;
    bool waitForScheddLog(const std::string& text, int timeout_ms = kWaitMs) const;
    // Runs kzrq with the words as uid (-1: this process's user); its outcome.
    harness::Outcome kzrq(const std::vector<std::string>& words, int uid = -1);
    harness::Outcome kzrstatus(const std::vector<std::string>& words, int uid = -1);
    // Runs a command of the cluster with the words as uid (-1: this process's user); its outcome.
    harness::Outcome command(const char* program, const std::vector<std::string>& words, int uid = -1);
    // kzsubmit of a job command file text as root; the job id, empty when it was refused.
    std::string submit(const std::string& jcf);

    harness::TempDir dir{"kelda-resmgr", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    std::string spool, logFile, scheddLogFile, host;
    int port = 0, scheddPort = 0, scheddStatusPort = 0, negotiatorPort = 0, collectorPort = 0;
    // The master's port: the test's Listener stands in for the master.
    Listener master;
    int updateInterval = 300;
    // More lines for the stanzas of nodeA, nodeB and nodeC, by machine name.
    std::map<std::string, std::string> machineLines;
    // The resource manager's debug flags (the tests read what they log).
    std::string resmgrDebug = "D_SCHEDULER D_TRANSACTION";
    Process resmgr, schedd, negotiator;
};

}  // namespace resmgr_test

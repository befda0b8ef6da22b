// A one-node cluster of the real programs for the end-to-end tests: the negotiator stand-in, Kelda_schedd,
// Kelda_startd with Kelda_starter as its starter, the test mail program, a private configuration segment,
// ports and directories, on this host under its system name (the starter, which the execution daemon starts
// without options, takes that name too). The suite's munged serves every program.
//
// Jobs come from kzsubmit run by an ordinary user (nobody), or, for owners that cannot run here, from the
// test itself (root may submit for anyone): the job command file parsed and sent as kzsubmit does, with the
// job changed on the way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"
#include "tests/road/road_history.h"

class Job;

namespace road {

constexpr int kWaitMs = 60000;

class Cluster {
public:
    Cluster();
    ~Cluster();

    // Writes the configuration and starts the three daemons (without the execution daemon when with_startd
    // is false: jobs then arrive and wait); false (with the logs in why) when one of them did not come up.
    bool start(std::string& why, bool with_startd = true);
    // Starts the execution daemon (again); false when it did not come up.
    bool startStartd();
    // Starts the negotiator stand-in (again, after negotiator.kill()); false when it did not come up.
    bool startNegotiator();
    // Stops the daemons (SIGTERM, their own shutdown).
    void stop();

    // kzsubmit FILE as the user, from the user's directory; the job id, empty when it failed (output in why).
    std::string submit(const std::string& jcf_name, std::string& why);
    // The job command file (in the user's directory) parsed for the user and sent by the test, after
    // change(job) ran. The job id, or empty with the reason.
    std::string submitChanged(const std::string& jcf_name, const std::function<void(Job&)>& change,
                              std::string& why);

    // Writes a file into the user's directory, the user's own.
    void userFile(const std::string& name, const std::string& text, mode_t mode = 0644);
    std::string userPath(const std::string& name) const { return user_dir + "/" + name; }

    // The history records so far.
    std::vector<HistoryRecord> history() const { return read_history(history_file); }
    bool waitHistory(size_t count, int timeout_ms = kWaitMs) const;
    // Every message the mail program stored.
    std::vector<std::string> mails() const;
    // Entries of the execute directory other than its "terminated" directory.
    std::vector<std::string> executeLeftovers() const;
    // The execution daemon's children that are idle prestarted starters (started without a step id).
    std::vector<pid_t> prestartedStarters() const;
    // True when the job queue holds the job of that number (read with the job manager stopped).
    bool jobQueued(int number) const;
    // The groups of the stored job's credential (read with the job manager stopped); empty when the job or
    // its credential is missing.
    std::vector<int> queuedJobGroups(int number) const;

    // The logs, for failure messages.
    std::string logs() const;
    // What the daemons of this tree lack for the road, as their logs show it (empty when nothing is
    // missing): a negotiator that does not schedule, an execution daemon that refuses tree start orders.
    std::string roadMissing() const;

    harness::TempDir dir{"road", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    std::string host;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user = "nobody";
    std::string user_dir;
    std::string spool;
    std::string execute;
    std::string comm;
    std::string mail_dir;
    std::string history_file;
    int schedd_port = 0;
    int status_port = 0;
    int startd_port = 0;
    int startd_dgram_port = 0;
    int negotiator_port = 0;
    int collector_port = 0;
    int master_port = 0;
    // The most steps the machine runs at once (MAX_STARTERS).
    int max_starters = 2;
    // The starters kept ready (PRESTARTED_STARTERS); the configuration's default when negative.
    int prestarted_starters = -1;
    // More of the configuration (stanzas), written after the machine stanza.
    std::string extra_config;
    harness::Child negotiator;
    harness::Child schedd;
    harness::Child startd;
};

}  // namespace road

// Negotiator: the central manager's program (Kelda_negotiator), daemon kind KIND_CENTRAL_MANAGER. It listens
// on the negotiator port and on the collector port, takes what the job managers report (their machine
// records, their new jobs, their resets and shutdowns, their steps' state reports) and keeps it in its
// CollectorStore, and its Scheduler places the idle steps on the machines of the configuration and orders
// their job managers to start them.
//
// Its options, beside the frame's (NetProcess.h): --negotiator-port=N, --collector-port=N (the frame's
// settings; "any" lets the system choose, the listeners log "Listening on port N (negotiator listener)."
// and "... (collector listener)."), --fair-share-interval=SECONDS, the interval it answers to a machine
// record (0: fair share off), and --schedule-interval=MILLISECONDS, the time between scheduling passes
// (1000 by default; 0: no scheduling, the negotiator is the collector alone). Without --fair-share-interval
// the interval comes from the cluster configuration: 0 unless FAIR_SHARE_TOTAL_SHARES is above 0, then
// FAIR_SHARE_INTERVAL (hours) in seconds; without a configuration (--no-config) it is 0.
#pragma once

#include <memory>

#include "kzrapi/net/KzNetProcess.h"
#include "peers/negotiator/CollectorStore.h"
#include "peers/negotiator/Scheduler.h"

class Negotiator : public KzNetProcess {
public:
    Negotiator();
    ~Negotiator() override;

    int initialize(int argc, char** argv) override;
    void init_params() override;
    int startThreads() override;
    void usage() override;
    int transactionOrigin() override { return KIND_CENTRAL_MANAGER; }

    CollectorStore& store() { return store_; }
    Scheduler& scheduler() { return scheduler_; }
    // The job manager on host reset: its jobs are forgotten, and its job list is asked for (SendAllJobs)
    // when its port is known.
    void jobManagerReset(const string& host);
    // The fair-share interval in seconds that a machine record is answered with (0: fair share off).
    int fairShareInterval() const { return fair_share_interval_; }

    // The interval the cluster configuration in force sets (see above); 0 without a configuration.
    static int configuredFairShareInterval();

private:
    // Starts the stream listener of a port under the listener name; false (logged) when it cannot listen.
    bool listenOn(std::unique_ptr<InetListenInfo>& listener, int port, const char* name);

    CollectorStore store_;
    Scheduler scheduler_{1000};
    int fair_share_interval_ = 0;
    // -1 until --fair-share-interval is given; then it wins over the configuration.
    int fair_share_option_ = -1;
    int schedule_interval_ms_ = 1000;
    std::unique_ptr<InetListenInfo> negotiator_listener_;
    std::unique_ptr<InetListenInfo> collector_listener_;
};

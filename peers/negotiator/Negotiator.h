// Negotiator: the central manager's program (Kelda_negotiator), daemon kind KIND_CENTRAL_MANAGER. For now it
// is the collector side: it listens on the negotiator port and on the collector port, takes what the job
// managers report (their machine records, their new jobs, their resets and shutdowns) and keeps it in its
// CollectorStore. Scheduling comes later.
//
// Its options, beside the frame's (NetProcess.h): --negotiator-port=N, --collector-port=N (the frame's
// settings; "any" lets the system choose, the listeners log "Listening on port N (negotiator listener)."
// and "... (collector listener)."), and --fair-share-interval=SECONDS, the interval it answers to a machine
// record (0: fair share off). Without the option the interval comes from the cluster configuration: 0 unless
// FAIR_SHARE_TOTAL_SHARES is above 0, then FAIR_SHARE_INTERVAL (hours) in seconds; without a configuration
// (--no-config) it is 0.
#pragma once

#include <memory>

#include "kzrapi/net/KzNetProcess.h"
#include "peers/negotiator/CollectorStore.h"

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
    // The fair-share interval in seconds that a machine record is answered with (0: fair share off).
    int fairShareInterval() const { return fair_share_interval_; }

    // The interval the cluster configuration in force sets (see above); 0 without a configuration.
    static int configuredFairShareInterval();

private:
    // Starts the stream listener of a port under the listener name; false (logged) when it cannot listen.
    bool listenOn(std::unique_ptr<InetListenInfo>& listener, int port, const char* name);

    CollectorStore store_;
    int fair_share_interval_ = 0;
    // -1 until --fair-share-interval is given; then it wins over the configuration.
    int fair_share_option_ = -1;
    std::unique_ptr<InetListenInfo> negotiator_listener_;
    std::unique_ptr<InetListenInfo> collector_listener_;
};

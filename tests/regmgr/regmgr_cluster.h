// A private region for the region manager's multi-process tests: a temporary directory with the master
// configuration file and a configuration segment of the test's own, free ports, and the programs of one
// region on loopback addresses:
//   - Kelda_region_mgr on host "localhost", whose machine stanza gives it the interfaces 127.0.1.1/24 and
//     127.0.2.1/24 (all of 127/8 answers on lo);
//   - the negotiator stand-in (central manager) and tests/peers/test_resmgr (resource manager), both on
//     "localhost", and tests/peers/test_master as the master of "localhost";
//   - test execution daemons (tests/peers/test_startd), one per node, each named by its first address and
//     listening for its heartbeat map on that address at the cluster's execution daemon port.
// The mail program is tests/peers/test_mailer, which stores every mail in the directory mail/.
#pragma once

#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

namespace regmgr_test {

constexpr int kWaitMs = 20000;

class Cluster {
public:
    Cluster();
    ~Cluster();

    // The configuration text; region_extra is added to the region stanza r1, extra to the top level.
    std::string configuration(const std::string& region_extra, const std::string& extra) const;
    // Writes it into the segment; empty, or the error.
    std::string writeConfiguration(const std::string& region_extra = "", const std::string& extra = "");

    // The stand-ins of the managers and the master; each waits until it listens.
    void startManagers();
    // A second resource manager stand-in on address (same port), logging to file.
    void startResourceManager(harness::Child& p, const std::string& address, const std::string& file);
    void startRegionManager();
    // Waits for the banner and the stream listener.
    bool waitStarted();

    // A test execution daemon named name (its first address) with the adapters file's lines, listening on
    // listen_address (empty: on name).
    harness::Child& startNode(const std::string& name, const std::string& adapters,
                              const std::string& listen_address = "");
    // Replaces a node's adapters file (the node reads it on SIGHUP).
    void writeAdapters(const std::string& name, const std::string& adapters);
    harness::Child& node(const std::string& name) { return *nodes_.at(name); }

    // Log files by short name: "regmgr", "cm", "rm", "master", or a node's name.
    std::string file(const std::string& name) const;
    std::string log(const std::string& name) const;
    int count(const std::string& name, const std::string& text) const;
    // Waits until text occurs at least times times in the log.
    bool waitFor(const std::string& name, const std::string& text, int times = 1,
                 int timeout_ms = kWaitMs) const;
    // Sends SIGUSR2 to the region manager and answers the dump it logs (between the two SIGUSR2 lines).
    std::string dump();
    // The mails stored so far, each whole.
    std::vector<std::string> mails() const;

    harness::TempDir dir{"kelda-regmgr", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    int streamPort = 0;
    int heartbeatPort = 0;
    int startdPort = 0;
    int masterPort = 0;
    int negotiatorPort = 0;
    int collectorPort = 0;
    int resourceManagerPort = 0;
    // The region manager's debug categories, and the adapter stanzas of its machine.
    std::string debug = "D_STEP D_SCHEDULER D_TRANSACTION";
    std::string ownAdapters =
        "    adapter lo1 {\n        INTERFACE_ADDRESS = 127.0.1.1\n        INTERFACE_NETMASK = "
        "255.255.255.0\n    }\n"
        "    adapter lo2 {\n        INTERFACE_ADDRESS = 127.0.2.1\n        INTERFACE_NETMASK = "
        "255.255.255.0\n    }\n";
    harness::Child regmgr;
    harness::Child negotiator;
    harness::Child resmgr;
    harness::Child master;

private:
    std::map<std::string, std::unique_ptr<harness::Child>> nodes_;
    int dumps_ = 0;
};

}  // namespace regmgr_test

// The test execution daemons of the job manager's benchmarks: one tests/peers/test_startd per machine
// name, each on its loopback address, logging into the cluster's directory.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/schedd/schedd_cluster.h"

namespace bench {

struct StartdFleet {
    std::vector<std::unique_ptr<schedd_test::Process>> daemons;
    std::vector<std::string> logs;

    // Starts program for every name with the options; false (said on standard error, naming who) when one
    // does not report ready within 30 s.
    bool start(const char* who, const char* program, schedd_test::Cluster& cluster,
               const std::vector<std::string>& names, const std::vector<std::string>& options) {
        for (const std::string& name : names) {
            logs.push_back(cluster.dir.file("startd-" + name + ".log"));
            daemons.push_back(std::make_unique<schedd_test::Process>());
            std::vector<std::string> argv = {program, "-f", "--machine=" + name,
                                             "--munge-socket=" + harness::SuiteMunged::socket(),
                                             "--log=" + logs.back()};
            argv.insert(argv.end(), options.begin(), options.end());
            daemons.back()->start(argv, logs.back() + ".out");
        }
        for (size_t i = 0; i < names.size(); ++i) {
            if (!harness::eventually(
                    [&] { return harness::count_of(harness::read_file(logs[i]), "TEST_STARTD: ready") == 1; },
                    30000)) {
                std::fprintf(stderr, "%s: execution daemon %s did not start\n", who, names[i].c_str());
                return false;
            }
        }
        return true;
    }

    void kill() {
        for (auto& d : daemons) {
            d->kill();
        }
    }
};

}  // namespace bench

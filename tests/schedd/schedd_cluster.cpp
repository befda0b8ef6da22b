#include "tests/schedd/schedd_cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace schedd_test {

void Process::start(const std::vector<std::string>& words, const std::string& output) {
    pid_ = harness::spawn(words, output);
    status_ = -1;
}

bool Process::alive() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return false;
    }
    return true;
}

int Process::waitExit(int timeout_ms) {
    if (!harness::eventually([&] { return !alive(); }, timeout_ms)) {
        return -1;
    }
    return status_;
}

void Process::signal(int sig) {
    if (pid_ > 0) {
        ::kill(pid_, sig);
    }
}

void Process::kill() {
    if (pid_ > 0) {
        harness::kill_and_reap(pid_);
        pid_ = -1;
    }
}

Cluster::Cluster() {
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    spool = dir.file("spool");
    logFile = dir.file("ScheddLog");
    ::mkdir(spool.c_str(), 0755);
    streamPort = harness::free_port(SOCK_STREAM);
    statusPort = harness::free_port(SOCK_STREAM);
    negotiatorPort = harness::free_port(SOCK_STREAM);
    collectorPort = harness::free_port(SOCK_STREAM);
    resourceManagerPort = harness::free_port(SOCK_STREAM);
}

Cluster::~Cluster() {
    schedd.kill();
}

std::string Cluster::configuration(const std::string& extra) const {
    return "CLUSTER_NAME = scheddtest\n"
           "CENTRAL_MANAGER_LIST = localhost\n"
           "RESOURCE_MGR_LIST = localhost\n"
           "SPOOL = " +
           spool +
           "\n"
           "COMM = " +
           dir.file("comm") +
           "\n"
           "SCHEDD_LOG = " +
           logFile +
           "\n"
           "SCHEDD_DEBUG = D_STEP\n"
           "SCHEDD_STREAM_PORT = " +
           std::to_string(streamPort) +
           "\n"
           "SCHEDD_STATUS_PORT = " +
           std::to_string(statusPort) +
           "\n"
           "NEGOTIATOR_STREAM_PORT = " +
           std::to_string(negotiatorPort) +
           "\n"
           "COLLECTOR_DGRAM_PORT = " +
           std::to_string(collectorPort) +
           "\n"
           "RESOURCE_MGR_STREAM_PORT = " +
           std::to_string(resourceManagerPort) + "\n" + extra + "machine localhost {\n}\n";
}

std::string Cluster::writeConfiguration(const std::string& extra) {
    return segment->write(configuration(extra));
}

void Cluster::startSchedd(const std::vector<std::string>& extra_options) {
    std::vector<std::string> words = {KELDA_SCHEDD, "-f", "--munge-socket=" + harness::SuiteMunged::socket(),
                                      "--shutdown-wait=2000"};
    words.insert(words.end(), extra_options.begin(), extra_options.end());
    schedd.start(words, dir.file("schedd.out"));
}

std::string Cluster::log() const {
    return harness::read_file(logFile);
}

int Cluster::occurrences(const std::string& text) const {
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

bool Cluster::waitForLog(const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

bool Cluster::waitStarted() const {
    return waitForLog("KELDA_SCHEDD STARTING UP") &&
           waitForLog("Listening on port " + std::to_string(statusPort)) &&
           waitForLog("Listening on port " + std::to_string(streamPort));
}

}  // namespace schedd_test

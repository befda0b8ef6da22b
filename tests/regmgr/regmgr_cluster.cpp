#include "tests/regmgr/regmgr_cluster.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace regmgr_test {

namespace {

// Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
int occurrences(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

Cluster::Cluster() {
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    ::mkdir(dir.file("comm").c_str(), 0755);
    ::mkdir(dir.file("mail").c_str(), 0755);
    // Ports are chosen here but bound later by the daemons. Heartbeats travel as datagrams, so
    // their port is looked for among datagram sockets.
    streamPort = harness::free_port(SOCK_STREAM);
    heartbeatPort = harness::free_port(SOCK_DGRAM);
    startdPort = harness::free_port(SOCK_STREAM);
    masterPort = harness::free_port(SOCK_STREAM);
    negotiatorPort = harness::free_port(SOCK_STREAM);
    collectorPort = harness::free_port(SOCK_STREAM);
    resourceManagerPort = harness::free_port(SOCK_STREAM);
}

Cluster::~Cluster() {
    // The region manager goes first, so it is no longer there to react to the nodes disappearing.
    regmgr.kill();
    for (auto& n : nodes_) {
        n.second->kill();
    }
}

// extra lands among the global keywords, region_extra inside the region stanza and ownAdapters
// inside the machine stanza. Nothing is added after these texts, so each must end its own last
// line, as line() does: ("COMM", "/x") becomes "COMM = /x" and a newline.
std::string Cluster::configuration(const std::string& region_extra, const std::string& extra) const {
    auto line = [](const char* keyword, const std::string& value) {
        return std::string(keyword) + " = " + value + "\n";
    };
    std::string text = line("CLUSTER_NAME", "regiontest") + line("CENTRAL_MANAGER_LIST", "localhost") +
                       line("RESOURCE_MGR_LIST", "localhost") + line("KELDA_ADMIN", "root") +
                       line("MAIL", std::string(TEST_MAILER) + " -t " + dir.file("mail")) +
                       line("COMM", dir.file("comm")) + line("REGION_MGR_LOG", file("regmgr")) +
                       line("REGION_MGR_DEBUG", debug) +
                       line("REGION_MGR_STREAM_PORT", std::to_string(streamPort)) +
                       line("ADAPTER_HEARTBEAT_PORT", std::to_string(heartbeatPort)) +
                       line("STARTD_STREAM_PORT", std::to_string(startdPort)) +
                       line("MASTER_STREAM_PORT", std::to_string(masterPort)) +
                       line("NEGOTIATOR_STREAM_PORT", std::to_string(negotiatorPort)) +
                       line("COLLECTOR_DGRAM_PORT", std::to_string(collectorPort)) +
                       line("RESOURCE_MGR_STREAM_PORT", std::to_string(resourceManagerPort)) + extra;
    text += "machine localhost {\n    REGION = r1\n" + ownAdapters + "}\n";
    text += "region r1 {\n    REGION_MGR_LIST = localhost\n" + region_extra + "}\n";
    return text;
}

std::string Cluster::writeConfiguration(const std::string& region_extra, const std::string& extra) {
    // These apply only when region_extra is empty. A caller that passes its own text replaces both
    // and must repeat those it still wants.
    std::string defaults = "    ADAPTER_HEARTBEAT_INTERVAL = 1\n    ADAPTER_HEARTBEAT_RETRIES = 3\n";
    return segment->write(configuration(region_extra.empty() ? defaults : region_extra, extra));
}

std::string Cluster::file(const std::string& name) const {
    if (name == "regmgr") {
        return dir.file("RegionMgrLog");
    }
    return dir.file(name + ".log");
}

std::string Cluster::log(const std::string& name) const {
    return harness::read_file(file(name));
}

int Cluster::count(const std::string& name, const std::string& text) const {
    return occurrences(log(name), text);
}

// Counts over the whole log, not from the moment of the call, so a text already there satisfies it
// at once. To wait for a repeat, ask for a higher total, such as times = 2 for the second.
bool Cluster::waitFor(const std::string& name, const std::string& text, int times, int timeout_ms) const {
    return harness::eventually([&] { return count(name, text) >= times; }, timeout_ms);
}

void Cluster::startManagers() {
    const std::string munge = "--munge-socket=" + harness::SuiteMunged::socket();
    negotiator.start({KELDA_NEGOTIATOR, "-f", "--no-config", munge, "--listen-address=127.0.0.1",
                      "--negotiator-port=" + std::to_string(negotiatorPort),
                      "--collector-port=" + std::to_string(collectorPort), "--log=" + file("cm")},
                     dir.file("cm.out"));
    // Returns only after its own wait for the listening line; the negotiator comes up meanwhile
    // and is checked below.
    startResourceManager(resmgr, "127.0.0.1", "rm");
    master.start({TEST_MASTER, "-f", "--no-config", munge, "--listen-address=127.0.0.1",
                  "--stream-port=" + std::to_string(masterPort), "--log=" + file("master")},
                 dir.file("master.out"));
    // A failed ASSERT_TRUE leaves only this function, so the calling test runs on unless it checks
    // for the failure itself.
    ASSERT_TRUE(waitFor("cm", "Ready:")) << log("cm");
    ASSERT_TRUE(waitFor("master", "Listening on port " + std::to_string(masterPort))) << log("master");
}

// The port is the same for each resource manager, so a second one needs another address, and
// another name to keep its log apart.
void Cluster::startResourceManager(harness::Child& p, const std::string& address, const std::string& name) {
    p.start({TEST_RESMGR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--listen-address=" + address, "--stream-port=" + std::to_string(resourceManagerPort),
             "--log=" + file(name)},
            dir.file(name + ".out"));
    ASSERT_TRUE(waitFor(name, "Listening on port " + std::to_string(resourceManagerPort))) << log(name);
}

// Does not wait for the daemon; waitStarted does that.
void Cluster::startRegionManager() {
    regmgr.start({KELDA_REGION_MGR, "-f", "--machine=localhost",
                  "--munge-socket=" + harness::SuiteMunged::socket(), "--shutdown-wait=2000"},
                 dir.file("regmgr.out"));
}

// The heartbeat line is waited for only when the debug setting contains D_STEP; otherwise the two
// earlier lines are enough. The first line that times out ends the check.
bool Cluster::waitStarted() {
    return waitFor("regmgr", "KELDA_REGION_MANAGER_DAEMON STARTING UP") &&
           waitFor("regmgr", "Listening on port " + std::to_string(streamPort) + " (stream listener)") &&
           (debug.find("D_STEP") == std::string::npos ||
            waitFor("regmgr",
                    "HB: Heartbeat listen thread is listening on " + std::to_string(heartbeatPort)));
}

void Cluster::writeAdapters(const std::string& name, const std::string& adapters) {
    frame_test::ConfigSegment::write_file(dir.file(name + ".adapters"), adapters);
}

// The name serves as machine name, file name and, without listen_address, the address to listen
// on. Nodes share startdPort, so those running together need different addresses. The adapters
// file is written first because the daemon reads it for its first report.
harness::Child& Cluster::startNode(const std::string& name, const std::string& adapters,
                                   const std::string& listen_address) {
    writeAdapters(name, adapters);
    auto p = std::make_unique<harness::Child>();
    p->start({TEST_STARTD, "-f", "--no-config", "--machine=" + name,
              "--munge-socket=" + harness::SuiteMunged::socket(),
              "--listen-address=" + (listen_address.empty() ? name : listen_address),
              "--stream-port=" + std::to_string(startdPort), "--region-manager=localhost",
              "--region-manager-port=" + std::to_string(streamPort),
              "--adapters=" + dir.file(name + ".adapters"), "--log=" + file(name)},
             dir.file(name + ".out"));
    // The reference is taken before the move and stays valid because the map holds the pointer,
    // not the object. Starting the same name again replaces that pointer and destroys the earlier
    // Child, which ends the reference.
    harness::Child& ref = *p;
    nodes_[name] = std::move(p);
    return ref;
}

std::string Cluster::dump() {
    const std::string mark = "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*";
    // A dump is enclosed by two marks, so the total expected grows by 2: the third dump waits for
    // 6. A SIGUSR2 sent to the region manager by other means would upset this count.
    dumps_ += 2;
    regmgr.signal(SIGUSR2);
    if (!waitFor("regmgr", mark, dumps_)) {
        return std::string();
    }
    std::string all = log("regmgr");
    size_t end = all.rfind(mark);
    // Searching back from end - 1 finds the opening mark of the last dump. The result includes
    // that mark and stops before the closing one.
    size_t begin = all.rfind(mark, end - 1);
    return begin == std::string::npos ? std::string() : all.substr(begin, end - begin);
}

std::vector<std::string> Cluster::mails() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.file("mail").c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind("mail-", 0) == 0) {
                names.push_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    // readdir promises no order, so the names are sorted as text to give the mails in a repeatable
    // order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) {
        out.push_back(harness::read_file(dir.file("mail") + "/" + n));
    }
    return out;
}

}  // namespace regmgr_test

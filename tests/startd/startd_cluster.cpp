/*
 * Runs a real execution daemon in a private directory and talks to it as its peers would. Cluster
 * chooses paths and ports, renders them into a configuration, and starts child processes whose
 * readiness is judged by polling their log files. The send functions build a payload, open one
 * client connection, and return the daemon's integer answer or -100. A test runs start_suite
 * first, then writes the configuration, starts the daemon and waits for it before sending.
 * ScheddStandIn plays the job manager and keeps its log in the same cluster directory.
 */
#include "tests/startd/startd_cluster.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"

namespace startd_test {

// The paths all derive from dir, whose member initializer has already run when this body starts.
Cluster::Cluster() {
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    logFile = dir.file("StartdLog");
    execute = dir.file("execute");
    comm = dir.file("comm");
    mail = dir.file("mail");
    ::mkdir(execute.c_str(), 0755);
    ::mkdir(comm.c_str(), 0755);
    ::mkdir(mail.c_str(), 0755);
    // Ports are fixed once here because configuration() writes them for the daemon while the start
    // functions pass the same numbers to the peers. Changing one after writeConfiguration would
    // leave the two sides disagreeing.
    streamPort = harness::free_port(SOCK_STREAM);
    dgramPort = harness::free_port(SOCK_DGRAM);
    negotiatorPort = harness::free_port(SOCK_STREAM);
    collectorPort = harness::free_port(SOCK_STREAM);
    resourceManagerPort = harness::free_port(SOCK_STREAM);
    masterPort = harness::free_port(SOCK_STREAM);
}

// The children are killed in the body, so they are stopped before the members are destroyed, dir
// with their logs and sockets among them.
Cluster::~Cluster() {
    startd.kill();
    collector.kill();
    resourceManager.kill();
    master.kill();
}

// Both extras are pasted in unchanged, so each line in them must bring its own newline. An extra
// of "A = b" without one would run into the text "machine localhost {" that follows it.
std::string Cluster::configuration(const std::string& extra, const std::string& machine_extra) const {
    auto line = [](const std::string& k, const std::string& v) { return k + " = " + v + "\n"; };
    return line("CLUSTER_NAME", "startdtest") + line("CENTRAL_MANAGER_LIST", centralManager) +
           line("RESOURCE_MGR_LIST", "localhost") + line("KELDA_ADMIN", admins) +
           line("MAIL", std::string(TEST_MAILER) + " " + mail) + line("RELEASEDIR", dir.path()) +
           line("LOG", dir.path()) + line("EXECUTE", execute) + line("COMM", comm) +
           line("STARTD_LOG", logFile) + line("STARTER_LOG", dir.file("StarterLog")) +
           line("STARTD_DEBUG", debug) + line("STARTER", starter) +
           line("STARTD_STREAM_PORT", std::to_string(streamPort)) +
           line("STARTD_DGRAM_PORT", std::to_string(dgramPort)) +
           line("NEGOTIATOR_STREAM_PORT", std::to_string(negotiatorPort)) +
           line("COLLECTOR_DGRAM_PORT", std::to_string(collectorPort)) +
           line("RESOURCE_MGR_STREAM_PORT", std::to_string(resourceManagerPort)) +
           line("MASTER_STREAM_PORT", std::to_string(masterPort)) + extra + "machine localhost {\n" +
           machine_extra + "}\n";
}

// The text is rendered from the fields as they are now, so a test that changes debug, admins,
// starter or centralManager does so before this call.
std::string Cluster::writeConfiguration(const std::string& extra, const std::string& machine_extra) {
    return segment->write(configuration(extra, machine_extra));
}

// Returns without waiting for the daemon to serve; waitStarted does that.
void Cluster::startStartd(const std::vector<std::string>& extra_options) {
    std::vector<std::string> words = {startdProgram,
                                      "-f",
                                      "-c",
                                      comm,
                                      "--machine=localhost",
                                      "--munge-socket=" + harness::SuiteMunged::socket(),
                                      "--shutdown-wait=2000"};
    // Further options follow the standard ones on the command line.
    words.insert(words.end(), extra_options.begin(), extra_options.end());
    // The second argument is the file that output() reads back.
    startd.start(words, dir.file("startd.out"));
}

bool Cluster::startCollector() {
    collector.start({KELDA_NEGOTIATOR, "-f", "--no-config", "--machine=localhost",
                     "--munge-socket=" + harness::SuiteMunged::socket(),
                     "--negotiator-port=" + std::to_string(negotiatorPort),
                     "--collector-port=" + std::to_string(collectorPort), "--log=" + dir.file("cm.log")},
                    dir.file("cm.out"));
    // Polls until the text appears, and gives false if it has not done so within kWaitMs.
    return harness::eventually([&] { return collectorLog().find("Ready:") != std::string::npos; }, kWaitMs);
}

bool Cluster::startResourceManager() {
    resourceManager.start(
        {TEST_RESMGR, "-f", "--no-config", "--machine=localhost",
         "--munge-socket=" + harness::SuiteMunged::socket(),
         "--stream-port=" + std::to_string(resourceManagerPort), "--log=" + dir.file("rm.log")},
        dir.file("rm.out"));
    // The port belongs to the searched text, so the wait is for this cluster's own listener.
    return harness::eventually(
        [&] {
            return resourceManagerLog().find("Listening on port " + std::to_string(resourceManagerPort)) !=
                   std::string::npos;
        },
        kWaitMs);
}

bool Cluster::startMaster() {
    master.start({TEST_MASTER, "-f", "--no-config", "--machine=localhost",
                  "--munge-socket=" + harness::SuiteMunged::socket(),
                  "--stream-port=" + std::to_string(masterPort), "--log=" + dir.file("master.log")},
                 dir.file("master.out"));
    return harness::eventually(
        [&] {
            return masterLog().find("Listening on port " + std::to_string(masterPort)) != std::string::npos;
        },
        kWaitMs);
}

// Reads the file afresh on each call, which lets the polling waits see lines added since the last
// look.
std::string Cluster::log() const {
    return harness::read_file(logFile);
}

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2. An empty part matches at each position and at the end, giving the text's length plus
// one.
int Cluster::count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Text already in the log satisfies this at once. To wait for a repeat of a message, compare
// count() before and after instead.
bool Cluster::waitForLog(const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

// The two waits run in turn, each with its own kWaitMs, so a failing start can take up to about 30
// seconds to report. The second is skipped when the banner never comes.
bool Cluster::waitStarted() const {
    return waitForLog("KELDA_STARTD STARTING UP") &&
           waitForLog("Listening on port " + std::to_string(streamPort) + " (stream listener)");
}

// Runs before any daemon is started, since a child inherits the environment as it stands at its
// start. The munged comes first because its socket path is what gets exported, replacing any value
// already set.
void start_suite() {
    harness::SuiteMunged::start();
    MungeCredential::setLocalHost("localhost");
    register_model_allocators();
    ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
}

// The environment variable stays set; the next start_suite overwrites it.
void stop_suite() {
    harness::SuiteMunged::stop();
}

namespace {

// Tree message 103 with payload from localhost to localhost and then children, sent as the daemon kind given
// with the communique's flag: the daemon's answer, or -100.
int send_tree_payload(int stream_port, HierarchicalData* payload, int kind, int flag = 0,
                      const std::vector<std::string>& children = {}) {
    std::unique_ptr<HierarchicalCommunique> hc(new HierarchicalCommunique(kind, KIND_STARTD, flag));
    // localhost goes in ahead of the children, so the daemon under test is the first destination
    // and the others follow in the order given.
    hc->destination(string("localhost"));
    for (const std::string& child : children) {
        hc->destination(string(child.c_str()));
    }
    hc->originator(string("localhost"));
    // Callers pass a freshly allocated payload and do not touch it again afterwards.
    hc->data(payload);
    frame_test::Client c;
    int answer = -100;
    // Each step runs only if the one before it succeeded: connect, open the message, encode the
    // communique, send, await the reply, decode the answer. A failure anywhere falls through to
    // the literal -100, so a half-decoded answer is never returned.
    if (c.connectTcp(stream_port, kind) && c.begin(HierarchicalCommunique::kMessageCode, kind, KIND_STARTD) &&
        hc->route(c.stream()) && c.send() && c.reply() && c.stream().route(answer)) {
        return answer;
    }
    return -100;
}

}  // namespace

// Uses the default flag 0 and no children, so localhost is the sole destination.
int send_tree_master_port(int stream_port, const std::string& step_id, int port, const std::string& host,
                          int kind) {
    return send_tree_payload(stream_port, new HierMasterPort(step_id.c_str(), port, host.c_str()), kind);
}

int send_tree_job_order(int stream_port, const std::string& step_id, int command, long long dispatch_time,
                        int kind, int preempt) {
    auto* order = new HierJobCmd();
    order->stepId(step_id.c_str());
    order->command(command);
    order->dispatchTime(dispatch_time);
    order->preempt(preempt);
    return send_tree_payload(stream_port, order, kind);
}

}  // namespace startd_test

namespace startd_test {

namespace {

// The job of the start orders: step <n>.0 of job localhost.<n>, named mode, owned by nobody, on localhost.
Ref<Job> start_job(const std::string& mode, int n, long long dispatch_time,
                   const std::string& class_name = "") {
    Ref<Job> job(new Job(), "send_start_order");
    job->id(("localhost." + std::to_string(n)).c_str());
    job->number(n);
    job->scheddHost("localhost");
    job->name(mode.c_str());
    auto* owner = new Credential(65534, 65534, "nobody", "nogroup");
    job->credential(*owner);
    auto* step = new Step();
    // With n = 7 the job is localhost.7 and its step localhost.7.0. send_tree_start_order builds
    // the same string for its order, so a change of form here has to be made there too.
    step->id(("localhost." + std::to_string(n) + ".0").c_str());
    step->dispatchTime(dispatch_time);
    auto* vars = new StepVars();
    vars->checkpoint(2);
    vars->className(class_name.c_str());
    step->stepVars(vars);
    Machine* m = Machine::find_machine("localhost", 1);
    // The lookup has to yield a KzMachine, because the association is built from a reference to
    // that type.
    auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m));
    Step::MachineStatusList::cursor_t cursor = nullptr;
    step->machineStatusList().insert_last(a, cursor);
    // The reference is released only once the association made from the machine is in the step's
    // list.
    m->rel_ref("send_start_order");
    job->addStep(step);
    return job;
}

}  // namespace

// The senders take a plain Job&, so the caller keeps the returned Ref until the send has finished.
Ref<Job> make_start_job(const std::string& mode, int n, long long dispatch_time) {
    return start_job(mode, n, dispatch_time);
}

int send_start_order(int stream_port, const std::string& mode, int n, long long dispatch_time, int kind,
                     const std::string& class_name) {
    Ref<Job> job = start_job(mode, n, dispatch_time, class_name);
    return send_job_start_order(stream_port, *job, kind);
}

int send_job_start_order(int stream_port, Job& job, int kind) {
    frame_test::Client c;
    int answer = -100;
    Element* e = &job;
    // Message 3 carries the job directly, without a communique around it; as in the tree sends,
    // the first failing step ends the chain.
    if (c.connectTcp(stream_port, kind) && c.begin(3, kind, KIND_STARTD) && c.stream().route(e) && c.send() &&
        c.reply() && c.stream().route(answer)) {
        return answer;
    }
    return -100;
}

int send_tree_start_order(int stream_port, const std::string& mode, int n, long long dispatch_time,
                          int kind) {
    // The empty list selects the overload with children.
    return send_tree_start_order(stream_port, mode, n, dispatch_time, kind, {});
}

int send_tree_start_order(int stream_port, const std::string& mode, int n, long long dispatch_time, int kind,
                          const std::vector<std::string>& children) {
    // This Ref holds the job until the send returns, as the order is given only a raw pointer to
    // it.
    Ref<Job> job = start_job(mode, n, dispatch_time);
    auto* order = new JobStartOrder(1);
    order->setJob(job.get());
    order->stepId(("localhost." + std::to_string(n) + ".0").c_str());
    // Start orders travel with flag 1, unlike the master-port and job orders, which leave it 0.
    return send_tree_payload(stream_port, order, kind, 1, children);
}

int send_network_table(int stream_port, const std::string& step_id, const std::vector<int>& task_instances,
                       int kind, bool wait) {
    Ref<KzSwitchTable> t(new KzSwitchTable(), "send_network_table");
    t->stepId = step_id.c_str();
    t->networkId = 7;
    t->tableClass = 0;
    t->tableNumber = 0;
    // Task instances {5, 9} give two rows on adapter 3: instance 5 with window 4 and instance 9
    // with window 5. An empty list sends a table without rows.
    for (size_t i = 0; i < task_instances.size(); ++i) {
        KzSwitchTable::Row r;
        r.taskInstanceId = task_instances[i];
        r.adapterId = 3;
        r.usageInt1 = 4 + static_cast<int>(i);
        t->appendRow(r);
    }
    frame_test::Client c;
    Element* e = t.get();
    int ack = -100;
    // wait is tested after send, so with wait false the table still goes out but no reply is read.
    // The result is then -100 even on success and tells the caller nothing.
    if (c.connectTcp(stream_port, kind) && c.begin(212, kind, KIND_STARTD) && c.stream().route(e) &&
        c.send() && wait && c.reply() && c.stream().route(ack)) {
        return ack;
    }
    return -100;
}

// The job must already hold a step, whose own id names the order; later steps are not mentioned in
// it.
int send_tree_job_start_order(int stream_port, Job& job, int kind, const std::vector<std::string>& children) {
    JobStep::cursor_t c = nullptr;
    Step* step = job.getFirstStep(c);
    auto* order = new JobStartOrder(1);
    order->setJob(&job);
    order->stepId(step->id());
    return send_tree_payload(stream_port, order, kind, 1, children);
}

bool ScheddStandIn::start(const std::string& program, const Cluster& cluster, int port,
                          const std::vector<std::string>& options) {
    logFile = cluster.dir.file("schedd.log");
    std::vector<std::string> words = {program,
                                      "-f",
                                      "--no-config",
                                      "--machine=localhost",
                                      "--munge-socket=" + harness::SuiteMunged::socket(),
                                      "--stream-port=" + std::to_string(port),
                                      "--log=" + logFile};
    words.insert(words.end(), options.begin(), options.end());
    child.start(words, cluster.dir.file("schedd.out"));
    // Gives false if the listener's line has not appeared within kWaitMs.
    return wait("Listening on port");
}

std::string ScheddStandIn::log() const {
    return harness::read_file(logFile);
}

bool ScheddStandIn::wait(const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

// A directory that cannot be opened gives an empty string. readdir promises no order, so tests
// should search the result rather than rely on which mail comes first.
std::string mails(const std::string& dir) {
    std::string all;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            // Searching backwards from position 0 makes this a prefix test: "mail-1" matches,
            // "old-mail-1" does not, and "." and ".." drop out too.
            if (std::string(e->d_name).rfind("mail-", 0) == 0) {
                all += harness::read_file(dir + "/" + e->d_name);
            }
        }
        ::closedir(d);
    }
    return all;
}

// Call this before sending the job. The step needs its StepVars already, which start_job provides,
// and each call adds another node with one task.
void add_script_task(Job& job, const std::string& script, const std::string& initial_dir) {
    JobStep::cursor_t c = nullptr;
    Step* step = job.getFirstStep(c);
    step->stepVars()->initialDir(initial_dir.c_str());
    auto* task = new Task();
    task->taskType(Task::MASTER_TASK);
    task->taskVars()->executable(script.c_str());
    auto* node = new Node();
    node->addTask(task);
    step->addNode(node);
}

}  // namespace startd_test

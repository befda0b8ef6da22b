/*
 * Plays both ends of the resource manager's connections inside one test process. Listener accepts
 * connections on loopback, completes the handshake on one thread per connection, decodes
 * transactions and keeps them under a mutex for the test to query. The send_ functions and
 * schedd_reset go the other way: a short-lived DaemonClient connects under a chosen host name,
 * sends one transaction and, where an answer is defined, decodes it. Cluster ties this to real
 * child processes: its constructor picks ports and starts the master Listener, then the
 * configuration is written from its fields, and after that the daemons are started and watched
 * through their logs.
 */
#include "tests/resmgr/resmgr_cluster.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kzrapi/base/Ref.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/RmRegistrationParms.h"
#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/model/ContextList.h"

namespace resmgr_test {

namespace {

void register_types() {
    // The static initializer runs once per process even when several threads arrive together, so
    // each entry point can call this freely. The allocators have to be in place before serve()
    // turns a type number from the wire into an object.
    static bool once = [] {
        register_model_allocators();
        RmEvent::registerAllocators();
        ContextFactory::add_context_allocator(KZ_SCHEDULER_REGISTRATION, &SchedulerRegistration::createNew);
        return true;
    }();
    (void)once;
}

// The machine group instance's type and items as the execution daemon writes them.
constexpr int kMachineGroupInstance = 313;

}  // namespace

// ---- Listener.

Listener::Listener() {
    register_types();
}

Listener::~Listener() {
    stop();
}

bool Listener::start() {
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
    // choice back for port(). On failure the descriptor stays in fd_, where stop() closes it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { acceptLoop(); });
    return true;
}

void Listener::stop() {
    // The first caller does the work and later calls return at once, so an explicit stop()
    // followed by the destructor is fine. The flag is set before the sockets are shut down, so
    // acceptLoop sees it as soon as its poll wakes.
    if (stopping_.exchange(true)) {
        return;
    }
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
    {
        // Shutting the connections down ends reads that serve() threads are blocked in; without it
        // the joins below would wait for the peers or for the stream timeout.
        std::lock_guard<std::mutex> g(m_);
        for (int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Repeats until no thread is left, because acceptLoop may add a serve() thread after the first
    // swap. The joins run without the mutex, since both acceptLoop and serve() take it before they
    // can finish.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_);
            threads.swap(threads_);
        }
        if (threads.empty()) {
            break;
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    // Closed only after the joins, because acceptLoop uses fd_ until it exits.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::vector<Received> Listener::received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
}

std::vector<Received> Listener::of(int code, const std::string& event) {
    std::vector<Received> out;
    // Iterates over a copy taken under the lock, so the serving threads are not held up by the
    // filtering. An empty event name matches every transaction with the code.
    for (const Received& r : received()) {
        if (r.code == code && (event.empty() || r.event == event)) {
            out.push_back(r);
        }
    }
    return out;
}

bool Listener::waitFor(const std::function<bool()>& condition, int timeout_ms) {
    return harness::eventually(condition, timeout_ms);
}

void Listener::acceptLoop() {
    while (!stopping_) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        // The 50 ms limit bounds how long the loop goes without looking at stopping_ again; a
        // timeout and a poll error both just go round once more.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        // The descriptor and its thread are recorded under one lock, so stop() does not find one
        // without the other.
        std::lock_guard<std::mutex> g(m_);
        open_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

void Listener::serve(int fd) {
    NetRecordStream s(new FileDesc(fd));
    s.set_timeout(20);
    s.decode();
    s.skiprecord();
    PeerIdentity id;
    int version = 0;
    int kind = 0;
    // The handshake is read in order: credential, protocol version, peer kind. The first failure
    // skips the remaining reads and makes the answer 0.
    bool ok = authenticate_incoming(s, &id, "connection") == 1 && s.route(version) && s.route(kind);
    s.encode();
    int answer = ok ? 1 : 0;
    int mine = KIND_API;
    int v = KZ_PROTOCOL_VERSION;
    // The answer goes out even when the handshake failed, so the peer is told 0 before the
    // connection ends. Testing ok last is what allows that.
    if (!s.route(answer) || !s.route(v) || !s.route(mine) || !s.endofrecord(1) || !ok) {
        return;
    }
    for (;;) {
        s.decode();
        unsigned int word = 0;
        // Moves to the next record before reading its route word, so whatever a branch below left
        // unread in the previous body is dropped. End of stream or a timeout also ends the thread
        // here.
        if (!s.skiprecord() || !s.route(word)) {
            return;
        }
        s.set_command(word);
        Received r;
        // The low 24 bits carry the code and the top eight are dropped: 0x050000CB gives 0xCB,
        // which is 203.
        r.code = static_cast<int>(word & 0xffffff);
        r.sender_uid = id.uid();
        r.sender_kind = id.kind();
        r.sender_host = id.host().data();
        // Code 0 ends the conversation and is not recorded.
        if (r.code == 0) {
            return;
        }
        // The event's type number comes first and selects the object to allocate; the object then
        // decodes the rest itself. A type that is unknown or not an RmEvent ends the connection,
        // as does a body that fails to decode, and nothing is recorded for it.
        if (r.code == 203) {
            int type = 0;
            Context* made = s.route(type) ? Context::allocate_context(type) : nullptr;
            auto* e = dynamic_cast<RmEvent*>(made);
            if (e == nullptr) {
                delete made;
                return;
            }
            Ref<RmEvent> event(e, "Listener");
            if (!event->routeFastPath(s)) {
                return;
            }
            r.event = event->name();
            r.kind = event->kind();
            r.target = event->target().data();
            // Which class the event turns out to be decides what goes into names: machine names,
            // one text, one job id, or the ids of all jobs. An event of another class leaves names
            // empty.
            if (auto* m = dynamic_cast<MachineRmEvent*>(event.get())) {
                for (int i = 0; i < m->router().size(); ++i) {
                    r.names.push_back(m->router().machine(i)->name().data());
                }
            } else if (auto* n = dynamic_cast<NamedRmEvent*>(event.get())) {
                r.names.push_back(n->text().data());
            } else if (auto* add = dynamic_cast<AddJobRmEvent*>(event.get())) {
                if (add->job() != nullptr) {
                    r.names.push_back(add->job()->id().data());
                }
            } else if (auto* all = dynamic_cast<AllJobsRmEvent*>(event.get())) {
                UiLink<Job>* c = nullptr;
                for (Job* j = all->nextJob(c); j != nullptr; j = all->nextJob(c)) {
                    r.names.push_back(j->id().data());
                }
            }
            // The acknowledgement is sent before the record is stored at the end of the loop. A
            // sender that already has its 0 may therefore be ahead of received(), so tests should
            // use waitFor rather than look once.
            int zero = 0;
            s.encode();
            s.route(zero);
            s.endofrecord(1);
        } else if (r.code == 156) {
            // A job manager that took a job over tells its API process: the job id and its new host.
            string job;
            string host;
            if (!s.route(job) || !s.route(host)) {
                return;
            }
            r.target = job.data();
            r.names.push_back(host.data());
            int one = 1;
            s.encode();
            s.route(one);
            s.endofrecord(1);
        } else if (r.code == 210) {
            ContextList<SchedulerRegistration> list;
            list.ownsElements = 0;
            list.refCounted = true;
            if (!list.routeFastPath(s) || !s.route(r.action)) {
                return;
            }
            // The ids are copied out as strings, so the record does not depend on the list once
            // this branch ends. No answer is sent for this code.
            ContextList<SchedulerRegistration>::cursor_t c = nullptr;
            for (SchedulerRegistration* x = list.next(c); x != nullptr; x = list.next(c)) {
                r.ids.push_back(x->id().data());
            }
        }
        // Codes without a branch above, such as 193, also arrive here and are stored with just the
        // code and the sender's identity.
        std::lock_guard<std::mutex> g(m_);
        received_.push_back(r);
    }
}

// ---- The daemons' side.

DaemonClient::DaemonClient(int port, int kind, const std::string& host) : kind_(kind) {
    register_types();
    // Set before connecting, because the credential presented on the connection carries this name.
    // The setting is static and so shared by the whole process: it outlives this client until the
    // next one, or the Cluster destructor, replaces it.
    MungeCredential::setLocalHost(host.c_str());
    ok_ = c_.connectTcp(port, kind);
}

DaemonClient::~DaemonClient() {
    if (ok_) {
        c_.endTransmission();
    }
}

bool DaemonClient::begin(int code) {
    if (!ok_ || !c_.begin(code, kind_, KIND_RESOURCE_MANAGER)) {
        return false;
    }
    // The stream gets the route word before the body is routed, matching what serve() does on the
    // receiving end.
    c_.stream().set_command(kz_route_word(kind_, KIND_RESOURCE_MANAGER, code));
    return true;
}

namespace {

// Sends one counted buffer of a memory record stream as the body of code.
bool send_buffer(DaemonClient& d, int code, MemoryStream& body) {
    datum buffer{nullptr, 0};
    if (!body.flush_to(&buffer)) {
        return false;
    }
    // The body travels as one counted datum, not as loose fields. flush_to hands over a buffer
    // that must be freed here whether or not the sending worked.
    bool ok = d.begin(code) && d.client().stream().route(&buffer) && d.client().send();
    std::free(buffer.dptr);
    return ok;
}

}  // namespace

bool send_startd_info(int port, const std::string& host, KzMachine& machine, const std::string& level) {
    DaemonClient d(port, KIND_STARTD, host);
    MemoryStream body;
    int type = kMachineGroupInstance;
    int name_spec = 177001;
    int level_spec = 177002;
    int machines_spec = 177003;
    int end = 0;
    StringElement name(string("default.1"));
    StringElement release(string(level.c_str()));
    Vector<string> members(0, 5);
    members.insert(string(host.c_str()));
    ArrayElement machines(members);
    Element* e = &machine;
    Element* n = &name;
    Element* l = &release;
    Element* ms = &machines;
    // The instance is its type number, then pairs of a tag and a value, closed by a 0 tag; the
    // machine itself follows. With an empty level the 177002 pair is left out entirely, so the
    // tags run 177001, 177003, 0. Everything is built in memory first, so a failed route sends no
    // transaction.
    return body.route(type) && body.route(name_spec) && body.route(n) &&
           (level.empty() || (body.route(level_spec) && body.route(l))) && body.route(machines_spec) &&
           body.route(ms) && body.route(end) && body.route(e) && send_buffer(d, 20, body);
}

bool send_schedd_info(int port, const std::string& host, int schedd_state) {
    // The Ref keeps the machine alive until the overload below has encoded and sent it.
    Ref<KzMachine> m(new KzMachine(string(host.c_str())), "send_schedd_info");
    m->set_schedd_state(schedd_state);
    return send_schedd_info(port, host, *m);
}

bool send_schedd_info(int port, const std::string& host, KzMachine& machine) {
    DaemonClient d(port, KIND_SCHEDD, host);
    MemoryStream body;
    Element* e = &machine;
    return body.route(e) && send_buffer(d, 19, body);
}

int schedd_reset(int port, const std::string& host, int kind) {
    DaemonClient d(port, kind, host);
    // A refused or failed reset is not answered: the wait for an answer is short.
    if (d.ok()) {
        d.client().stream().set_timeout(3);
    }
    // A failed connection, a failed send and a missing reply all give -1, so a caller cannot tell
    // them apart.
    if (!d.begin(22) || !d.client().send() || !d.client().reply()) {
        return -1;
    }
    int start = -1;
    d.client().stream().decode();
    return d.client().stream().route(start) ? start : -1;
}

bool send_notice(int port, int kind, const std::string& host, int code) {
    DaemonClient d(port, kind, host);
    // True means only that the notice was sent. No reply is awaited, so a test has to watch the
    // log or a query for its effect.
    return d.begin(code) && d.client().send();
}

int register_scheduler(int port, const std::string& id, int listener_port, bool unregister) {
    register_types();
    // Uses the plain client instead of DaemonClient, so the host name set for credentials is left
    // as it was and the sender is a command, not a daemon.
    frame_test::Client c;
    if (!c.connectTcp(port, KIND_COMMAND) || !c.begin(202, KIND_COMMAND, KIND_RESOURCE_MANAGER)) {
        return -1;
    }
    RmRegistrationParms parms;
    struct passwd* pw = ::getpwuid(::getuid());
    parms.userName(pw != nullptr ? pw->pw_name : "");
    parms.uid(static_cast<int>(::getuid()));
    parms.unregister(unregister ? 1 : 0);
    // The loopback address matches the one Listener binds, so listener_port can be the port() of a
    // Listener in this process.
    SchedulerRegistration r(id.c_str(), "127.0.0.1", listener_port);
    Element* e = &parms;
    int reply = -1;
    // The order is fixed: the parameters first, then the registration, both in one transaction.
    if (c.stream().route(e) && r.routeFastPath(c.stream()) && c.send() && c.reply()) {
        c.stream().decode();
        if (!c.stream().route(reply)) {
            reply = -1;
        }
    }
    c.endTransmission();
    return reply;
}

int send_event(int port, const std::string& host, RmEvent& event) {
    DaemonClient d(port, KIND_SCHEDD, host);
    int type = event.sub_type();
    // The type number precedes the body because the receiver needs it to allocate the right class
    // before decoding, as the 203 branch of serve() does.
    if (!d.begin(203) || !d.client().stream().route(type) || !event.routeFastPath(d.client().stream()) ||
        !d.client().send() || !d.client().reply()) {
        return -1;
    }
    int ack = -1;
    d.client().stream().decode();
    return d.client().stream().route(ack) ? ack : -1;
}

Job* make_job(const std::string& host, int number, int steps, const std::string& owner, int uid) {
    register_types();
    Job* job = Job::_allocFcn();
    // With host nodeA, number 7 and two steps, the id is nodeA.7, the full id nodeA.7@nodeA, the
    // steps nodeA.7.0 and nodeA.7.1, and the submit time 1700000007. Distinct numbers thus give
    // distinct, ordered submit times.
    std::string id = host + "." + std::to_string(number);
    job->id(id.c_str());
    job->fullId((id + "@" + host).c_str());
    job->number(number);
    job->scheddHost(host.c_str());
    job->submitHost(host.c_str());
    job->name("testjob");
    job->submitTime(1700000000 + number);
    Credential* cred = new Credential(uid, uid, owner.c_str(), owner.c_str());
    job->credential(*cred);
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::_allocFcn();
        s->id((id + "." + std::to_string(i)).c_str());
        s->number(i);
        auto* vars = new StepVars();
        vars->className("small");
        s->stepVars(vars);
        job->addStep(s);
    }
    return job;
}

// ---- Cluster.

Cluster::Cluster() {
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    spool = dir.file("spool");
    logFile = dir.file("ResourceMgrLog");
    scheddLogFile = dir.file("ScheddLog");
    ::mkdir(spool.c_str(), 0755);
    ::mkdir(dir.file("comm").c_str(), 0777);
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
    // cut short.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    host = name;
    for (int* p : {&port, &scheddPort, &scheddStatusPort, &negotiatorPort}) {
        *p = harness::free_port(SOCK_STREAM);
    }
    collectorPort = harness::free_port(SOCK_DGRAM);
    // Started here because configuration() writes master.port(), which is 0 until the listener is
    // bound.
    master.start();
}

Cluster::~Cluster() {
    // The children go first, while the master listener still answers and before the members,
    // including the temporary directory, are destroyed. Resetting the host name undoes what
    // DaemonClient objects left behind for later tests in this process.
    schedd.kill();
    negotiator.kill();
    resmgr.kill();
    master.stop();
    MungeCredential::setLocalHost(host.c_str());
}

std::string Cluster::configuration(const std::string& extra) const {
    // Fields are read at the moment of the call, so updateInterval, resmgrDebug and machineLines
    // must be set before the configuration is written. extra lands right before the first machine
    // stanza and needs its own final newline; otherwise "X = 1" would run into "machine".
    std::ostringstream c;
    c << "CLUSTER_NAME = resmgrtest\n"
      << "KELDA_ADMIN = root\n"
      << "CENTRAL_MANAGER_LIST = " << host << "\n"
      << "RESOURCE_MGR_LIST = " << host << "\n"
      << "SPOOL = " << spool << "\n"
      << "COMM = " << dir.file("comm") << "\n"
      << "RESOURCE_MGR_LOG = " << logFile << "\n"
      << "RESOURCE_MGR_DEBUG = " << resmgrDebug << "\n"
      << "RESOURCE_MGR_STREAM_PORT = " << port << "\n"
      << "MACHINE_UPDATE_INTERVAL = " << updateInterval << "\n"
      << "MASTER_STREAM_PORT = " << master.port() << "\n"
      << "SCHEDD_LOG = " << scheddLogFile << "\n"
      << "SCHEDD_DEBUG = D_STEP D_SCHEDULER\n"
      << "SCHEDD_STREAM_PORT = " << scheddPort << "\n"
      << "SCHEDD_STATUS_PORT = " << scheddStatusPort << "\n"
      << "NEGOTIATOR_STREAM_PORT = " << negotiatorPort << "\n"
      << "COLLECTOR_DGRAM_PORT = " << collectorPort << "\n"
      << extra << "machine " << host << " {\n}\n";
    // Each of the three nodes gets a stanza, empty if machineLines has no entry. Entries under
    // other names are not written.
    for (const char* node : {"nodeA", "nodeB", "nodeC"}) {
        auto lines = machineLines.find(node);
        c << "machine " << node << " {\n" << (lines != machineLines.end() ? lines->second : "") << "}\n";
    }
    return c.str();
}

std::string Cluster::writeConfiguration(const std::string& extra) {
    return segment->write(configuration(extra));
}

void Cluster::startResmgr(const std::vector<std::string>& options) {
    std::vector<std::string> words = {
        KELDA_RESOURCE_MGR, "-f", "--munge-socket=" + harness::SuiteMunged::socket(), "--shutdown-wait=2000"};
    // The caller's options come after the built-in ones on the command line.
    words.insert(words.end(), options.begin(), options.end());
    resmgr.start(words, dir.file("resmgr.out"));
}

bool Cluster::waitResmgr() const {
    // The two waits run one after the other, each with its own kWaitMs limit, so a failing start
    // can take up to about 40 seconds to report.
    return waitForLog("KELDA_RESOURCE_MANAGER_DAEMON STARTING UP") &&
           waitForLog("Listening on port " + std::to_string(port));
}

void Cluster::startSchedd() {
    schedd.start(
        {KELDA_SCHEDD, "-f", "--munge-socket=" + harness::SuiteMunged::socket(), "--shutdown-wait=2000"},
        dir.file("schedd.out"));
}

void Cluster::startNegotiator() {
    negotiator.start(
        {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
         "--negotiator-port=" + std::to_string(negotiatorPort),
         "--collector-port=" + std::to_string(collectorPort), "--log=" + dir.file("cm.log")},
        dir.file("cm.out"));
    // Returns once the log shows it is ready or the time runs out; the outcome is not reported.
    // startSchedd, by contrast, does not wait, so its callers use waitForScheddLog.
    harness::eventually(
        [&] { return harness::read_file(dir.file("cm.log")).find("Ready:") != std::string::npos; }, kWaitMs);
}

int Cluster::occurrences(const std::string& text) const {
    return harness::count_of(log(), text);
}

bool Cluster::waitForLog(const std::string& text, int timeout_ms) const {
    // The whole log is read again on each try, so text logged before the call matches too. To wait
    // for a repeated message, compare occurrences() instead.
    return harness::eventually([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

bool Cluster::waitForScheddLog(const std::string& text, int timeout_ms) const {
    return harness::eventually([&] { return scheddLog().find(text) != std::string::npos; }, timeout_ms);
}

harness::Outcome Cluster::kzrq(const std::vector<std::string>& words, int uid) {
    return command(KZRQ, words, uid);
}

harness::Outcome Cluster::kzrstatus(const std::vector<std::string>& words, int uid) {
    return command(KZRSTATUS, words, uid);
}

harness::Outcome Cluster::command(const char* program, const std::vector<std::string>& words, int uid) {
    // For a given uid the program path comes from program_for_user; with -1 the program is run
    // directly as the current user. The environment points the command at this cluster's
    // configuration and munge socket.
    std::vector<std::string> all = {uid >= 0 ? harness::program_for_user(program, uid, dir.path())
                                             : std::string(program)};
    all.insert(all.end(), words.begin(), words.end());
    return harness::run(
        all,
        {"KELDA_CONFIG=" + segment->masterFile(), "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()},
        uid, dir.path());
}

std::string Cluster::submit(const std::string& jcf) {
    static int n = 0;
    std::string file = dir.file("job" + std::to_string(++n) + ".cmd");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before kzsubmit reads it. The static counter keeps file names distinct across calls.
    std::ofstream(file) << jcf;
    harness::Outcome o =
        harness::run({KZSUBMIT, "--schedd-host=localhost", "--schedd-port=" + std::to_string(scheddPort),
                      "--munge-socket=" + harness::SuiteMunged::socket(), file},
                     {}, -1, dir.path());
    size_t at = o.out.find("kzsubmit: The job \"");
    if (o.status != 0 || at == std::string::npos) {
        return std::string();
    }
    // 19 is the length of the text searched for, up to and including its opening quote. If that
    // text starts at 0 and is followed by nodeA.7 and a quote, the closing quote is at 26 and 26 -
    // 19 - 0 = 7 characters are taken.
    return o.out.substr(at + 19, o.out.find('"', at + 19) - at - 19);
}

}  // namespace resmgr_test

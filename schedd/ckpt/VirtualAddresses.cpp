// The virtual IP addresses of checkpointable parallel steps (KwStep.h): their reservation at the network's
// virtual-IP server, the job manager's alias on the interface that reaches that server, the files
// .ckpt_vip.dat and .polyfold_job_id.dat in the step's checkpoint subdirectory, their reading back at a
// restart, and the release.
//
// The two files are made in the job manager's private directory "<spool>/vip" (mode 0700, root's; each
// file created exclusively, not through a link, this step's leftover removed first) and copied into the
// checkpoint subdirectory by a child that runs as the job's owner, so the copies are the owner's and land
// only where the owner may write. At a restart the files are read back by a child running as the owner,
// which follows no link; the addresses they name are asked for again with `use`, which the server grants
// only for addresses it last gave to this same step. The interface commands are ip(8) with separate
// arguments (no shell).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/TessaroVipClient.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/stream/FileDesc.h"
#include "schedd/KwStep.h"

namespace {

// Written as the first record of the address file and compared at a restart, which refuses a file
// with any other number. Changing it therefore makes the address files already written unusable
// for a restart.
constexpr int kApiVersion = 410;
// Both file names serve twice: with the step id appended in the spool directory, and bare in the
// checkpoint subdirectory. A restart looks for the bare name, so a change here cuts off existing
// checkpoints.
constexpr const char kVipFile[] = ".ckpt_vip.dat";
constexpr const char kJobIdFile[] = ".polyfold_job_id.dat";
constexpr const char kIpProgram[] = "/sbin/ip";
constexpr const char kMkdirProgram[] = "/bin/mkdir";
constexpr const char kDdProgram[] = "/bin/dd";

void log_time(const char* when, const char* what) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    // Seconds and microseconds are printed as two integers without padding, so 12.345 means 345
    // microseconds past second 12.
    dprintfx(D_CKPT, "CKPT_VIP: %d.%d %s %s.\n", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec),
             when, what);
}

// The server answers, and its netmask goes into the step (a KzError when either fails).
void check_server(TessaroVipClient& server, KwStep& step) {
    log_time("before", "status");
    // Asked first, so that a server that does not answer is found out before any address is taken
    // from it. The KzError goes on to the caller's handler.
    server.status(nullptr, nullptr);
    log_time("after", "status");
    string netmask;
    server.getVipserverNetmask(netmask);
    step.vipNetmask(netmask);
}

// The job manager's private directory of the files being made: "<spool>/vip", root's, mode 0700.
string private_directory(string& err) {
    string spool = KwStep::vipSpoolDirectory();
    // A directory set through vipSpoolDirectory wins; the cluster's configured spool is looked up
    // only when none is set.
    if (spool.empty() && KzConfig::this_cluster != nullptr) {
        spool = KzConfig::this_cluster->get_string(KW_SPOOL);
    }
    if (spool.empty()) {
        err = "CKPT: the job manager has no spool directory for its virtual address files.\n";
        return string();
    }
    string dir = spool + "/vip";
    // A directory left from an earlier run is accepted here; whether it is fit for use is decided
    // by the check below.
    if (::mkdir(dir.data(), 0700) != 0 && errno != EEXIST) {
        err = kz_format("CKPT: Cannot make the directory %s, errno=%d (%s).\n", dir.data(), errno,
                        strerror(errno));
        return string();
    }
    struct stat st {};
    // lstat rather than stat, so a symbolic link in the directory's place fails S_ISDIR instead of
    // being followed. Owner and mode are checked because mkdir changes neither on a directory that
    // already exists: mode 0750, for example, leaves 050 under the mask 077 and is refused.
    if (::lstat(dir.data(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        err = kz_format("CKPT: %s is not a private directory of the job manager.\n", dir.data());
        return string();
    }
    return dir;
}

// Creates path exclusively (mode 0600, no link followed) after removing a leftover of the same name.
int create_private_file(const string& path) {
    ::unlink(path.data());
    // O_EXCL makes the open fail if something has taken the name again since the unlink, so a
    // descriptor returned here belongs to a new file. O_CLOEXEC keeps it out of the programs
    // started later.
    return ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Runs program as the owner (none: as the job manager) with the words; data, when given, is written to its
// standard input; its standard output is appended to out (when given), its standard error to the log under
// label. The exit code, or -1 when it could not be started (errno kept in *start_errno).
int run_program(const char* owner, const char* program, const std::vector<string>& words, const string* data,
                string* out, const char* label, int* start_errno = nullptr) {
    // The words include argv[0], which is why callers pass "ip" or "dd" as the first word beside
    // the program's path.
    ArgList args;
    for (const string& w : words) {
        if (args.add(w) < 0) {
            return -1;
        }
    }
    Process child;
    // The user is set before the program starts, and a failure ends the call, so work meant for
    // the owner is not done with the job manager's own rights.
    if (owner != nullptr && child.set_user(owner) != 0) {
        if (start_errno != nullptr) {
            *start_errno = errno;
        }
        return -1;
    }
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    if (child.open(nullptr, fds, program, args.argv()) != 0) {
        if (start_errno != nullptr) {
            *start_errno = errno;
        }
        return -1;
    }
    if (data != nullptr && data->length() > 0) {
        fds[0]->write(data->data(), static_cast<size_t>(data->length()));
    }
    // The child's input is given up before its output is read, because dd copies until its input
    // ends; kept open, parent and child would wait for each other.
    delete fds[0];
    char buf[4096];
    for (;;) {
        // Output is read to its end even when out is null, so a child that writes a lot does not
        // block on a full pipe.
        ssize_t n = fds[1]->read(buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        if (out != nullptr) {
            *out += string(buf, static_cast<int>(n));
        }
    }
    delete fds[1];
    string errors;
    Process::reportStdErr(fds[2], label, 30, errors);
    delete fds[2];
    int status = child.wait();
    // A start failure that shows only after the wait: the result is forced above 0, so that no
    // caller takes it for success.
    if (child.start_failure() != Process::StartOk) {
        return child.exit_code() > 0 ? child.exit_code() : 1;
    }
    // The low 7 bits of the wait status hold a signal and the next byte the exit code. A child
    // killed by signal 9 gives 137, as in a shell; a normal exit with code 2 (status 0x0200) gives
    // 2.
    return (status & 0x7f) != 0 ? 128 + (status & 0x7f) : (status >> 8) & 0xff;
}

// The prefix length of a dotted netmask; -1 when it is none.
int prefix_of(const string& netmask) {
    struct in_addr a {};
    if (inet_pton(AF_INET, netmask.data(), &a) != 1) {
        return -1;
    }
    unsigned int m = ntohl(a.s_addr);
    int n = 0;
    while ((m & 0x80000000u) != 0) {
        ++n;
        m <<= 1;
    }
    return m == 0 ? n : -1;
}

// The value of "KEY=value" in a record ("A::k1=v1:k2=v2"): from after the "=" to the next ":" or the end.
bool field(const string& line, const char* key, string& value) {
    const char* at = std::strstr(line.data(), key);
    if (at == nullptr) {
        return false;
    }
    at += std::strlen(key);
    const char* end = std::strchr(at, ':');
    value = end != nullptr ? string(at, static_cast<int>(end - at)) : string(at);
    return true;
}

// The machine the instance runs on and the step's usage record of it.
struct Walk {
    // Borrowed pointers into the step's own lists, good only while its nodes, tasks and instances
    // stay as they are.
    Node* node;
    Task* task;
    TaskInstance* instance;
};

// Flattens the step by node, then task, then instance, leaving out master tasks. This is also the
// order of the records in the address file: the writer and the restart reader both walk it, so a
// different order here would no longer match files already written.
std::vector<Walk> non_master_instances(KwStep& step) {
    std::vector<Walk> out;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step.nodes().next(nc); n != nullptr; n = step.nodes().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            if (t->isMaster()) {
                continue;
            }
            ContextList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* i = t->instances().next(ic); i != nullptr; i = t->instances().next(ic)) {
                out.push_back(Walk{n, t, i});
            }
        }
    }
    return out;
}

// The task's instances on the machine (the count a STEP_PMD record carries).
int instances_on(Task& task, const string& machine) {
    // Counts within this one task, not over the whole step. The writer and the restart check both
    // use it, so the recorded and the expected count are formed alike.
    int n = 0;
    ContextList<TaskInstance>::cursor_t ic = nullptr;
    for (TaskInstance* i = task.instances().next(ic); i != nullptr; i = task.instances().next(ic)) {
        n += i->machineName() == machine ? 1 : 0;
    }
    return n;
}

}  // namespace

namespace {
// Guards vip_spool, which is shared by the whole process and does not belong to one step.
std::mutex vip_spool_lock;
string vip_spool;
}  // namespace

void KwStep::vipSpoolDirectory(const string& dir) {
    std::lock_guard<std::mutex> hold(vip_spool_lock);
    vip_spool = dir;
}

string KwStep::vipSpoolDirectory() {
    std::lock_guard<std::mutex> hold(vip_spool_lock);
    // Returned by value while the lock is still held, so the caller does not keep a reference that
    // a later set could change.
    return vip_spool;
}

bool KwStep::usesVirtualAddresses() const {
    const StepVars* vars = stepVars();
    // The three functions that add addresses or read back data ask this first and return 0 for
    // other steps, so a caller can run them on a step of any kind.
    return vars != nullptr && vars->checkpoint() != StepVars::CKPT_NOT_ENABLED &&
           vars->flagIsSet(StepVars::CHECKPOINT) && jobType() == PARALLEL_JOB;
}

bool KwStep::restartsFromCkpt() const {
    const StepVars* vars = stepVars();
    // Either flag is enough. The answer divides the work: addPolyFoldVirtualInfo reserves new
    // addresses when it is false, addPolyFoldVirtualRestartInfo reads the old ones back when it is
    // true.
    return vars != nullptr &&
           (vars->flagIsSet(StepVars::RESTART_FROM_CKPT) || vars->flagIsSet(StepVars::CKPT_EXISTS));
}

string KwStep::ckptSubdir() const {
    const StepVars* vars = stepVars();
    if (vars == nullptr) {
        return string();
    }
    string base = ckpt_file_path(*vars, id(), vars->initialDir());
    // The subdirectory stands beside the checkpoint file: /work/ck gives /work/ck.vip. An empty
    // result means the step has no checkpoint path.
    return base.empty() ? base : base + ".vip";
}

void KwStep::polyfold_get_and_set_interface_name(const string& vipserver) {
    static const char* fn = "void KwStep::polyfold_get_and_set_interface_name(const string&)";
    // Cleared first, so that a failure below leaves the name empty, which the mount then refuses.
    virtualInterfaceName = string();
    // The address the server's name stands for, then the interface the routing table reaches it through.
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    char address[INET_ADDRSTRLEN] = "";
    if (getaddrinfo(vipserver.data(), nullptr, &hints, &found) == 0 && found != nullptr) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr, address,
                  sizeof address);
        freeaddrinfo(found);
    }
    string out;
    // The address is tested first, so ip is not run without a destination. The option -o keeps a
    // route on one line, which lets the text search below find the device.
    if (address[0] == '\0' || run_program(nullptr, kIpProgram, {"ip", "-o", "route", "get", address}, nullptr,
                                          &out, "ip route") != 0) {
        dprintfx(D_ALWAYS, "Unable to find interface name for vipserver %s\n", vipserver.data());
        return;
    }
    // "... dev NAME ..."
    const char* dev = std::strstr(out.data(), " dev ");
    if (dev != nullptr) {
        dev += 5;
        size_t n = std::strcspn(dev, " \t\n");
        if (n > 127) {
            n = 127;
        }
        virtualInterfaceName = string(dev, static_cast<int>(n));
    }
    if (virtualInterfaceName.length() > 0) {
        dprintfx(D_CKPT, "%s: polyfold_schedd_interface_name is set to %s\n", fn,
                 virtualInterfaceName.data());
    } else {
        dprintfx(D_ALWAYS, "%s: polyfold_schedd_interface_name set failed for vipserver %s\n", fn,
                 vipserver.data());
    }
}

int KwStep::polyfold_set_and_mount_schedd_virtual_interface(const string& address, const string& netmask) {
    // A netmask that is malformed or not contiguous gives -1 and is refused together with the
    // missing values, before any command runs.
    const int prefix = prefix_of(netmask);
    if (address.empty() || netmask.empty() || prefix < 0 || virtualInterfaceName.empty()) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, either vip or netmask is empty\n",
                 id().data());
        return -1;
    }
    string cidr = address + kz_format("/%d", prefix);
    std::vector<string> words = {"ip", "addr", "add", cidr, "dev", virtualInterfaceName};
    dprintfx(D_ALWAYS, "2WA mounting interface by %s addr add %s dev %s\n", kIpProgram, cidr.data(),
             virtualInterfaceName.data());
    int rc = run_program(nullptr, kIpProgram, words, nullptr, nullptr, "ip addr add");
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, vip = %s, netmask = %s\n, reason = %s",
                 id().data(), address.data(), netmask.data(), kz_format("exit code %d", rc).data());
        return -1;
    }
    // Recorded only after ip succeeded, because a non-empty virtualInterfaceAddress tells the
    // cleanup paths that there is an alias to take down.
    virtualInterfaceAddress = address;
    virtualInterfacePrefix = prefix;
    vipAlias(cidr + " " + virtualInterfaceName);
    dprintfx(D_CKPT, "%s: mounting virtual interface successed, vip = %s, netmask = %s\n", id().data(),
             address.data(), netmask.data());
    return 0;
}

void KwStep::recallAlias() {
    // A job manager that restarted knows its alias from the stored step only.
    if (!virtualInterfaceAddress.empty() || vipAlias().empty()) {
        // Values set by this process win over the stored text, and a step without a stored alias
        // leaves the members empty.
        return;
    }
    const char* text = vipAlias().data();
    const char* slash = std::strchr(text, '/');
    const char* blank = std::strchr(text, ' ');
    // The slash has to come before the blank; a text of another form is ignored and the members
    // stay empty.
    if (slash == nullptr || blank == nullptr || blank < slash) {
        return;
    }
    virtualInterfaceAddress = string(text, static_cast<int>(slash - text));
    virtualInterfacePrefix = std::atoi(slash + 1);
    virtualInterfaceName = string(blank + 1);
}

int KwStep::polyfold_unmout_schedd_virtual_interface() {
    // Has to come before the tests below, which would otherwise find no address after a restart of
    // the job manager.
    recallAlias();
    if (virtualInterfaceAddress.empty()) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip is empty\n", id().data());
        return -1;
    }
    if (virtualInterfaceName.empty()) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, interfacename is empty\n", id().data());
        return -1;
    }
    // Builds the same address and prefix pair that the mount added, so that ip finds that very
    // alias.
    string cidr = virtualInterfaceAddress + kz_format("/%d", virtualInterfacePrefix);
    dprintfx(D_ALWAYS, "2WA un-mounting interface by %s addr del %s dev %s\n", kIpProgram, cidr.data(),
             virtualInterfaceName.data());
    int rc = run_program(nullptr, kIpProgram, {"ip", "addr", "del", cidr, "dev", virtualInterfaceName},
                         nullptr, nullptr, "ip addr del");
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip = %s, interface_name= %s\n",
                 id().data(), virtualInterfaceAddress.data(), virtualInterfaceName.data());
    } else {
        dprintfx(D_CKPT, "%s: un-mounting virtual interface successed, vip = %s, interface_name = %s\n",
                 id().data(), virtualInterfaceAddress.data(), virtualInterfaceName.data());
    }
    virtualInterfaceAddress = string();
    vipAlias(string());
    return 0;
}

void KwStep::releaseAddressesAt(const string& network, SimpleVector<string>& addresses, const char* fn) {
    std::unique_ptr<TessaroVipClient> server(KzCluster::findVipserver(network));
    if (server == nullptr) {
        dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, id().data(),
                 network.data());
        return;
    }
    try {
        log_time("before", "status");
        server->status(nullptr, nullptr);
        log_time("after", "status");
        log_time("before", "release");
        server->release(addresses);
        log_time("after", "release");
        dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", fn, id().data(),
                 addresses.size(), network.data());
        // Cleared only once release has returned. When the server is missing or throws, the flag
        // stays set, so a later releaseVirtualAddresses can try again instead of returning at
        // once.
        virtualAddressesHeld(0);
    } catch (KzError& e) {
        dprintfx(D_ALWAYS, "%s", e.explain(1).data());
    }
}

int KwStep::addPolyFoldVirtualInfo(string& tmpPath, string& err) {
    static const char* fn = "int KwStep::addPolyFoldVirtualInfo(string&, string&)";
    // Restarts are left to addPolyFoldVirtualRestartInfo. A return from here leaves tmpPath as the
    // caller passed it and makes no file.
    if (!usesVirtualAddresses() || restartsFromCkpt()) {
        return 0;
    }
    ContextList<Node>::cursor_t nc = nullptr;
    // Fetched only to find out whether the step has a node at all; the walk further down starts
    // anew.
    Node* first = nodes().next(nc);
    if (first == nullptr) {
        err = kz_format("Step %s doesn't have any Node objects.\n", id().data());
        return -1;
    }
    if (machineCount() <= 0) {
        err = kz_format("Step %s doesn't have a machine list.\n", id().data());
        return -1;
    }
    if (vipNetwork().empty()) {
        vipNetwork(KzCluster::defaultVipNetwork());
    }
    const int m = machineCount();
    dprintfx(D_CKPT, "CKPT: %s: %s: %d networks:%s\n", fn, id().data(), 1, vipNetwork().data());
    dprintfx(D_CKPT, "CKPT: %s: %s: machine_count is %d.\n", fn, id().data(), m);
    SimpleVector<string> addresses;
    int fd = -1;
    // Undoes what has been done so far, judging by the state: the alias comes down before its
    // address is given back, addresses are released only when the server granted them, and the
    // file is removed only if it was opened. Each error return after this point goes through here;
    // a plain -1 would leave addresses reserved.
    auto fail = [&]() {
        if (!virtualInterfaceAddress.empty()) {
            polyfold_unmout_schedd_virtual_interface();
        }
        dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", fn, id().data(), -1);
        if (addresses.size() > 0 && virtualAddressesHeld() != 0) {
            releaseAddressesAt(vipNetwork(), addresses, fn);
        }
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmpPath.data());
        }
        return -1;
    };
    std::unique_ptr<TessaroVipClient> server(KzCluster::findVipserver(vipNetwork()));
    if (server == nullptr) {
        err = kz_format("CKPT: %s: %s: No vipserver found for network %s.\n", fn, id().data(),
                        vipNetwork().data());
        return fail();
    }
    try {
        check_server(*server, *this);
        log_time("before", "get");
        // One address for each machine and two more. With m = 3 five are asked for: addresses[0]
        // to [2] go to the machines, [3] is the master's and [4] becomes the job manager's alias.
        server->get(m + 2, addresses, id().data());
        log_time("after", "get");
        // Set as soon as get has returned, because fail releases nothing while the flag is 0.
        virtualAddressesHeld(1);
        dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", fn, id().data(), m + 2,
                 vipNetwork().data());
        polyfold_get_and_set_interface_name(server->name());
    } catch (KzError& e) {
        err = e.explain(1);
        return fail();
    }
    if (polyfold_set_and_mount_schedd_virtual_interface(addresses[m + 1], vipNetmask()) != 0) {
        err = kz_format("CKPT: %s: %s: Cannot mount the job manager's virtual interface %s.\n", fn,
                        id().data(), addresses[m + 1].data());
        return fail();
    }
    string dir = private_directory(err);
    if (dir.empty()) {
        return fail();
    }
    // The step id keeps the files of different steps apart in the shared directory. Through
    // tmpPath the caller learns which file to copy afterwards.
    tmpPath = dir + "/" + kVipFile + id();
    fd = create_private_file(tmpPath);
    if (fd < 0) {
        err = kz_format("%s: %s: Unable to create the file %s.\n", fn, id().data(), tmpPath.data());
        return fail();
    }
    masterVirtualAddress(addresses[m]);
    // A host name already chosen is kept; otherwise the step's first machine supplies it.
    if (peHostName().empty()) {
        Step::MachineStatusList::cursor_t cursor = nullptr;
        if (KzMachine* host = getFirstMachine(cursor)) {
            peHostName(host->name());
        }
    }
    // A first start falls back on the step's own id. At a restart addPolyFoldJobIdInfo takes the
    // id from the checkpoint instead, so the step goes on under the earlier one.
    if (polyfoldJobId().empty()) {
        polyfoldJobId(id());
    }
    // The reader at a restart takes the records strictly in this order: version, master address,
    // machine count, then for each machine a STEP_PMD record followed by the TASK_INSTANCE records
    // of its instances. Order and field names must be changed on both sides together.
    string text = kz_format("KZ_API_VERSION::version=%d\n", kApiVersion);
    text += "STEP_ZOL::virtual_ip=" + masterVirtualAddress() + "\n";
    text += kz_format("STEP::step_pmd_count=%d\n", m);
    int next = 0;
    string previous;
    for (const Walk& w : non_master_instances(*this)) {
        const string& machine = w.instance->machineName();
        // An empty name has to be refused: it would equal the initial value of previous, no
        // address would be taken, and addresses[next - 1] below would be read at index -1.
        if (machine.empty()) {
            err = kz_format("Step %s task %d has a NULL machine.\n", id().data(), w.instance->id());
            return fail();
        }
        // A new record starts when the machine differs from that of the instance just before, so
        // the walk A, A, B takes addresses[0] and addresses[1].
        if (machine != previous) {
            MachineUsage* usage = getMachineUsage(machine.data());
            if (usage == nullptr) {
                err = kz_format("Step %s has a NULL NodeMachineUsage object for machine %s.\n", id().data(),
                                machine.data());
                return fail();
            }
            // Going on past m would hand out addresses[m], which is already the master's. With m =
            // 2 a third change of machine arrives with next = 2 and ends here.
            if (next >= m) {
                err = kz_format("Step %s has more machines than its machine count %d.\n", id().data(), m);
                return fail();
            }
            usage->virtualAddress(addresses[next++]);
            text += "STEP_PMD::virtual_ip=" + usage->virtualAddress() +
                    kz_format(":task_instance_count=%d\n", instances_on(*w.task, machine));
            previous = machine;
        }
        // next already stands one past the current machine's address, so all instances in this run
        // of the machine share the address before it.
        w.instance->virtualAddress(addresses[next - 1]);
        text += kz_format("TASK_INSTANCE::task_id=%d:task_instance_adapter_count=0\n", w.instance->id());
    }
    // The whole text goes out in one write, and a short count is a failure, because a truncated
    // file would otherwise be noticed only at the restart.
    if (::write(fd, text.data(), static_cast<size_t>(text.length())) != static_cast<ssize_t>(text.length())) {
        err = kz_format("%s: Error writing STEP_PMD record to the file %s.\n", fn, tmpPath.data());
        return fail();
    }
    ::close(fd);
    // Success keeps the reservation, the alias and the file. releaseVirtualAddresses gives the
    // first two back later, and copyToCkptSubdir removes the file once it is copied.
    return 0;
}

int KwStep::copyToCkptSubdir(const string& tmpPath, const string& ckptSubdir, const string& owner,
                             const char* name, bool makeDirectory, string& err) {
    if (tmpPath.empty()) {
        err = "CKPT: KwStep::writeVipFile: received an empty file name.\n";
        return -1;
    }
    string data;
    {
        // Read by the job manager itself, since another user cannot enter the private directory.
        // The bytes then reach the owner's dd through its standard input.
        int fd = ::open(tmpPath.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char buf[4096];
        for (ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1; n > 0; n = ::read(fd, buf, sizeof buf)) {
            data += string(buf, static_cast<int>(n));
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Only writeVipFile asks for this, so it has to run before writePolyFoldJobIdFile unless the
    // subdirectory already exists.
    if (makeDirectory) {
        dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", ckptSubdir.data());
        int start_errno = 0;
        // With -p an existing directory counts as success and missing parents are made. The "--"
        // keeps a path that begins with a dash from being read as an option.
        int rc = run_program(owner.data(), kMkdirProgram, {"mkdir", "-p", "--", ckptSubdir}, nullptr, nullptr,
                             "Create ckpt_subdir", &start_errno);
        if (rc < 0) {
            err = kz_format("CKPT: Unable to create ckpt_subdir, %s.\n", ckptSubdir.data());
            return -1;
        }
        if (rc != 0) {
            err = kz_format("CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", ckptSubdir.data(), rc);
            return rc;
        }
    }
    dprintfx(D_CKPT, "CKPT: copying %s to user's ckpt_subdir.\n", name);
    string target = ckptSubdir + "/" + name;
    // As dd runs as the owner, the owner's permissions decide whether target can be written.
    // status=none keeps its transfer statistics off the standard error, which goes to the log.
    int rc = run_program(owner.data(), kDdProgram, {"dd", "of=" + target, "status=none"}, &data, nullptr,
                         kz_format("Copy %s", name).data());
    if (rc < 0) {
        err = kz_format("CKPT: Unable to copy %s to %s.\n", tmpPath.data(), target.data());
        return -1;
    }
    // A positive result is the exit code and is passed on, while -1 above means the program could
    // not be started. Either way the spool file stays until create_private_file removes it for the
    // same step's next attempt.
    if (rc != 0) {
        err = kz_format("CKPT: Unable to copy %s to %s, rc=%d.\n", tmpPath.data(), target.data(), rc);
        return rc;
    }
    ::unlink(tmpPath.data());
    return 0;
}

int KwStep::writeVipFile(const string& tmpPath, const string& ckptSubdir, const string& owner, string& err) {
    return copyToCkptSubdir(tmpPath, ckptSubdir, owner, kVipFile, true, err);
}

int KwStep::writePolyFoldJobIdFile(const string& tmpPath, const string& ckptSubdir, const string& owner,
                                   string& err) {
    // No directory is made here: the subdirectory has to exist already, normally from
    // writeVipFile.
    return copyToCkptSubdir(tmpPath, ckptSubdir, owner, kJobIdFile, false, err);
}

int KwStep::createPolyFoldJobIdFile(string& tmpPath, string& err) {
    string dir = private_directory(err);
    if (dir.empty()) {
        return -1;
    }
    tmpPath = dir + "/" + kJobIdFile + id();
    int fd = create_private_file(tmpPath);
    if (fd < 0) {
        err = kz_format("Cannot open checkpoint polyfold job id file, %s.\n", tmpPath.data());
        dprintfx(D_ALWAYS, "%s", err.data());
        return -1;
    }
    const string& job_id = polyfoldJobId();
    // The id with its terminating NUL.
    const size_t length = static_cast<size_t>(job_id.length()) + 1;
    // For the id "a.7.0" six bytes are written; the NUL at the end is where addPolyFoldJobIdInfo
    // stops reading. A short write counts as a failure.
    bool ok = ::write(fd, job_id.data(), length) == static_cast<ssize_t>(length);
    ::close(fd);
    if (!ok) {
        err = kz_format("Cannot write checkpoint polyfold job id file, %s.\n", tmpPath.data());
        return -1;
    }
    return 0;
}

bool KwStep::readOwnersFile(const string& path, string& text, string& err) {
    Job* j = job();
    // Without a job or an owner name there is no account to run dd under, so the read is refused
    // instead of being made with the job manager's rights.
    const string owner = j != nullptr ? j->owner() : string();
    if (owner.empty()) {
        err = kz_format("The owner of step %s has no account here.\n", id().data());
        return false;
    }
    int start_errno = 0;
    // iflag=nofollow refuses a symbolic link as the last part of the path. The output is appended
    // to text, so callers pass an empty string. err gets only a short reason, which the caller may
    // work into its own message.
    int rc = run_program(owner.data(), kDdProgram, {"dd", "if=" + path, "iflag=nofollow", "status=none"},
                         nullptr, &text, "Read checkpoint file", &start_errno);
    if (rc != 0) {
        err = kz_format("rc=%d", rc);
        return false;
    }
    return true;
}

int KwStep::addPolyFoldVirtualRestartInfo(string& err) {
    static const char* fn = "int KwStep::addPolyFoldVirtualRestartInfo(string&)";
    // The file is checked in full against the step before the server is contacted, so a mismatch
    // returns with nothing reserved and nothing to give back.
    if (!usesVirtualAddresses() || !restartsFromCkpt()) {
        return 0;
    }
    const string path = ckptSubdir() + "/" + kVipFile;
    string text;
    string why;
    if (!readOwnersFile(path, text, why)) {
        err += kz_format("%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", fn, id().data(),
                         path.data(), ENOENT, why.data());
        return -1;
    }
    std::vector<string> lines;
    // Splits the text at newlines; a last line without one still counts. A line is cut to 8191
    // characters, but the position moves on by its full length, so the rest of a long line is not
    // taken for a record of its own.
    for (const char* at = text.data(); *at != '\0';) {
        const char* nl = std::strchr(at, '\n');
        size_t n = nl != nullptr ? static_cast<size_t>(nl - at) : std::strlen(at);
        lines.push_back(string(at, static_cast<int>(n > 8191 ? 8191 : n)));
        at += n + (nl != nullptr ? 1 : 0);
    }
    size_t next_line = 0;
    // Running out of lines is reported here, so callers only have to return.
    auto line = [&](string& out) {
        if (next_line >= lines.size()) {
            err += kz_format("%s: %s: Error reading line from file %s.\n", fn, id().data(), path.data());
            return false;
        }
        out = lines[next_line++];
        return true;
    };
    string l;
    string value;
    if (!line(l)) {
        return -1;
    }
    if (!field(l, "KZ_API_VERSION::version=", value)) {
        err +=
            kz_format("%s: %s: Error reading KZ_API_VERSION from file %s.\n", fn, id().data(), path.data());
        return -1;
    }
    // The version must match exactly; a file with a higher number is refused just like one with a
    // lower number.
    if (std::atoi(value.data()) != kApiVersion) {
        err += kz_format("%s: %s: File %s was created with KZ_API_VERSION %d.  This Schedd is running %d.\n",
                         fn, id().data(), path.data(), std::atoi(value.data()), kApiVersion);
        return -1;
    }
    if (!line(l)) {
        return -1;
    }
    if (!field(l, "STEP_ZOL::virtual_ip=", value)) {
        err += kz_format("%s: %s: Error reading STEP_ZOL from file %s.\n", fn, id().data(), path.data());
        return -1;
    }
    masterVirtualAddress(value);
    dprintfx(D_CKPT, "RESTART: master address virtual is set to %s\n", value.data());
    SimpleVector<string> addresses;
    // The master's address heads the list to be asked for again, and the machines' addresses
    // follow. The job manager's alias is not recorded in the file, which is why a new address is
    // fetched for it further down.
    addresses.insert(value);
    if (!line(l)) {
        return -1;
    }
    if (!field(l, "STEP::step_pmd_count=", value)) {
        err +=
            kz_format("%s: %s: Error reading step pmd count from file %s.\n", fn, id().data(), path.data());
        return -1;
    }
    const int recorded = std::atoi(value.data());
    int index = 0;
    string previous;
    string address;
    for (const Walk& w : non_master_instances(*this)) {
        const string& machine = w.instance->machineName();
        if (machine != previous) {
            // With recorded = 2 the third machine arrives at index 2 and is refused; the message
            // then speaks of at least 3 machines.
            if (index >= recorded) {
                err += kz_format(
                    "%s: %s: File %s has pmd count of %d, but this job step has at least %d machines.\n", fn,
                    id().data(), path.data(), recorded, index + 1);
                return -1;
            }
            // One STEP_PMD line is used up at each change of machine, by the same comparison with
            // previous as in the writer. A different test here would put the reader out of step
            // with the lines.
            if (!line(l) || !field(l, "STEP_PMD::virtual_ip=", address)) {
                err +=
                    kz_format("%s: %s: Error reading STEP_PMD from file %s.\n", fn, id().data(), path.data());
                return -1;
            }
            string count;
            field(l, "task_instance_count=", count);
            // The file holds no machine names: addresses go to machines by their place in the
            // walk, so the step may restart on other hosts. What has to agree is the number of the
            // task's instances on the machine.
            const int mine = instances_on(*w.task, machine);
            if (std::atoi(count.data()) != mine) {
                err += kz_format(
                    "%s: %s: File %s has a task instance count of %d for machine %s, but this job step has "
                    "%d.\n",
                    fn, id().data(), path.data(), std::atoi(count.data()), machine.data(), mine);
                return -1;
            }
            // A machine without a usage record is passed over here, and its instances still get
            // the address below.
            if (MachineUsage* usage = getMachineUsage(machine.data())) {
                usage->virtualAddress(address);
            }
            // An address met before is not added again, so the server is asked for it only once.
            bool known = false;
            for (int i = 0; i < addresses.size(); ++i) {
                known = known || addresses[i] == address;
            }
            if (!known) {
                addresses.insert(address);
            }
            previous = machine;
            ++index;
        }
        // address keeps its value until the machine changes, so the following instances on the
        // same machine receive it too.
        w.instance->virtualAddress(address);
        dprintfx(D_CKPT, "RESTART adding virtual ip %s to task %s\n", address.data(),
                 kz_format("%d", w.instance->id()).data());
        // Each instance uses up one TASK_INSTANCE line, and its id must equal the one recorded at
        // the same place in the walk.
        if (!line(l) || !field(l, "TASK_INSTANCE::task_id=", value)) {
            err += kz_format("%s: %s: Error reading TASK_INSTANCE from file %s.\n", fn, id().data(),
                             path.data());
            return -1;
        }
        if (std::atoi(value.data()) != w.instance->id()) {
            err += kz_format("%s: %s: Error reading file %s. Task ID mismatch encountered.\n", fn,
                             id().data(), path.data());
            return -1;
        }
    }
    if (vipNetwork().empty()) {
        vipNetwork(KzCluster::defaultVipNetwork());
    }
    std::unique_ptr<TessaroVipClient> server(KzCluster::findVipserver(vipNetwork()));
    if (server == nullptr) {
        err += kz_format("CKPT: %s: %s: No vipserver found for network %s.\n", fn, id().data(),
                         vipNetwork().data());
        return -1;
    }
    SimpleVector<string> fresh;
    try {
        check_server(*server, *this);
        dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", fn, id().data(),
                 vipNetwork().data());
        log_time("before", "use");
        server->use(addresses, id().data());
        log_time("after", "use");
        // Set between use and get, so that when get throws, the handler sees the flag and gives
        // back what use obtained.
        virtualAddressesHeld(1);
        log_time("before", "get");
        server->get(1, fresh, id().data());
        log_time("after", "get");
        dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", fn, id().data(), 1,
                 vipNetwork().data());
        polyfold_get_and_set_interface_name(server->name());
    } catch (KzError& e) {
        err += e.explain(1);
        if (virtualAddressesHeld() != 0) {
            // Covers the case where get succeeded and something after it threw: the new address
            // has to go back along with the old ones.
            addresses.insert(fresh);
            releaseAddressesAt(vipNetwork(), addresses, fn);
        }
        return -1;
    }
    if (polyfold_set_and_mount_schedd_virtual_interface(fresh[0], vipNetmask()) != 0) {
        err += kz_format("CKPT: %s: %s: Cannot mount the job manager's virtual interface %s.\n", fn,
                         id().data(), fresh[0].data());
        // The failed mount left virtualInterfaceAddress unset, so the new address is known only
        // from fresh and must be added to be released.
        addresses.insert(fresh);
        releaseAddressesAt(vipNetwork(), addresses, fn);
        return -1;
    }
    if (peHostName().empty()) {
        Step::MachineStatusList::cursor_t cursor = nullptr;
        if (KzMachine* host = getFirstMachine(cursor)) {
            peHostName(host->name());
        }
    }
    return 0;
}

int KwStep::addPolyFoldJobIdInfo(string& err) {
    // Acts only on a restart, where the id read from the checkpoint replaces whatever
    // polyfoldJobId held.
    if (!usesVirtualAddresses() || !restartsFromCkpt()) {
        return 0;
    }
    const string path = ckptSubdir() + "/" + kJobIdFile;
    string text;
    string why;
    if (!readOwnersFile(path, text, why)) {
        err += kz_format("Cannot open checkpoint polyfold job id file, %s.\n", path.data());
        dprintfx(D_ALWAYS, "%s", err.data());
        return -1;
    }
    // Keeps at most 1023 characters. The copy made from data() below then ends at the NUL that
    // createPolyFoldJobIdFile wrote after the id.
    if (text.length() > 1023) {
        text = string(text.data(), 1023);
    }
    polyfoldJobId(string(text.data()));
    dprintfx(D_CKPT, "RESTART, set polyfold job id to %s\n", polyfoldJobId().data());
    return 0;
}

void KwStep::releaseVirtualAddresses() {
    static const char* fn = "void KwStep::releaseVirtualAddresses()";
    // Makes a repeated call do nothing once a release has succeeded, since releaseAddressesAt sets
    // the flag to 0.
    if (virtualAddressesHeld() == 0) {
        return;
    }
    SimpleVector<string> addresses;
    // Instances share their machine's address, so the same one turns up several times and is kept
    // once. Empty values come from places that were given no address.
    auto add = [&addresses](const string& a) {
        if (a.empty()) {
            return;
        }
        for (int i = 0; i < addresses.size(); ++i) {
            if (addresses[i] == a) {
                return;
            }
        }
        addresses.insert(a);
    };
    // Needed before virtualInterfaceAddress is read; otherwise the alias's address could be
    // missing from the list.
    recallAlias();
    add(masterVirtualAddress());
    add(virtualInterfaceAddress);
    for (int i = 0; i < machineUsages().size(); ++i) {
        add(machineUsages()[i]->virtualAddress());
    }
    for (const Walk& w : non_master_instances(*this)) {
        add(w.instance->virtualAddress());
    }
    // The alias comes down after its address is in the list, because the unmount clears the
    // member. It comes down before the release, so that this host is not still using an address
    // the server may give to another step.
    if (!virtualInterfaceAddress.empty()) {
        polyfold_unmout_schedd_virtual_interface();
    }
    releaseAddressesAt(vipNetwork(), addresses, fn);
}

/*
 * Runs a small batch cluster for a test: its directories, ports and configuration, real job
 * manager and execution daemon processes and a negotiator, all under one temporary directory. The
 * constructor prepares paths and ports, start() writes them into the configuration and brings the
 * daemons up one by one, and the destructor stops them. Jobs enter either through the kzsubmit
 * program or through an in-process submission that lets the test alter the job first. Results are
 * read from what the daemons leave behind: log text, the history file, the spooled job queue, mail
 * files and /proc. The daemon logs therefore serve both as readiness signals and as failure
 * output.
 */
#include "tests/road/road_cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/FileDesc.h"
#include "peers/kzsubmit/GetJobidRequest.h"
#include "peers/kzsubmit/JobArrivedRequest.h"
#include "peers/kzsubmit/SubmitJob.h"

namespace road {

namespace {

std::string host_name() {
    // The zeroed buffer and the length one short of its size keep the name terminated even when
    // gethostname cuts it off.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Ends a conversation with the job manager: a route word from the command side to the scheduler
// side with command 0, then the record end that pushes it out. If the word cannot be routed, no
// record end is sent.
void end_transmission(NetStream& stream) {
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_SCHEDD, 0);
    stream.encode();
    stream.set_command(word);
    if (stream.route(word)) {
        stream.endofrecord(1);
    }
}

}  // namespace

Cluster::Cluster() {
    // A static initializer runs once per process, while each test builds its own Cluster; the
    // allocators are thus registered by the first one only, before any job is parsed or fetched.
    static bool once = [] {
        register_model_allocators();
        return true;
    }();
    (void)once;
    segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
    host = host_name();
    // submitChanged() reads this name back through localHost() when it fills in the job.
    MungeCredential::setLocalHost(host.c_str());
    // Without such an account uid and gid keep the values they had, and the chown below uses
    // those.
    struct passwd* pw = ::getpwnam(user.c_str());
    if (pw != nullptr) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    user_dir = dir.file("user");
    spool = dir.file("spool");
    execute = dir.file("execute");
    comm = dir.file("comm");
    mail_dir = dir.file("mail");
    history_file = spool + "/history";
    // The parent directory exists already, so one mkdir each is enough. The log directory must be
    // there before a daemon starts, since the daemons' output files are opened in it.
    for (const std::string& d : {user_dir, spool, execute, comm, mail_dir, dir.file("log")}) {
        ::mkdir(d.c_str(), 0755);
    }
    // The owner's mail is sent as the owner.
    ::chown(user_dir.c_str(), uid, gid);
    ::chmod(mail_dir.c_str(), 01777);
    // The ports are picked here but first used in start(), which writes them into the
    // configuration; the negotiator also gets its two on the command line, so both places must be
    // fed from these fields.
    schedd_port = harness::free_port(SOCK_STREAM);
    status_port = harness::free_port(SOCK_STREAM);
    startd_port = harness::free_port(SOCK_STREAM);
    startd_dgram_port = harness::free_port(SOCK_DGRAM);
    negotiator_port = harness::free_port(SOCK_STREAM);
    collector_port = harness::free_port(SOCK_STREAM);
    master_port = harness::free_port(SOCK_STREAM);
}

Cluster::~Cluster() {
    // A test may have called stop() itself already, so stopping a second time has to be harmless.
    stop();
}

// Reverse of the starting order: the execution daemon goes first, while the job manager it talks
// to is still up, and the negotiator last.
void Cluster::stop() {
    startd.stop();
    schedd.stop();
    negotiator.stop();
}

bool Cluster::startNegotiator() {
    const std::string log = dir.file("log/NegotiatorLog");
    // The log is appended to across restarts, so only text past this offset counts. With 500 bytes
    // from an earlier run, the search for the ready line begins at byte 500 and the old line
    // cannot satisfy it.
    const size_t before = harness::read_file(log).size();
    negotiator.start({KELDA_NEGOTIATOR, "-f", "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--log=" + log, "--negotiator-port=" + std::to_string(negotiator_port),
                      "--collector-port=" + std::to_string(collector_port)},
                     dir.file("log/negotiator.out"));
    return harness::eventually(
        [&] {
            const std::string text = harness::read_file(log);
            return text.size() > before && text.find("Ready:", before) != std::string::npos;
        },
        kWaitMs);
}

// On failure why holds the reason, with the logs when a daemon is at fault. Daemons started before
// the failure keep running until stop() or the destructor.
bool Cluster::start(std::string& why, bool with_startd) {
    auto line = [](const std::string& k, const std::string& v) { return k + " = " + v + "\n"; };
    // A negative prestarted_starters leaves its line out of the machine stanza altogether, while 0
    // is written as a value. extra_config follows the closing brace, so its lines are outside the
    // stanza and come after the settings above them.
    std::string config =
        line("CLUSTER_NAME", "road") + line("CENTRAL_MANAGER_LIST", host) + line("KELDA_ADMIN", "root") +
        line("RELEASEDIR", dir.path()) + line("LOG", dir.file("log")) + line("SPOOL", spool) +
        line("EXECUTE", execute) + line("COMM", comm) + line("HISTORY", history_file) + line("ACCT", "A_ON") +
        line("MAIL", std::string(TEST_MAILER) + " " + mail_dir) +
        line("SCHEDD_LOG", dir.file("log/ScheddLog")) + line("STARTD_LOG", dir.file("log/StartdLog")) +
        line("STARTER_LOG", dir.file("log/StarterLog")) + line("STARTER", KELDA_STARTER) +
        line("SCHEDD_STREAM_PORT", std::to_string(schedd_port)) +
        line("SCHEDD_STATUS_PORT", std::to_string(status_port)) +
        line("STARTD_STREAM_PORT", std::to_string(startd_port)) +
        line("STARTD_DGRAM_PORT", std::to_string(startd_dgram_port)) +
        line("NEGOTIATOR_STREAM_PORT", std::to_string(negotiator_port)) +
        line("COLLECTOR_DGRAM_PORT", std::to_string(collector_port)) +
        line("MASTER_STREAM_PORT", std::to_string(master_port)) + "machine " + host +
        " {\n  MAX_STARTERS = " + std::to_string(max_starters) + "\n" +
        (prestarted_starters >= 0 ? "  PRESTARTED_STARTERS = " + std::to_string(prestarted_starters) + "\n"
                                  : "") +
        "}\n" + extra_config;
    // An empty string from write() means success.
    std::string error = segment->write(config);
    if (!error.empty()) {
        why = "cannot write the configuration: " + error;
        return false;
    }
    const std::string munge = "--munge-socket=" + harness::SuiteMunged::socket();
    if (!startNegotiator()) {
        why = "the negotiator did not start\n" + logs();
        return false;
    }
    schedd.start({KELDA_SCHEDD, "-f", munge, "--shutdown-wait=2000"}, dir.file("log/schedd.out"));
    // The || chain also fixes the order: the execution daemon is started only once the job manager
    // listens, and not at all when with_startd is false.
    if (!harness::eventually(
            [&] {
                return harness::read_file(dir.file("log/ScheddLog"))
                           .find("Listening on port " + std::to_string(schedd_port)) != std::string::npos;
            },
            kWaitMs) ||
        (with_startd && !startStartd())) {
        why = "a daemon did not start\n" + logs();
        return false;
    }
    return true;
}

bool Cluster::startStartd() {
    const std::string log = dir.file("log/StartdLog");
    // Same offset rule as in startNegotiator(), so the daemon can be started again within one
    // test.
    size_t before = harness::read_file(log).size();
    startd.start({KELDA_STARTD, "-f", "-c", comm, "--munge-socket=" + harness::SuiteMunged::socket(),
                  "--shutdown-wait=2000"},
                 dir.file("log/startd.out"));
    return harness::eventually(
        [&] {
            std::string text = harness::read_file(log);
            return text.size() > before &&
                   text.find("Listening on port " + std::to_string(startd_port), before) != std::string::npos;
        },
        kWaitMs);
}

void Cluster::userFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = userPath(name);
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before owner and mode change. The separate chmod gives the exact mode whatever the umask is.
    std::ofstream(path) << text;
    ::chown(path.c_str(), uid, gid);
    ::chmod(path.c_str(), mode);
}

// Submits as the user from the user's directory, so relative names in the command file resolve
// there. Returns the job id, or an empty string with the program's output in why.
std::string Cluster::submit(const std::string& jcf_name, std::string& why) {
    std::string program = harness::program_for_user(KZSUBMIT, static_cast<int>(uid), dir.path());
    harness::Outcome o = harness::run(
        {"/bin/sh", "-c", "cd " + user_dir + " && exec " + program + " " + jcf_name},
        {"KELDA_CONFIG=" + segment->masterFile(), "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()},
        static_cast<int>(uid), dir.path());
    // The id stands between the quotes after this mark: from The job "host.12" the result is
    // host.12.
    const std::string mark = "The job \"";
    size_t at = o.out.find(mark);
    if (at == std::string::npos) {
        why = "kzsubmit: " + o.out + o.err;
        return "";
    }
    at += mark.size();
    return o.out.substr(at, o.out.find('"', at) - at);
}

// Does the work of kzsubmit inside the test process, so that change can give the job values the
// command file would not produce. It follows the same protocol: ask for a job number, fill the job
// in, then send it on the same stream.
std::string Cluster::submitChanged(const std::string& jcf_name, const std::function<void(Job&)>& change,
                                   std::string& why) {
    kzsubmit::SubmittingUser who;
    who.jcf.name = user.c_str();
    who.jcf.uid = static_cast<int>(uid);
    who.jcf.gid = static_cast<int>(gid);
    who.jcf.home = user_dir.c_str();
    who.jcf.cwd = user_dir.c_str();
    std::string path = userPath(jcf_name);
    std::string text = harness::read_file(path);
    Job* parsed = nullptr;
    JcfError fault;
    if (parse_job_command_file(string(path.c_str()), string(text.data(), static_cast<int>(text.size())),
                               who.jcf, &parsed, &fault) != 0) {
        why = fault.text().data();
        return "";
    }
    Ref<Job> job(parsed, "submitChanged");
    // Applied before the executables are numbered and opened, so a changed executable is the one
    // that gets sent.
    change(*job);
    std::vector<kzsubmit::Executable> executables = kzsubmit::number_executables(*job);
    if (!kzsubmit::open_executables(*job, executables, why)) {
        return "";
    }
    string reason;
    std::unique_ptr<ClientStream> stream(Connection::openStream(host.c_str(), schedd_port, nullptr, &reason));
    if (!stream) {
        why = reason.data();
        return "";
    }
    GetJobidRequest number;
    if (!number.run(*stream, why) || number.number() < 0) {
        return "";
    }
    // Only now can the job be completed, because its id is built from the host and number the job
    // manager just handed out.
    kzsubmit::fill_job(*job, number.host(), number.number(), MungeCredential::localHost(), kz_time(),
                       static_cast<int>(executables.size()), Vector<int>());
    std::unique_ptr<FileDesc> jcf(FileDesc::open(path.c_str(), O_RDONLY));
    JobArrivedRequest arrival(*job, executables, path, *jcf);
    JobArrivedRequest::Outcome outcome = arrival.run(*stream);
    // Sent before the outcome is looked at, so the conversation is closed for a refused job too.
    end_transmission(*stream);
    if (outcome != JobArrivedRequest::SUBMITTED) {
        why = "the job manager did not take the job (" + std::to_string(outcome) + ")";
        return "";
    }
    return job->id().data();
}

bool Cluster::waitHistory(size_t count, int timeout_ms) const {
    // More records than asked for also satisfy the wait; a test that needs an exact number must
    // check history() afterwards.
    return harness::eventually([&] { return history().size() >= count; }, timeout_ms, 100);
}

std::vector<std::string> Cluster::mails() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(mail_dir.c_str());
    if (d == nullptr) {
        return out;
    }
    // readdir gives no particular order, so callers cannot take the first entry for the oldest
    // mail.
    while (struct dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "mail-", 5) == 0) {
            out.push_back(harness::read_file(mail_dir + "/" + e->d_name));
        }
    }
    ::closedir(d);
    return out;
}

// Finds the execution daemon's live children that run the starter without the -s argument. The
// result is sorted, so lists taken at different times can be compared directly.
std::vector<pid_t> Cluster::prestartedStarters() const {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        // atoi yields 0 for names that are not numbers, such as "self", and these are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) {
            continue;
        }
        // The parent is the fourth field of stat, after the name in parentheses.
        std::string stat = harness::read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The process name may itself hold parentheses, so the last one is taken: in "812 (a) b) S
        // 790" the rest is " S 790", giving state S and parent 790.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != startd.pid() ||
            state == 'Z') {
            continue;
        }
        std::string cmdline = harness::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        std::vector<std::string> words;
        // Arguments in cmdline end with a NUL byte. For "a\0-s\0" the words are "a" and "-s"; the
        // position then equals the size, so no empty word is added at the end.
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            words.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        if (!words.empty() && words[0].find("Kelda_starter") != std::string::npos &&
            std::find(words.begin(), words.end(), "-s") == words.end()) {
            out.push_back(pid);
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Cluster::executeLeftovers() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(execute.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // "terminated" is not counted as a leftover, like the two directory entries themselves.
        if (name != "." && name != ".." && name != "terminated") {
            out.push_back(name);
        }
    }
    ::closedir(d);
    return out;
}

// Looks into the spooled queue file itself instead of asking the job manager, so it works after
// stop() as well. A number that is not stored gives an empty Ref and so false.
bool Cluster::jobQueued(int number) const {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(), JobQueue::JOB_QUEUE);
    Ref<Job> job(q.fetch(number), "jobQueued");
    return static_cast<bool>(job);
}

// An empty result can mean no such job, no credential or no groups; a test for the absence of a
// group should first make sure that the list is not empty.
std::vector<int> Cluster::queuedJobGroups(int number) const {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(), JobQueue::JOB_QUEUE);
    Ref<Job> job(q.fetch(number), "queuedJobGroups");
    std::vector<int> out;
    if (job && job->credential() != nullptr) {
        for (int i = 0; i < job->credential()->groups().size(); ++i) {
            out.push_back(job->credential()->groups()[i]);
        }
    }
    return out;
}

// An empty string means nothing was found missing. The answer rests on log text, so ask only after
// the daemons have had time to write it: a negotiator that has not yet logged "Scheduler:" is
// reported as unable to schedule.
std::string Cluster::roadMissing() const {
    if (harness::read_file(dir.file("log/NegotiatorLog")).find("Scheduler:") == std::string::npos) {
        return "the negotiator stand-in of this tree does not schedule steps";
    }
    if (harness::read_file(dir.file("log/StartdLog")).find("this execution daemon does not run steps yet") !=
        std::string::npos) {
        return "the execution daemon of this tree does not take the start orders the job manager sends down "
               "the tree";
    }
    return "";
}

std::string Cluster::logs() const {
    std::string all;
    for (const char* f : {"log/ScheddLog", "log/StartdLog", "log/NegotiatorLog", "log/StarterLog",
                          "log/schedd.out", "log/startd.out"}) {
        std::string text = harness::read_file(dir.file(f));
        // Keeps the end of a long log, where the failure usually shows: 10000 characters become
        // "..." and the last 6000.
        if (text.size() > 6000) {
            text = "..." + text.substr(text.size() - 6000);
        }
        all += "== " + std::string(f) + "\n" + text;
    }
    DIR* d = ::opendir(dir.file("log").c_str());
    if (d != nullptr) {
        while (struct dirent* e = ::readdir(d)) {
            // The dot in the prefix keeps out StarterLog itself, which the list above already
            // covers. These files are added in full.
            if (std::strncmp(e->d_name, "StarterLog.", 11) == 0) {
                all +=
                    "== " + std::string(e->d_name) + "\n" + harness::read_file(dir.file("log/") + e->d_name);
            }
        }
        ::closedir(d);
    }
    return all;
}

}  // namespace road

// kzsubmit: submits a job command file to the job manager of this host (README.md).
//
//     kzsubmit [--schedd-host=H] [--schedd-port=N] [--munge-socket=PATH] [--remote-wait=S] jobfile
//
// It runs as the submitting user and reads the job command file and the executables with that user's
// rights. Exit 0 when the job manager took the job, 1 otherwise. A job for another cluster (cluster_list)
// goes to an outbound job manager of this cluster; kzsubmit then prints what it hears of the job and exits
// 0 once the job is submitted to that cluster.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/PrintableText.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/thread/Thread.h"
#include "peers/kzsubmit/GetJobidRequest.h"
#include "peers/kzsubmit/JobArrivedRequest.h"
#include "kzrapi/security/ExportedCredentials.h"
#include "peers/kzsubmit/ReturnListener.h"
#include "peers/kzsubmit/SubmitJob.h"

namespace {

constexpr const char* kUsage =
    "Usage: kzsubmit [--schedd-host=HOST] [--schedd-port=PORT] [--munge-socket=PATH] [--remote-wait=SECONDS] "
    "jobfile\n";

struct Options {
    std::string host;
    int port = 0;
    std::string munge_socket;
    std::string jobfile;
    // How long a job for another cluster waits for its outcome.
    int remote_wait = 300;
};

// Messages go to standard error, the one success line to standard output.
void say(const std::string& text) {
    std::fprintf(stderr, "kzsubmit: %s\n", text.c_str());
}

bool starts(const char* arg, const char* prefix, const char*& value) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    value = arg + n;
    return true;
}

// 0 with the options; 1 after a usage fault (written); -1 for --help.
int read_options(int argc, char** argv, Options& o) {
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        if (!only_files && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                only_files = true;
            } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                return -1;
            } else if (starts(arg, "--schedd-host=", value) && *value != '\0') {
                o.host = value;
            } else if (starts(arg, "--schedd-port=", value)) {
                char* end = nullptr;
                errno = 0;
                long port = std::strtol(value, &end, 10);
                if (*value == '\0' || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
                    say(std::string("bad port \"") + value + "\": expected a number from 1 to 65535");
                    return 1;
                }
                o.port = static_cast<int>(port);
            } else if (starts(arg, "--remote-wait=", value)) {
                char* end = nullptr;
                errno = 0;
                long seconds = std::strtol(value, &end, 10);
                if (*value == '\0' || *end != '\0' || errno != 0 || seconds < 1 || seconds > 86400) {
                    say(std::string("bad wait \"") + value + "\": expected seconds from 1 to 86400");
                    return 1;
                }
                o.remote_wait = static_cast<int>(seconds);
            } else if (starts(arg, "--munge-socket=", value) && *value != '\0') {
                o.munge_socket = value;
            } else {
                say(std::string("unknown option \"") + arg + "\"");
                std::fputs(kUsage, stderr);
                return 1;
            }
            continue;
        }
        if (!o.jobfile.empty()) {
            say("only one job command file can be submitted at a time");
            std::fputs(kUsage, stderr);
            return 1;
        }
        o.jobfile = arg;
    }
    if (o.jobfile.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return 0;
}

// The job command file: opened and read as the user; it must be a regular file (it is sent as one).
std::unique_ptr<FileDesc> read_jobfile(const std::string& path, std::string& text, std::string& why) {
    std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (f == nullptr || ::fstat(f->fd(), &st) != 0) {
        why = "cannot read the job command file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "the job command file " + path + " is not a regular file";
        return nullptr;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = f->read(buffer, sizeof buffer);
        if (n < 0) {
            why = "cannot read the job command file " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return f;
}

// The job manager's stream port from the cluster configuration: the host's machine stanza when it has
// one, else the cluster's. 0 when there is no configuration (the framework has said why).
int configured_port(const std::string& host) {
    KzConfigSchedd config;
    if (config.readConfiguration() != 1) {
        return 0;
    }
    const KzStanza* values = KzConfig::get_stanza(string(host.c_str()), KZ_MACHINE_STANZA);
    if (values == nullptr) {
        values = KzConfig::this_cluster;
    }
    return values != nullptr ? values->get_int(KW_SCHEDD_STREAM_PORT) : config.schedd_stream_port;
}

// The first outbound job manager of this cluster for the cluster, from the cluster configuration; empty
// when there is none.
std::string outbound_host(const string& cluster) {
    KzConfigSchedd config;
    if (config.readConfiguration() != 1) {
        return std::string();
    }
    SimpleVector<string> hosts(0, 5);
    string error;
    if (getLocalOutboundScheddList(cluster, hosts, error) != 0 || hosts.size() == 0) {
        return std::string();
    }
    return std::string(hosts[0].data());
}

// Ends the connection after a complete exchange (best effort: the job manager's outcome is already known).
void end_transmission(NetStream& stream) {
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_SCHEDD, 0);
    stream.encode();
    stream.set_command(word);
    if (stream.route(word)) {
        stream.endofrecord(1);
    }
}

struct JobDeleter {
    void operator()(Job* job) const { delete job; }
};

}  // namespace

int main(int argc, char** argv) {
    // Never set-user-ID: it reads files and proves its identity to the job manager as the user who ran it.
    if (!UserIdentity::keepOnlyRealIds()) {
        say("cannot give up the set-user-ID or set-group-ID rights it was started with");
        return 1;
    }
    dprintf_set_command("kzsubmit");
    if (Thread::current() == nullptr) {
        Thread::adopt("kzsubmit");
    }
    Connection::setLocalKind(KIND_COMMAND);
    register_job_allocators();

    Options o;
    int rc = read_options(argc, argv, o);
    if (rc < 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (rc != 0) {
        return 1;
    }
    if (!o.munge_socket.empty()) {
        MungeCredential::setSocketPath(o.munge_socket.c_str());
    }

    std::string why;
    kzsubmit::SubmittingUser user;
    if (!kzsubmit::current_user(user, why)) {
        say(why);
        return 1;
    }
    std::string text;
    std::unique_ptr<FileDesc> jcf = read_jobfile(o.jobfile, text, why);
    if (jcf == nullptr) {
        say(why);
        return 1;
    }
    Job* parsed = nullptr;
    JcfError fault;
    if (parse_job_command_file(string(o.jobfile.c_str()), string(text.data(), static_cast<int>(text.size())),
                               user.jcf, &parsed, &fault) != 0) {
        std::fprintf(stderr, "%s\n", fault.text().data());
        return 1;
    }
    std::unique_ptr<Job, JobDeleter> job(parsed);
    std::vector<kzsubmit::Executable> executables = kzsubmit::number_executables(*job);
    if (!kzsubmit::open_executables(*job, executables, why)) {
        say(why + "; the job was not submitted.");
        return 1;
    }
    // The owner's credential the job takes along (read as the user, before a job number is asked for).
    exported_credentials::Exported exported;
    int have_exported = exported_credentials::collect(exported, why);
    if (have_exported < 0) {
        say(why + "; the job was not submitted.");
        return 1;
    }

    // A job for another cluster: the answers about it come to a listener of this process.
    std::unique_ptr<ReturnListener> listener;
    std::string host = o.host;
    if (ClusterInfo* info = job->clusterInfo()) {
        listener = std::make_unique<ReturnListener>();
        int listening = listener->open(why);
        if (listening < 0) {
            say(why + "; the job was not submitted.");
            return 1;
        }
        info->returnPort = listening;
        info->requestingHost = MungeCredential::localHost();
        // A choice among clusters is made by this host's job manager (its cluster_metric exit).
        if (host.empty() && info->metricRequest == 0) {
            host = outbound_host(info->targetClusters[0]);
        }
    }
    if (host.empty()) {
        host = MungeCredential::localHost().data();
    }
    int port = o.port;
    if (port == 0) {
        port = configured_port(host);
        if (port <= 0 || port > 65535) {
            say("the job manager's port is not known from the cluster configuration; give it with "
                "--schedd-port=PORT. The job was not submitted.");
            return 1;
        }
    }
    const std::string where = "the job manager on " + host;

    string reason;
    std::unique_ptr<ClientStream> stream(Connection::openStream(host.c_str(), port, nullptr, &reason));
    if (stream == nullptr) {
        say("Cannot connect to " + where + " (port " + std::to_string(port) +
            "): " + printable_text(reason.data()) + ". The job was not submitted.");
        return 1;
    }

    GetJobidRequest number;
    if (!number.run(*stream, why)) {
        say("Lost the connection to " + where + ": " + why + ". The job was not submitted.");
        return 1;
    }
    if (number.drained()) {
        end_transmission(*stream);
        say("The job manager on " + host + " is drained; the job was not submitted.");
        return 1;
    }
    if (number.number() < 0 || number.host().empty()) {
        end_transmission(*stream);
        say("The job manager on " + host + " has no job number to give; the job was not submitted.");
        return 1;
    }

    kzsubmit::fill_job(*job, number.host(), number.number(), MungeCredential::localHost(), kz_time(),
                       static_cast<int>(executables.size()), user.groups);
    const std::string id = printable_text(job->id().data());
    JobArrivedRequest arrival(*job, executables, o.jobfile, *jcf, have_exported > 0 ? &exported : nullptr);
    switch (arrival.run(*stream)) {
        case JobArrivedRequest::SUBMITTED:
            end_transmission(*stream);
            if (listener != nullptr) {
                stream.reset();
                switch (listener->wait(id, o.remote_wait)) {
                    case ReturnListener::SUBMITTED:
                        return 0;
                    case ReturnListener::REFUSED:
                        return 1;
                    case ReturnListener::NO_ANSWER:
                        break;
                }
                say("No outcome for the job \"" + id + "\" came within " + std::to_string(o.remote_wait) +
                    " seconds; whether it was submitted to its cluster is not known.");
                return 1;
            }
            std::printf("kzsubmit: The job \"%s\" has been submitted.\n", id.c_str());
            if (!arrival.exportFailure().empty()) {
                say("The credential of the job \"" + id + "\" could not be sent: " + arrival.exportFailure() +
                    ". The job runs without it.");
            }
            return 0;
        case JobArrivedRequest::JOB_REFUSED:
            end_transmission(*stream);
            say("The job manager on " + host + " refused the job \"" + id + "\"; the job was not submitted.");
            return 1;
        case JobArrivedRequest::FILES_REFUSED:
            end_transmission(*stream);
            say("The job manager on " + host + " could not take the files of the job \"" + id +
                "\"; the job was not submitted.");
            return 1;
        case JobArrivedRequest::ERROR_TEXT:
            end_transmission(*stream);
            say("The job manager on " + host + " refused the job \"" + id +
                "\": " + printable_text(arrival.errorText()));
            return 1;
        case JobArrivedRequest::LOST:
            break;
    }
    say("Lost the connection to " + where + ": " + arrival.why() +
        (arrival.outcomeUnknown() ? ". Whether the job \"" + id + "\" was submitted is not known."
                                  : ". The job \"" + id + "\" was not submitted."));
    return 1;
}

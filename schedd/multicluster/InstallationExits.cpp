// The job manager's installation exits for jobs between clusters (declared in schedd/KwDaemon.h): the
// cluster_user_mapper exit and the credential it gives a job from another cluster.
//
// Every run is a child under the administrator account (KeldaProcess.h), run as ExitRun.h says: a run
// still going at CLUSTER_EXIT_TIME_LIMIT is killed and fails, and so does a child ended by a signal.
#include <cctype>
#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/process/ArgList.h"
#include "schedd/KeldaProcess.h"
#include "schedd/KwDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/multicluster/ExitRun.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {

string configured(KzKw kw) {
    const KzStanza* cluster = KzConfig::this_cluster;
    // A missing cluster stanza looks the same as an unset keyword, so callers need only test for
    // an empty string.
    return cluster != nullptr ? cluster->get_string(kw) : string();
}

}  // namespace

// Asks the configured mapper program for the local name of a user of another cluster. Returns 0
// with mapped set, or -1 with message set; the caller can hand all three to mapUserCredential().
// On -1 mapped may be filled as well, when the program wrote a name and then failed, so the result
// has to be looked at first.
int KwDaemon::userMapperProcess(const string& user, const string& cluster, string& mapped, string& message) {
    static const char* fn = "userMapperProcess";
    const string path = configured(KW_CLUSTER_USER_MAPPER);
    if (ExitRun::accessCheck(path) != 0) {
        // Saved at once, because the formatting and logging that follow may change errno.
        const int e = errno;
        message =
            kz_format("%s8394-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "",
                      "cluster_user_mapper", path.data(), e, ExitRun::errorText(e).c_str());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        return -1;
    }
    ArgList args;
    if (args.add(path) + args.add(user) + args.add(cluster) + args.add("1") < 0) {
        message =
            kz_format("%s Cannot prepare arguments for user mapper installation exit %s.\n", "", path.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        return -1;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) userMapperProcess: Invoking user mapper installation exit: %s \n",
             path.data());
    ZidoraKeldaProcess process;
    ExitRun run;
    // One bounded read is enough for a name; ExitRun drains whatever the program writes after it.
    run.singleRead = 8191;
    run.errorLabel = "Cluster User Mapper";
    if (!run.run(process, path.data(), args, fn)) {
        message = kz_format(
            "%s8394-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
            "invoking the user mapper installation exit.\n",
            "", user.data(), cluster.data());
        return -1;
    }
    int result = 0;
    // Covers both an exit that wrote nothing (0) and a failed read (-1).
    const bool received = run.outputBytes > 0;
    if (!received) {
        message = kz_format(
            "%s8394-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
            "", path.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        result = -1;
    } else {
        // Cutting at the newline keeps the line end and later lines out of the user name. Output
        // that begins with a newline gives an empty name and is left to the account lookup in
        // mapUserCredential().
        mapped = ExitRun::firstLine(run.output);
        dprintfx(
            D_SCALEACROSS,
            "(ZIDORA) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name "
            "%s.\n",
            user.data(), cluster.data(), mapped.data());
    }
    const int code = run.exitCode();
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.data(), run.termSignal(), run.coreDump(), code);
    // Only negative codes fail the mapping. A program that prints a name and exits with 3 is
    // accepted; exit status 255 arrives as -1 and a kill at the time limit as -9, and both are
    // refused. Without output the earlier message stands and is not replaced by this one.
    if (received && code < 0) {
        message =
            kz_format("%s8394-832 The user mapper program %s failed with rc = %d.\n", "", path.data(), code);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        result = -1;
    }
    return result;
}

// Gives the job the local account it will run under. Returns null on success, otherwise the text
// saying why the job cannot run here; in that case the job's credentials are unchanged. The
// arguments rc, mapped and message are the results of userMapperProcess() and decide nothing when
// no mapper is configured.
std::unique_ptr<string> KwDaemon::mapUserCredential(ScheddJob* sj, int rc, const string& mapped,
                                                    const string& message) {
    static const char* fn = "mapUserCredential";
    Job* job = sj->job();
    string name = mapped;
    if (configured(KW_CLUSTER_USER_MAPPER).empty()) {
        // Without a mapper the owner keeps its name: the account of that name here, never the ids the job
        // carried from the other cluster.
        name = remoteOwner(job);
    } else if (rc != 0) {
        return std::make_unique<string>(message);
    } else {
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: mapped user name is %s, message is %s, rc = %d\n", fn,
                 mapped.data(), message.data(), rc);
    }
    Ref<Credential> c(new Credential(), fn);
    // An account with uid 0 is refused like an unknown one, whether the name came from the mapper
    // or is the owner's own.
    if (c->getCredentials(name) != 0 || c->uid() == 0) {
        auto text = std::make_unique<string>(
            kz_format("%s8394-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
                      "", name.data(), job->id().data(), RemoteJobs::localClusterName().data()));
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, text->data());
        return text;
    }
    // The job runs as this account, and it is the submitter here: the ids the job carried are the other
    // cluster's.
    job->credential(*c);
    job->submittingCredential(*c);
    dprintfx(D_ALWAYS, "(ZIDORA) RemoteJobCmd: Job %s of %s runs as uid %d here.\n", job->id().data(),
             name.data(), c->uid());
    return nullptr;
}

string KwDaemon::remoteOwner(const Job* job) {
    const ClusterInfo* info = job->clusterInfo();
    // The cluster information is asked first because mapUserCredential() replaces the job's
    // credential: from then on the credential names the local account, not the remote owner. With
    // neither present the name is empty.
    if (info != nullptr && !info->submittingUser.empty()) {
        return info->submittingUser;
    }
    return job->credential() != nullptr ? job->credential()->userName() : string();
}

bool KwDaemon::userMapperConfigured() {
    return !configured(KW_CLUSTER_USER_MAPPER).empty();
}

namespace {

// host.job.step: a host name of letters, digits, '-', '_' and '.', then two numbers.
bool step_id(const std::string& word) {
    const std::size_t last = word.rfind('.');
    // A dot at position 0 leaves no host, and last - 1 would wrap round to npos in the next
    // search.
    if (last == std::string::npos || last == 0) {
        return false;
    }
    // Searching from the right lets the host contain dots: in node1.site.12.0 last is the dot
    // before 0, middle the one before 12, and the host is node1.site.
    const std::size_t middle = word.rfind('.', last - 1);
    if (middle == std::string::npos || middle == 0) {
        return false;
    }
    auto digits = [](const std::string& t) {
        // An empty part is not a number, so host..1 is refused for its missing job number.
        if (t.empty()) {
            return false;
        }
        for (char c : t) {
            // The cast matters: isdigit() is undefined for a negative char, which a byte above 127
            // can be.
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    };
    if (!digits(word.substr(middle + 1, last - middle - 1)) || !digits(word.substr(last + 1))) {
        return false;
    }
    for (std::size_t i = 0; i < middle; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Runs kzrq -s on the step ids of a request from another cluster and leaves the text to send back
// in output, be it the program's or an error message. The result 0 says only that a child was
// started and has ended: a bad exit code or a kill at the time limit is logged, not returned. A
// bad word or an inaccessible program gives -1, a failed argument list its negative sum, and a
// failed start 1.
int KwDaemon::kzqsProcess(const string& step_list, const string& cluster, string& output) {
    static const char* fn = "kzqsProcess";
    dprintfx(D_SCALEACROSS, "(ZIDORA) kzqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
             cluster.data(), step_list.data());
    const string path = configured(KW_BIN) + "/kzrq";
    // Only for messages and the log; the child gets the separate arguments collected in args.
    string command_line = path + " -s " + step_list;
    // Only step ids reach the program, each as one argument: no word of the other cluster's becomes an
    // option or anything for a shell.
    ArgList args;
    int rc = args.add(path) + args.add("-s");
    std::istringstream words(step_list.data());
    // Splits at any run of white space. The first word that is not a step id ends the request
    // before a child is started, even if the words before it were good.
    for (std::string word; words >> word;) {
        if (!step_id(word)) {
            output = kz_format(
                "%1$sThe word \"%2$s\" is not a step id (host.job.step). The kzrq -s command failed for the "
                "remote node in cluster %3$s.\n",
                "kzrq: ", word.c_str(), cluster.data());
            dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, output.data());
            return -1;
        }
        rc += args.add(string(word.c_str()));
    }
    if (rc < 0) {
        output = kz_format(
            "%1$s8394-833 The ArgList creation returned the error %2$d while creating the argument list to "
            "process the remote kzrq command: %3$s. The kzrq -s command failed for the remote node in "
            "cluster "
            "%4$s.\n",
            "kzrq: ", rc, command_line.data(), cluster.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, output.data());
        return rc;
    }
    if (ExitRun::accessCheck(path) != 0) {
        const int e = errno;
        output = kz_format(
            "%1$s8394-834 The Schedd cannot access the Keldane kzrq binary %2$s. The kzrq -s command failed "
            "for "
            "the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
            "", path.data(), cluster.data(), e, ExitRun::errorText(e).c_str());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, output.data());
        return -1;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) kzqsProcess: Invoking kzrq as a child process: %s\n",
             command_line.data());
    ZidoraKeldaProcess process;
    // The defaults suit kzrq: its output is read to the end and its standard error appended, so
    // its own error messages reach the requester too.
    ExitRun run;
    if (!run.run(process, path.data(), args, fn)) {
        output = kz_format(
            "%1$s8394-835 %2$s was requested on cluster %3$s, but an error occurred invoking the "
            "kzrq binary.\n",
            "", command_line.data(), cluster.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, output.data());
        return 1;
    }
    // Going through c_str() ends the text at the first zero byte, should the output contain one.
    output = string(run.output.c_str());
    dprintfx(D_SCALEACROSS, "(ZIDORA) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n",
             command_line.data(), run.termSignal(), run.coreDump(), run.exitCode());
    return 0;
}

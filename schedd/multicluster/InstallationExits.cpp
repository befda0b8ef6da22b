// The job manager's installation exits for jobs between clusters (declared in schedd/KwDaemon.h): the
// cluster_user_mapper exit and the credential it gives a job from another cluster.
//
// Every run is a child under the administrator account (KeldaProcess.h), run as ExitRun.h says: a run
// still going at CLUSTER_EXIT_TIME_LIMIT is killed and fails, and so does a child ended by a signal.
#include <cerrno>
#include <memory>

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
    return cluster != nullptr ? cluster->get_string(kw) : string();
}

}  // namespace

int KwDaemon::userMapperProcess(const string& user, const string& cluster, string& mapped, string& message) {
    static const char* fn = "userMapperProcess";
    const string path = configured(KW_CLUSTER_USER_MAPPER);
    if (ExitRun::accessCheck(path) != 0) {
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
    const bool received = run.outputBytes > 0;
    if (!received) {
        message = kz_format(
            "%s8394-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
            "", path.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        result = -1;
    } else {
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
    if (received && code < 0) {
        message =
            kz_format("%s8394-832 The user mapper program %s failed with rc = %d.\n", "", path.data(), code);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        result = -1;
    }
    return result;
}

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
    if (info != nullptr && !info->submittingUser.empty()) {
        return info->submittingUser;
    }
    return job->credential() != nullptr ? job->credential()->userName() : string();
}

bool KwDaemon::userMapperConfigured() {
    return !configured(KW_CLUSTER_USER_MAPPER).empty();
}

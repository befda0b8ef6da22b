/*
 * Carries a job's cluster file data between daemons and the job queue, and has the files
 * themselves copied, sent, received and deleted by UserProxyProcess children. The flags in
 * clusterFileFlags tie these steps together: bringing in input files marks them as copied, encode
 * can carry the mark into the job queue, and deleteClusterFiles reads and clears it to decide what
 * to delete. For a job from another cluster, startUserProxy has a child parse the job again and
 * takes the remote file names from the result. The file operations return 0 at once when the job
 * has no files of their kind.
 */
#include "schedd/KwJob.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskVars.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/UserProxyProcess.h"

Element* KwJobStructure::fetch(KZ_Specification specification) {
    Element* e = nullptr;
    switch (specification) {
        case KZ_JOB_CLUSTER_FILE_FLAGS:
            e = Element::allocate_int64(cluster_file_flags_);
            break;
        case KZ_JOB_MOVESPOOL_STEP_COUNT:
            e = Element::allocate_int(movespool_step_count_);
            break;
        default:
            e = Job::fetch(specification);
            break;
    }
    // The message is only a report: the null still goes back to the caller, who has to check for
    // it.
    if (e == nullptr) {
        dprintfx(0x83, 31, 4,
                 "%1$s: 8394-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), __PRETTY_FUNCTION__, specification_name(specification),
                 static_cast<long>(specification));
    }
    return e;
}

int KwJobStructure::insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_JOB_CLUSTER_FILE_FLAGS: {
            long long v = 0;
            // A null value or one that does not convert leaves the field as it was. The element is
            // discarded either way and the result is 1, so the sender's stream is not taken as
            // broken.
            if (value != nullptr && value->to_int64(v)) {
                cluster_file_flags_ = v;
            }
            kz_discard_received(value);
            return 1;
        }
        case KZ_JOB_MOVESPOOL_STEP_COUNT: {
            int v = 0;
            if (value != nullptr && value->to_int(v)) {
                movespool_step_count_ = v;
            }
            kz_discard_received(value);
            return 1;
        }
        default:
            // The result of the base class is not passed on; the caller gets 1 here too.
            Job::insert(specification, value);
            return 1;
    }
}

// The base class writes its part first, and what follows depends on the command of the stream: the
// job queue gets the flags if any is set, CLUSTER_ROUTE gets both extra fields, and other routes
// get nothing more.
int KwJobStructure::encode(KzStream& stream) {
    int rc = Job::encode(stream);
    if (rc != 0 && stream.command() == Step::UNLOCKED_ROUTE && cluster_file_flags_ != 0) {
        // The job queue keeps the flags of a job whose cluster files were copied, so that the copies are
        // still deleted after a restart.
        return route_variable(stream, KZ_JOB_CLUSTER_FILE_FLAGS);
    }
    if (rc == 0 || stream.command() != CLUSTER_ROUTE) {
        return rc;
    }
    for (KZ_Specification spec : {KZ_JOB_CLUSTER_FILE_FLAGS, KZ_JOB_MOVESPOOL_STEP_COUNT}) {
        int r = route_variable(stream, spec);
        if (r) {
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                     static_cast<long>(spec), __PRETTY_FUNCTION__);
        } else {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
            // Failed flags end the encoding at once, whereas a failed step count only shows in the
            // result.
            if (spec == KZ_JOB_CLUSTER_FILE_FLAGS) {
                return 0;
            }
        }
        // One failure is enough to make the result 0: with 1 from the base class and 1 for the
        // flags, a count that returns 0 gives 1 & 1 & 0 = 0.
        rc &= r;
    }
    return rc;
}

namespace {

// The pairs of the job's cluster input files whose names differ.
void differing_pairs(const Job& job, Vector<string>& sources, Vector<string>& destinations) {
    for (const ClusterFile& f : job.clusterInputFiles()) {
        // Equal names mean that the file is already where it belongs. Both lists grow together, so
        // entry i of one goes with entry i of the other.
        if (!(f.local == f.remote)) {
            sources.insert(f.local);
            destinations.insert(f.remote);
        }
    }
}

}  // namespace

int KwJob::copyLocalClusterInputFiles(UserProxyProcess* proxy, string& error,
                                      const std::function<int()>& rewrite) {
    static const char* fn = "int KwJob::copyLocalClusterInputFiles(UserProxyProcess*, string&)";
    (void)proxy;
    if (clusterInputFiles().empty()) {
        return 0;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: copies of input files exist for the local job.\n", fn);
    // Marked before the first file is copied, so that a copy that breaks off halfway is still
    // cleaned up by deleteClusterFiles.
    clusterFileFlags(clusterFileFlags() | CLUSTER_INPUT_COPIED);
    // A job that is already stored is written again before the copying, so that the queue knows of
    // the copies even if the daemon stops in the middle. A job not yet stored, or a call without a
    // rewrite function, skips this.
    if ((clusterFileFlags() & CLUSTER_FILES_STORED) != 0 && rewrite && rewrite() < 0) {
        char line[512];
        std::snprintf(line, sizeof line, "Cannot update job %s in JobQueue.\n", id().data());
        error = line;
        // No file has been copied yet, so the mark is taken back and there is nothing to delete.
        clusterFileFlags(clusterFileFlags() & ~CLUSTER_INPUT_COPIED);
        return -2;
    }
    Vector<string> sources(0, 4);
    Vector<string> destinations(0, 4);
    differing_pairs(*this, sources, destinations);
    UserProxyProcess child("-rw", this, error);
    return child.copyLocalFiles(sources, destinations);
}

int KwJob::sendClusterInputFiles(NetRecordStream& stream, string& error) {
    if (clusterInputFiles().empty()) {
        return 0;
    }
    UserProxyProcess child(&stream, "-r", this, error, -1);
    return child.sendInputFiles();
}

int KwJob::receiveClusterInputFiles(UserProxyProcess* proxy, NetRecordStream& stream, string& error) {
    static const char* fn = "int KwJob::receiveClusterInputFiles(UserProxyProcess*, KzStream&, string&)";
    if (clusterInputFiles().empty()) {
        return 0;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: copies of input files exist for the remote job.\n", fn);
    // Set before the transfer for the same reason as in copyLocalClusterInputFiles: a partial set
    // of files has to be found again for deletion.
    clusterFileFlags(clusterFileFlags() | CLUSTER_INPUT_COPIED);
    // A proxy that the caller already has does the receiving; without one, a child is set up for
    // this call alone.
    if (proxy != nullptr) {
        return proxy->receiveInputFiles();
    }
    UserProxyProcess child(&stream, "-w", this, error, -1);
    return child.receiveInputFiles();
}

int KwJob::sendClusterOutputFiles(NetRecordStream& stream, string& error) {
    if (clusterOutputFiles().empty()) {
        return 0;
    }
    UserProxyProcess child(&stream, "-r", this, error, -1);
    return child.sendOutputFiles();
}

// Unlike the receiving of input files, this leaves clusterFileFlags unchanged.
int KwJob::receiveClusterOutputFiles(NetRecordStream& stream, string& error) {
    if (clusterOutputFiles().empty()) {
        return 0;
    }
    UserProxyProcess child(&stream, "-w", this, error, -1);
    return child.receiveOutputFiles();
}

int KwJob::deleteClusterFiles(string& error) {
    // Both marks are read before they are cleared together, and cleared before the deletion, so a
    // second call finds no names and returns 0 without a child.
    const bool inputs = (clusterFileFlags() & CLUSTER_INPUT_COPIED) != 0;
    const bool outputs = (clusterFileFlags() & CLUSTER_OUTPUT_COPIED) != 0;
    clusterFileFlags(clusterFileFlags() & ~(CLUSTER_INPUT_COPIED | CLUSTER_OUTPUT_COPIED));
    // On the cluster that runs a job of another cluster every remote name is a copy; on the job's own
    // cluster only the names that differ from the local ones are.
    const ClusterInfo* info = clusterInfo();
    Ref<KzMCluster> local = localMCluster();
    // A job counts as foreign if it names a submitting cluster and the local cluster is unknown or
    // has another name. Take the pairs /a to /a and /a to /b, submitted on "east": on "west" both
    // /a and /b are deleted, on "east" only /b, because /a is the user's own file there.
    const bool foreign = info != nullptr && !info->submittingCluster.empty() &&
                         !(local && local->name() == info->submittingCluster);
    Vector<string> names(0, 4);
    auto collect = [&](const std::vector<ClusterFile>& files) {
        for (const ClusterFile& f : files) {
            if (foreign || !(f.local == f.remote)) {
                names.insert(f.remote);
            }
        }
    };
    if (inputs) {
        collect(clusterInputFiles());
    }
    if (outputs) {
        collect(clusterOutputFiles());
    }
    if (names.size() == 0) {
        return 0;
    }
    UserProxyProcess child("-d", this, error);
    return child.deleteFiles(names);
}

namespace {

// True for text that stays a single field when split at white space; empty text fails because its
// field would vanish.
bool one_word(const string& text) {
    if (text.length() == 0) {
        return false;
    }
    for (int i = 0; i < text.length(); ++i) {
        // The cast matters for bytes above 127: isspace is undefined for the negative values they
        // have where char is signed.
        if (std::isspace(static_cast<unsigned char>(text.data()[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Takes the remote names from the reparsed job and keeps the local ones, pairing the files by
// position. It is all or nothing: both lists are built aside first, so with 2 inputs on each side
// but 1 output against 0 the result is -1 and the inputs are unchanged too.
int KwJob::resolvePathNames(const Job& reparsed) {
    auto resolve = [](const std::vector<ClusterFile>& mine, const std::vector<ClusterFile>& theirs,
                      std::vector<ClusterFile>& out) {
        if (mine.size() != theirs.size()) {
            return false;
        }
        out = mine;
        for (size_t i = 0; i < out.size(); ++i) {
            out[i].remote = theirs[i].remote;
        }
        return true;
    };
    std::vector<ClusterFile> inputs;
    std::vector<ClusterFile> outputs;
    if (!resolve(clusterInputFiles(), reparsed.clusterInputFiles(), inputs) ||
        !resolve(clusterOutputFiles(), reparsed.clusterOutputFiles(), outputs)) {
        return -1;
    }
    clusterInputFiles(inputs);
    clusterOutputFiles(outputs);
    return 0;
}

// Returns 0 on success, -2 if the child's argument cannot be built, -3 if the parsed job is
// missing or does not match, and otherwise the code of the failed child call. The caller owns the
// proxy, which is null after -2 but set after the later failures.
int KwJob::startUserProxy(NetRecordStream& stream, string& error, std::unique_ptr<UserProxyProcess>& proxy,
                          const string& file_mode, const string& job_command_file) {
    static const char* fn = "startUserProxy";
    proxy.reset();
    // The submitting cluster's job id ("host.number") names the submitting job manager and the number.
    const std::string full(id().data());
    // The last dot is the one that counts, since a host name may hold dots: "node1.site.7" gives
    // host "node1.site" and number 7. An id without a dot gives an empty host, which is refused
    // below.
    const std::size_t dot = full.rfind('.');
    const string host(full.substr(0, dot == std::string::npos ? 0 : dot).c_str());
    const int number = dot == std::string::npos ? 0 : std::atoi(full.c_str() + dot + 1);
    JobStep::cursor_t c = nullptr;
    Step* first = getFirstStep(c);
    // A job without a first step or without its variables gives an empty directory here, and the
    // check below turns that into an error message instead of a shifted argument.
    const string directory =
        first != nullptr && first->stepVars() != nullptr ? first->stepVars()->initialDir() : string();
    Task* master = first != nullptr ? first->masterTask() : nullptr;
    const string executable = master != nullptr ? master->taskVars()->executable() : string();
    // The child splits its argument at white space: a field with any would shift every later one.
    const struct {
        const char* what;
        const string& value;
    } fields[] = {{"submit directory", directory}, {"executable", executable}, {"submitting host", host}};
    for (const auto& f : fields) {
        if (!one_word(f.value)) {
            error += kz_format("%s8394-876 The Schedd on %s cannot start the kzuserproxy process.\n", "",
                               KzConfig::local_host_name().data());
            error += kz_format("The %s of job %s, \"%s\", is empty or holds white space.\n", f.what,
                               id().data(), f.value.data());
            dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, error.data());
            return -2;
        }
    }
    // No step of a job here asks for scale-across scheduling: the job goes back in the ordinary encoding.
    const int code = 140;
    // For directory /u/run, the id above, 2 steps and executable /bin/app this gives "-p /u/run 7
    // node1.site 2 /bin/app 140". The order is fixed, as the child tells the fields apart by
    // position.
    string argument = kz_format("-p %s %d %s %d %s %d", directory.data(), number, host.data(), stepCount(),
                                executable.data(), code);
    // Only a job with input files passes the file mode to the child; the same value goes to
    // mergeJobObjects.
    const int keep = clusterInputFiles().empty() ? 0 : 1;
    if (keep) {
        argument += " ";
        argument += file_mode;
    }
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             argument.data());
    proxy = std::make_unique<UserProxyProcess>(&stream, argument.data(), this, error, code);
    int rc = proxy->spawnChild();
    if (rc != 0) {
        return rc;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) startUserProxy: Calling mergeJobObjects.\n");
    // Needs the running child, and has to come before parsedJob is read below.
    rc = proxy->mergeJobObjects(job_command_file.data(), keep);
    if (rc != 0) {
        return rc;
    }
    if (proxy->parsedJob() == nullptr || resolvePathNames(*proxy->parsedJob()) != 0) {
        error += kz_format(
            "%s8394-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
            KzConfig::local_host_name().data());
        return -3;
    }
    return 0;
}

// The new job belongs to the caller; nothing here keeps a pointer to it.
Job* KwJob::createKwJob() {
    return new KwJob();
}

#include "schedd/KwJob.h"

#include <cstdio>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/Step.h"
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
            Job::insert(specification, value);
            return 1;
    }
}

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
            if (spec == KZ_JOB_CLUSTER_FILE_FLAGS) {
                return 0;
            }
        }
        rc &= r;
    }
    return rc;
}

namespace {

// The pairs of the job's cluster input files whose names differ.
void differing_pairs(const Job& job, Vector<string>& sources, Vector<string>& destinations) {
    for (const ClusterFile& f : job.clusterInputFiles()) {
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
    clusterFileFlags(clusterFileFlags() | CLUSTER_INPUT_COPIED);
    if ((clusterFileFlags() & CLUSTER_FILES_STORED) != 0 && rewrite && rewrite() < 0) {
        char line[512];
        std::snprintf(line, sizeof line, "Cannot update job %s in JobQueue.\n", id().data());
        error = line;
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
    clusterFileFlags(clusterFileFlags() | CLUSTER_INPUT_COPIED);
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

int KwJob::receiveClusterOutputFiles(NetRecordStream& stream, string& error) {
    if (clusterOutputFiles().empty()) {
        return 0;
    }
    UserProxyProcess child(&stream, "-w", this, error, -1);
    return child.receiveOutputFiles();
}

int KwJob::deleteClusterFiles(string& error) {
    const bool inputs = (clusterFileFlags() & CLUSTER_INPUT_COPIED) != 0;
    const bool outputs = (clusterFileFlags() & CLUSTER_OUTPUT_COPIED) != 0;
    clusterFileFlags(clusterFileFlags() & ~(CLUSTER_INPUT_COPIED | CLUSTER_OUTPUT_COPIED));
    // On the cluster that runs a job of another cluster every remote name is a copy; on the job's own
    // cluster only the names that differ from the local ones are.
    const ClusterInfo* info = clusterInfo();
    Ref<KzMCluster> local = localMCluster();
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

Job* KwJob::createKwJob() {
    return new KwJob();
}

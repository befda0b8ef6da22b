// The resource manager's side of the C API the commands call (kzrq): a handle on the resource manager, a
// query of its job and step mirror, and the result as framework Job objects.
//
//   void* rm = nullptr; KzError* error = nullptr;
//   if (kzr_init_resmgr(410, &rm, &error) != 0) { KzError::explain(error, 1); ... }
//   kzr_query_filter filters[2] = {{KZR_FILTER_USERS, users}, ...};
//   void* query = nullptr;
//   kzr_query_set(rm, &query, KZR_QUERY_JOBS, 1, filters, &error);
//   Job** jobs = nullptr;
//   int rc = kzr_query_get_data(rm, query, 0, 0, &jobs, &error);   // 0, 1 (no data came), other: error
//   ...
//   kzr_query_free_data(rm, &query, &error);
//   kzr_free_resmgr(&rm, &error);
//
// kzr_init_resmgr reads the cluster configuration (the segment, else the files the master configuration
// file names) into the process's configuration record (KzNetProcess::theConfig) and makes the process's API
// object (ResourceManagerApiProcess): this host's name and the resource manager to ask, the first of
// RESOURCE_MGR_LIST. A query of type 1 is the job query (QueryJobs 31): the filters (at most two: user
// names, job ids "host.job", step ids "host.job.step", host names) become its QueryParms, and no filter asks
// for every job. kzr_query_get_data asks the resource manager and, when it cannot be reached, its alternates
// in their order; the connection is authenticated as this process's user (the resource manager decides on
// that identity, whatever the query names). The result is a NULL-terminated array of jobs, each with its
// steps, or NULL when no job matched; it belongs to the query until kzr_query_free_data.
//
// A query of type 2 is the machine query (QueryMachines 32): no filter asks for every machine that has
// reported, a host filter (6) for the named ones among them; its result is a NULL-terminated array of
// machines (KzMachine) or NULL. A query of type 0 is the region query (QueryRegions 207, no filter); its
// result a NULL-terminated array of regions (KzRegion) or NULL. The result array's type must be the
// query's. currentResourceManager names the resource manager that answered.
//
// A query of type 3 is the workload statistics query (QueryWlmStatCmd 97), asked of the execution daemon of
// one machine at a time: a step filter (3) names the step; kzr_query_get_data's fourth argument is the
// machine's host name. Its result is a NULL-terminated array of one WlmStat, or NULL when the machine has no
// figures for the step (it does not run there, resources are not enforced, or the sender may not see them).
//
// Results: 0 done; 1 the data did not arrive from the daemon (no resource manager answered, or the answer
// broke off); -1 bad arguments; -2 no configuration; -3 the query type is not served. On a failure *error
// holds the explanation (KzError::explain prints it).
#pragma once

#include "kzrapi/base/kzstring.h"

class Job;
class KzConfig;
class KzError;
class KzMachine;
class KzRegion;
class WlmStat;

// The API level the commands open (kzrq: 410).
constexpr int KZR_API_VERSION = 410;

// Query types.
enum KzrQueryType {
    KZR_QUERY_REGIONS = 0,
    KZR_QUERY_JOBS = 1,
    KZR_QUERY_MACHINES = 2,
    KZR_QUERY_WLMSTAT = 3
};

// Filter kinds and one filter: its kind and a NULL-terminated list of texts.
enum KzrFilterKind { KZR_FILTER_USERS = 0, KZR_FILTER_JOBS = 2, KZR_FILTER_STEPS = 3, KZR_FILTER_HOSTS = 6 };
struct kzr_query_filter {
    int kind;
    char** list;
};

// The process's API object, made by kzr_init_resmgr.
class ResourceManagerApiProcess {
public:
    static ResourceManagerApiProcess* theResourceManagerApiProcess;

    // This host's name, as the configuration knows it.
    string localHostName;
    // The resource manager currently asked (the first of RESOURCE_MGR_LIST until another answered).
    string currentResourceManager;
    // The configuration record the handle read (also KzNetProcess::theConfig).
    KzConfig* config = nullptr;
};

int kzr_init_resmgr(int version, void** handle, KzError** error);
int kzr_query_set(void* handle, void** query, int type, int filter_count, kzr_query_filter* filters,
                  KzError** error);
int kzr_query_get_data(void* handle, void* query, int unused1, int unused2, Job*** result, KzError** error);
int kzr_query_get_data(void* handle, void* query, int unused1, int unused2, KzMachine*** result,
                       KzError** error);
int kzr_query_get_data(void* handle, void* query, int unused1, int unused2, KzRegion*** result,
                       KzError** error);
int kzr_query_get_data(void* handle, void* query, int unused1, const char* host, WlmStat*** result,
                       KzError** error);
// The query's answer handed over job by job as it arrives, without a result array: each(job, arg) is
// called for every job as soon as it is decoded (the job is released after the call; a caller that keeps it
// takes a reference); a non-zero answer of each ends the query (result 1). With sorted set the resource
// manager sends the steps in the standard listing's order (Step::listingOrder first, then the earlier
// submitted job), each step in a job record of its own, so a listing can print each line as it comes.
// Alternates are asked only while no job was handed over. Results as kzr_query_get_data's.
int kzr_query_each(void* handle, void* query, int sorted, int (*each)(Job* job, void* arg), void* arg,
                   KzError** error);
int kzr_query_free_data(void* handle, void** query, KzError** error);

// FenceSchedd (320) to the resource manager (its alternates when it cannot be reached), as this process's
// user: fence 1 fences the job manager of host, 0 lifts its fence. The resource manager's answer: 0 done,
// 1 not an administrator, 2 the job manager is up (only one held as down is fenced), 3 not a machine of the
// configuration, 4 not recorded in its spool (nothing changed), 5 unreadable; -1 with *error set when no
// resource manager answered or the arguments are bad.
constexpr int KZR_FENCE_SCHEDD_CODE = 320;
enum KzrFenceAnswer {
    KZR_FENCE_DONE = 0,
    KZR_FENCE_NOT_ADMINISTRATOR = 1,
    KZR_FENCE_JOB_MANAGER_UP = 2,
    KZR_FENCE_NOT_CONFIGURED = 3,
    KZR_FENCE_NOT_RECORDED = 4,
    KZR_FENCE_UNREADABLE = 5
};
int kzr_fence_schedd(void* handle, const char* host, int fence, KzError** error);
int kzr_free_resmgr(void** handle, KzError** error);

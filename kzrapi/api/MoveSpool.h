// The framework's side of kzrmovespool: the jobs of a lost job manager's spool moved to the job manager of
// another host.
//
//   char* hosts[] = {target, nullptr};
//   KzrMoveSpoolParms parms{hosts, directory, 0};
//   void* list[] = {&parms, nullptr};
//   kzr_move_spool(handle, list, callback, &error);      // handle from kzr_init_resmgr
//
// For each parameter record: the job queue ("job_queue") of the directory is read; before anything is sent
// the job manager the jobs name (their job-manager host) is fenced at the resource manager as the calling
// user (FenceSchedd 320: only an administrator, and only a job manager that is down); when that fails the
// move ends with 8393-730 and why, and nothing is sent. Then every job goes, one connection each, to the
// target's job manager as MoveSpoolJobsCmd (156, kzrapi/stream/WIRE.md): the header (last-job flag, the
// port of this call's own listener, the old host), the job, its executables and job command file from the
// directory. The job manager reports the job's outcome on that listener (the move-spool return data), taken
// only from root on the target host. A job reported moved is taken out of the old job queue (synced) and
// its files out of the directory, so that a returning job manager cannot run it again; a job not moved
// stays for another run. callback(job id, failed, &report) is called once per job; the report is an opaque
// handle for kzr_error.
//
// Results: 0 every job moved (or there was none); 1 a job was not moved or the move failed as a whole (then
// *error explains); -1 bad arguments.
#pragma once

class KzError;

struct KzrMoveSpoolParms {
    char** hosts;
    char* directory;
    int flags;
};

using KzrMoveSpoolCallback = void (*)(char* job, int failed, void** report);

int kzr_move_spool(void* handle, void** params, KzrMoveSpoolCallback callback, KzError** error);

// The text of a report handed to a move's callback, as a heap copy the caller frees (null without one);
// with print 1 it is also printed through the default printer. The report is freed and set to null.
char* kzr_error(void** report, int print);

// How long a move waits for a job's report after the job manager stored the job, in seconds (default 600).
extern int kzr_move_spool_report_wait;

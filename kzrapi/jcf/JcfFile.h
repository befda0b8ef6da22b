// Parsing a job command file that lies on disk, as the process's own user: what a helper that runs as the
// job's owner (kzuserproxy) does with a job command file the job manager handed it. It reads the file with
// the process's rights and parses it with parse_job_command_file (JobCommandFile.h) for the process's user,
// so a file is parsed the same way as when kzsubmit submitted it.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/jcf/JobCommandFile.h"

class Job;
class KzConfig;

// Gives a parsed job the identity its job manager numbered it with: the number, the job manager host, the id
// "<host>.<number>", the full id "<id>@<host>" and each step's id "<id>.<step number>".
void jcf_number_job(Job& job, const string& schedd_host, int number);

// Result codes of kzparseM and kzparseV besides 0.
constexpr int KZPARSE_UNREADABLE = 1;  // the file cannot be read (or is not a regular file)
constexpr int KZPARSE_FAULT = 2;       // the file has a fault; error holds it
constexpr int KZPARSE_NO_USER = 3;     // the process's user has no account name
constexpr int KZPARSE_NO_STEP = 4;     // kzparseV: the job has no step, or a step runs no program
constexpr int KZPARSE_NOT_OWNER = 5;   // kzparseV: the job's owner is not the process's user

// Parses the job command file at path, which was submitted as file_name (for the messages and the default
// executable) from the directory submit_dir (an absolute path; empty: the current directory), for the
// process's user, and numbers the job (jcf_number_job) with job_id and schedd_host. version is the peer's
// protocol version (the job is made at the current one); config and remote_submission are reserved for
// checks against the cluster configuration (callers pass the process's configuration, which may be null,
// and 1 for a job that came from another cluster). 0 with *job set to a new job that the caller owns, or
// one of the codes above with *job null and, for a fault or an unreadable file, error filled.
int kzparseM(const char* path, Job** job, int version, int job_id, const char* schedd_host, KzConfig* config,
             JcfError* error, const char* submit_dir, const char* file_name, int remote_submission);

// Checks a parsed job before it is sent on: it has steps, each runs a program, and its owner is the
// process's user. 0, or a code above with error filled. config and flags are reserved (pass 0).
int kzparseV(Job* job, KzConfig* config, JcfError* error, int flags);

// The job command file parser. A job command file is a shell script whose "#KZ" directive lines describe
// the job's steps, one block of directives per step, each block closed by "#KZ queue"; the format is
// docs/job-command-file.md.
//
// The parser reads nothing from disk and does not take another identity: the caller (the submit command,
// which reads the file as the submitting user) hands over the file's text, the name it had (for the
// messages and for the default executable, the script itself) and who submits it (for the defaults: the
// initial directory is the submitting directory, the notify user is the owner, "~" is the home directory).
//
// The result is a framework Job with one Step per block, made through Job::_allocFcn and Step::_allocFcn so
// that a daemon's subclasses are made. A file with a fault gives no job at all, only the first fault with
// its file, line and reason, for example
//     job.cmd:7: unknown keyword "clas"
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

class Job;

// Who submits the job command file.
struct JcfUser {
    string name;
    int uid = -1;
    int gid = -1;
    // The group name (may be empty).
    string group;
    // The home directory, for "~" in paths (may be empty; a "~" is then refused).
    string home;
    // The directory the user submits from; an absolute path. The default initial directory, and what a
    // relative file name and a relative initial directory are taken against.
    string cwd;
    // The submitting environment as "NAME=value" entries, for COPY_ALL and $NAME in "environment".
    Vector<string> environment;
};

// A fault of a job command file.
struct JcfError {
    string file;
    // The line of the directive at fault (the first line of a continued one); 0 when the fault concerns
    // the whole file.
    int line = 0;
    string reason;
    // "file:line: reason", or "file: reason" for a fault of the whole file.
    string text() const;
};

// Parses the job command file that was read from file_name and holds text. On success answers 0 and sets
// *job to a new job (nobody holds a reference on it yet: the caller deletes it, or takes a reference and
// releases it). On a fault answers -1, sets *job to null and, when error is not null, fills *error.
int parse_job_command_file(const string& file_name, const string& text, const JcfUser& user, Job** job,
                           JcfError* error);

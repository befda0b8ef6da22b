// What kzsubmit makes of a job command file before and after it asks the job manager for a number: the
// submitting user, the executables the job's steps run (the files sent with the job), and the job's
// identity once the number is known.
//
// Everything here runs with the rights of the user who started kzsubmit: the files are opened as that
// user, so a file the user could not read cannot be submitted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/lib/Vector.h"

class Job;

namespace kzsubmit {

// Who runs kzsubmit: the real uid and gid, their names, the home directory, the current directory and
// the environment (for the parser), and the supplementary groups (for the job's credential).
struct SubmittingUser {
    JcfUser jcf;
    Vector<int> groups;
};

// The process's own user. False with the reason when the uid has no name or the current directory
// cannot be read.
bool current_user(SubmittingUser& user, std::string& why);

// One file the job sends: its path as the job names it, the index that names it in the job manager's
// spool ("job%06d.ickpt.<index>"), and the file opened for reading with its size.
struct Executable {
    std::string path;
    int index = 0;
    std::unique_ptr<FileDesc> file;
    long long size = 0;
};

// The distinct executables of the job's tasks, in the order the steps first name them (index 0, 1 ...).
// Each task gets the index of its executable as its executable number.
std::vector<Executable> number_executables(Job& job);

// Opens every executable for reading (a regular file only) and gives each task of the job the size of its
// executable. False with the reason ("cannot read the executable PATH: Permission denied") at the first
// that cannot be opened.
bool open_executables(Job& job, std::vector<Executable>& executables, std::string& why);

// The job's identity as the job manager numbered it: the number, the job manager host, the id
// "<host>.<number>" (and the full id "<id>@<host>"), each step's id "<id>.<step number>", the submitting
// host and time, the executable count and the supplementary groups of the owner's credential. The
// scheduler id stays empty (the built-in scheduler).
void fill_job(Job& job, const string& schedd_host, int number, const string& submit_host,
              long long submit_time, int executable_count, const Vector<int>& groups);

}  // namespace kzsubmit

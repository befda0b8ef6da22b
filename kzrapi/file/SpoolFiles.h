// The names of a job's files in a job manager's spool directory: "<dir>/job%06d.<kind>" (index < 0) or
// "<dir>/job%06d.<kind>.<index>", by the job's number (its job-queue key): executables "ickpt.N", checkpoints
// "ckpt.N", the job command file "jcf", the kept credential "cred".
#pragma once

#include <glob.h>
#include <unistd.h>

#include <cstdio>

#include "kzrapi/base/kzstring.h"

inline string spool_file_name(const string& dir, int number, const char* kind, int index) {
    char buf[64];
    if (index < 0) {
        std::snprintf(buf, sizeof buf, "/job%06d.%s", number, kind);
    } else {
        std::snprintf(buf, sizeof buf, "/job%06d.%s.%d", number, kind, index);
    }
    string path = dir;
    path += buf;
    return path;
}

// Removes every file of the job of that number and kind whatever its index ("<dir>/job%06d.<kind>.*": the
// executables or the checkpoints, as many as there are, not as many as the job says).
inline void remove_spool_files(const string& dir, int number, const char* kind) {
    string pattern = spool_file_name(dir, number, kind, -1);
    pattern += ".*";
    glob_t g{};
    if (::glob(pattern.data(), 0, nullptr, &g) == 0) {
        for (size_t k = 0; k < g.gl_pathc; ++k) {
            ::unlink(g.gl_pathv[k]);
        }
    }
    ::globfree(&g);
}

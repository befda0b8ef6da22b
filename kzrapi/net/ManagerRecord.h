// The last-known-manager records: one small file per manager kind in a directory (the cluster's log
// directory), naming the host this process last took to be that manager. A master writes the record when
// the manager changes and removes it when it rebuilds its candidate list, so the file tells an
// administrator (and a restarted daemon) who was the manager before.
//
// The file is "<dir>/.kelda_<kind>_manager" ("cm", "resd", "regmgr"): the host name and a newline, written
// to a temporary file beside it and renamed over it, so a reader never sees half a name.
#pragma once

#include "kzrapi/base/kzstring.h"

// 0, or -1 (logged) when the record cannot be written or removed.
int write_manager_rec(const char* kind, const string& dir, const string& name);
int remove_manager_rec(const char* kind, const string& dir);
// The host the record names, empty when there is none.
string read_manager_rec(const char* kind, const string& dir);

inline int write_cm_rec(const string& dir, const string& name) {
    return write_manager_rec("cm", dir, name);
}
inline int remove_cm_rec(const string& dir) {
    return remove_manager_rec("cm", dir);
}
inline int write_resd_rec(const string& dir, const string& name) {
    return write_manager_rec("resd", dir, name);
}
inline int remove_resd_rec(const string& dir) {
    return remove_manager_rec("resd", dir);
}
inline int write_regmgr_rec(const string& dir, const string& name) {
    return write_manager_rec("regmgr", dir, name);
}
inline int remove_regmgr_rec(const string& dir) {
    return remove_manager_rec("regmgr", dir);
}

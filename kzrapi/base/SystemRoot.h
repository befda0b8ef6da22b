// The root directory under which a program reads the system's own files: /proc, /sys, /dev and
// /var/run/utmp. It is "/" unless the program (or a test) points it at a tree of its own, such as a
// fixture directory holding proc/meminfo, proc/stat and proc/loadavg, so that every reading of those files
// can be shown on known contents.
#pragma once

#include "kzrapi/base/kzstring.h"

// The root in force ("/" by default).
string kz_system_root();
// Points the readings at dir (an empty text restores "/"). Set it before the readings start; a change
// while others read is safe but they may see either root for that one reading.
void kz_set_system_root(const string& dir);
// The path of a system file under the root: "/proc/meminfo" under "/tmp/fx" is "/tmp/fx/proc/meminfo";
// under "/" it is the path as it stands.
string kz_system_path(const char* path);

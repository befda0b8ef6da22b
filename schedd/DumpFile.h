// The debug dump files of the job manager (the step dump of the job store, the dumps of the signal hooks),
// opened by KwDaemonShutdown.cpp.
#pragma once

// Opens a debug dump file at a fixed path for writing (truncated), without following a symbolic link and
// refusing a file that is not a regular file of the daemon's own user. The descriptor, or -1 (logged).
int open_dump_file(const char* path);

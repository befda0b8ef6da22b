// The debug dump files of the job manager (the step dump of the job store, the dumps of the signal hooks),
// opened by KwDaemonShutdown.cpp.
#pragma once

// Opens a debug dump file at a fixed path for writing (truncated), without following a symbolic link and
// refusing a file that is not a regular file of the daemon's own user. The descriptor, or -1 (logged).
int open_dump_file(const char* path);
// Writes the text whole into the dump file at path opened as open_dump_file does (nothing when it is
// refused); false when it could not be opened or written.
bool write_dump_file(const char* path, const char* text, unsigned long length);

// Checks of a path before a program creates or writes a file there.
#pragma once

#include <sys/types.h>

// Whether the process (its effective ids) may write the file at path, or create it there with mode when it
// does not exist: an existing file must be writable, a missing one needs a parent directory the process may
// write and search. 0 when it may, else the errno value that explains why not (ENOENT for a missing parent
// directory, EACCES, ENOTDIR, EISDIR for a directory ...).
int checkParentDirectory(const char* path, mode_t mode);

// The proxy's temporary files: each made under a new name, created exclusively, so that no name somebody
// planted beforehand (a file, or a link to another file) is ever opened or truncated.
#pragma once

#include <sys/types.h>

#include <string>

namespace userproxy {

// Creates the file name, which must not exist yet (O_CREAT | O_EXCL | O_NOFOLLOW: an existing name, a
// dangling link included, fails with EEXIST), for reading and writing, with exactly the permission mode
// (set-id bits included). The descriptor (close-on-exec), or -1 with errno.
int create_exclusive(const std::string& name, mode_t mode);

// Creates "<prefix>" followed by six random letters and digits with create_exclusive, trying other names
// while one exists. The descriptor, or -1 with errno; path gets the last name tried.
int create_temporary(const std::string& prefix, mode_t mode, std::string& path);

}  // namespace userproxy

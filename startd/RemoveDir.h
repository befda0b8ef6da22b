// removeDir: removes a directory tree for the step clean-up.
#pragma once

// Removes the tree at path: 0 when it is gone, -1 otherwise. Symbolic links are removed as links and
// never followed, and each directory is entered through the descriptor of its parent (a directory swapped
// for a link meanwhile is not entered). Called as root, it works as the tree's owner (the effective user
// is switched to the owner of path while its contents go; the empty directory then goes as root); otherwise
// as the caller. An entry that cannot be removed is logged and the removal goes on with the next one; the
// directories on the way to it stay.
int removeDir(const char* path);

// GlobusLogProcess: the child that appends one line to a step's Globus log as the job's owner. The log's
// path comes from the step's environment, that is from the user: the child takes the owner's identity (the
// process module applies it before execIt) and only then opens the file, for appending, creating it when it
// is missing. Anything but a regular file (a FIFO, a device) is refused without being read or written, and
// opening never blocks.
//
// The child's exit code: 0 written; 1 the file could not be opened or is not a regular file; 2 the line
// could not be written whole.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/process/Process.h"

class GlobusLogProcess : public Process {
public:
    GlobusLogProcess(const string& path, const string& line) : path_(path), line_(line) {}

    // In the child, as the owner: the append, then the end of the child (no program is executed).
    int execIt() override;

private:
    string path_;
    string line_;
};

// The output of a program the job manager runs (a step's tracker, the checkpoint clean-up program), copied
// into its log: read in pieces of up to 132 bytes until the end of the file or an error, the header line
// before the first piece, each piece as "\t<piece>".
#pragma once

#include "kzrapi/base/dprintf.h"

class FileDesc;

void log_program_output(FileDesc& fd, const char* header, DebugFlags header_flags, DebugFlags piece_flags);

/*
 * Copies a descriptor's output to the log, writing nothing, not even the header, when the first
 * read yields no data.
 */
#include "schedd/ProgramOutput.h"

#include "kzrapi/stream/FileDesc.h"

void log_program_output(FileDesc& fd, const char* header, DebugFlags header_flags, DebugFlags piece_flags) {
    bool first = true;
    char piece[133];
    for (;;) {
        ssize_t n = fd.read(piece, 132);
        if (n <= 0) {
            break;
        }
        // A full read of 132 puts this in piece[132], the last byte.
        piece[n] = '\0';
        if (first) {
            dprintfx(header_flags, "%s", header);
            first = false;
        }
        dprintfx(piece_flags, "\t%s", piece);
    }
}

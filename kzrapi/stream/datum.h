// The framework's counted byte string: a pointer and an int length.
//
// It is the same record as the datum of the GDBM library, so a job queue record fetched from a database can
// be routed as it stands; where gdbm.h is available its definition is the one used.
#pragma once

#if __has_include(<gdbm.h>)
#include <gdbm.h>
#else
struct datum {
    char* dptr;
    int dsize;
};
#endif

// Credentials a submitter exports with its job, for the job's own use where it runs: today the owner's
// Kerberos credential cache (a file cache named by KRB5CCNAME). The connection is proved by its MUNGE
// credential whatever is exported; an exported credential is a secret of the owner's that the job manager
// keeps for the job in a file of the owner's (mode 0600) and never logs or stores anywhere else.
//
// The record, sent by the submitter after the job manager's second acknowledgement of a JobArrived (34)
// and before its end of transmission:
//
//   int N           0: nothing exported; 1: one credential follows (no more than one is taken)
//   string kind     "KRB5CCACHE"
//   int length      1 to kMaxExportedBytes
//   opaque bytes    length bytes, padded to a multiple of 4
//
// A submitter that exports nothing may leave the record out and send its end of transmission (a route word
// whose code is 0) or close the connection: the receiver reads either as nothing exported, so that
// submitters that never export keep working.
#pragma once

#include <string>
#include <vector>

class KzStream;

namespace exported_credentials {

// The kinds.
constexpr const char* kKerberosCache = "KRB5CCACHE";
// The most bytes one exported credential may have.
constexpr int kMaxExportedBytes = 1 << 20;

struct Exported {
    std::string kind;
    std::vector<unsigned char> bytes;
    // Wipes the bytes.
    ~Exported();
};

// The submitter's side: the owner's Kerberos credential cache, when KRB5CCNAME names a file cache
// ("FILE:<path>" or a path starting with "/"). 1 with out filled, 0 when there is none to export
// (KRB5CCNAME unset, or naming another kind of cache), -1 with why when the cache it names cannot be read
// (not a regular file of this user's, unreadable, empty or larger than kMaxExportedBytes). Reads with the
// process's own rights.
int collect(Exported& out, std::string& why);

// Writes the record (N = 0 when what is null) and ends it. 1, or 0 when the stream failed.
int send(KzStream& stream, const Exported* what);

}  // namespace exported_credentials

// JobArrived (transaction 34), the submitting side: sends the numbered job, its executables and the job
// command file, and reads the job manager's two acknowledgements. The records, in order (README.md):
//
//   R1 (out)  the route word, the job as an Element (its tagged form); end of record
//   A1 (in)   int 1 (the job is in) or 0 (refused)
//   R2 (out)  each executable as a NetFile transfer (its byte count in a record of its own, then the chunks)
//   R3 (out)  int 1 (a job command file follows) in a record of its own; the job command file as a NetFile
//             transfer
//   A2 (in)   int 1 (the files are in), 0 (refused), or 2 followed by a record with the job manager's
//             error text
//   C  (out)  after A2 = 1: the exported credentials (kzrapi/security/ExportedCredentials.h): int 0, or
//             int 1 and the owner's Kerberos credential cache
//
// The connection's MUNGE credential is the submitter's proof of identity whatever is exported.
#pragma once

#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/security/ExportedCredentials.h"
#include "peers/kzsubmit/SubmitJob.h"

class FileDesc;
class Job;
class NetStream;

class JobArrivedRequest {
public:
    static constexpr int kCode = 34;

    enum Outcome {
        SUBMITTED,      // A1 = 1 and A2 = 1
        JOB_REFUSED,    // A1 = 0: nothing was kept
        FILES_REFUSED,  // A2 = 0: the job manager could not take the files and dropped the job
        ERROR_TEXT,     // A2 = 2: refused with the job manager's error text (errorText())
        LOST,           // the connection failed or the answer made no sense (why())
    };

    // The job (numbered), the executables opened as number_executables/open_executables made them, and the
    // job command file opened for reading.
    JobArrivedRequest(Job& job, std::vector<kzsubmit::Executable>& executables, const std::string& jcf_path,
                      FileDesc& jcf, const exported_credentials::Exported* exported = nullptr);

    Outcome run(NetStream& stream);

    // For LOST: what failed, and whether the job manager may have kept the job (the connection failed
    // while the second acknowledgement was awaited).
    const std::string& why() const { return why_; }
    bool outcomeUnknown() const { return unknown_; }
    // For ERROR_TEXT: the job manager's text.
    const std::string& errorText() const { return error_text_; }
    // For SUBMITTED: why the exported credentials could not be sent (empty when they were, or none).
    const std::string& exportFailure() const { return export_failure_; }

private:
    Outcome lost(const std::string& what);
    // Reads one acknowledgement record into value.
    bool acknowledgement(NetStream& stream, int& value);

    Job& job_;
    std::vector<kzsubmit::Executable>& executables_;
    std::string jcf_path_;
    FileDesc& jcf_;
    std::string why_;
    bool unknown_ = false;
    std::string error_text_;
    const exported_credentials::Exported* exported_;
    std::string export_failure_;
};

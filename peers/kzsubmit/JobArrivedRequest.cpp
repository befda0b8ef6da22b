/*
 * Hands a numbered job over in strict turns on one stream: the job, an answer, the files, a second
 * answer, then the exported credentials. run() stops at the first step that fails or is refused,
 * and the outcome says how far it came. The texts and flags behind the accessors are filled on the
 * way and are not cleared at the start of run().
 */
#include "peers/kzsubmit/JobArrivedRequest.h"

#include <cerrno>
#include <cstring>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/NetStream.h"

namespace {

// The acknowledgements.
constexpr int kRefused = 0;
constexpr int kTaken = 1;
constexpr int kErrorText = 2;

// The flag that announces the job command file.
constexpr int kJcfFollows = 1;

std::string errno_text() {
    return errno != 0 ? std::strerror(errno) : "the connection was closed";
}

}  // namespace

JobArrivedRequest::JobArrivedRequest(Job& job, std::vector<kzsubmit::Executable>& executables,
                                     const std::string& jcf_path, FileDesc& jcf,
                                     const exported_credentials::Exported* exported)
    : job_(job), executables_(executables), jcf_path_(jcf_path), jcf_(jcf), exported_(exported) {}

// Stores the reason and returns LOST, so that a failing step needs one statement. It leaves
// unknown_ alone; the steps after the files set that themselves.
JobArrivedRequest::Outcome JobArrivedRequest::lost(const std::string& what) {
    why_ = what;
    return LOST;
}

// Leaves the stream decoding, which is why run() calls encode() again before the flag of R3.
bool JobArrivedRequest::acknowledgement(NetStream& stream, int& value) {
    stream.decode();
    errno = 0;
    return stream.skiprecord() && stream.route(value);
}

JobArrivedRequest::Outcome JobArrivedRequest::run(NetStream& stream) {
    // R1: the job.
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_SCHEDD, kCode);
    stream.encode();
    stream.set_command(word);
    Element* e = &job_;
    errno = 0;
    if (!stream.route(word) || !stream.route(e) || !stream.endofrecord(1)) {
        return lost("cannot send the job: " + errno_text());
    }
    // A1.
    int a1 = -1;
    // The value starts at -1, which matches none of the acknowledgements.
    if (!acknowledgement(stream, a1)) {
        return lost("no answer to the job: " + errno_text());
    }
    if (a1 == kRefused) {
        return JOB_REFUSED;
    }
    if (a1 != kTaken) {
        return lost("unexpected answer " + std::to_string(a1) + " to the job");
    }
    // R2: the executables, in the order of their indexes.
    for (kzsubmit::Executable& x : executables_) {
        NetFile file(x.path.c_str(), stream, x.file.get());
        errno = 0;
        if (file.send() < 0) {
            return lost("cannot send the executable " + x.path + ": " + errno_text());
        }
    }
    // R3: the flag, then the job command file.
    int flag = kJcfFollows;
    stream.encode();
    errno = 0;
    if (!stream.route(flag) || !stream.endofrecord(1)) {
        return lost("cannot send the job command file: " + errno_text());
    }
    NetFile jcf(jcf_path_.c_str(), stream, &jcf_);
    errno = 0;
    if (jcf.send() < 0) {
        return lost("cannot send the job command file " + jcf_path_ + ": " + errno_text());
    }
    // A2.
    int a2 = -1;
    if (!acknowledgement(stream, a2)) {
        // By now all the files have gone out, so the job manager may have taken the job although
        // its answer was lost. A failure before this point leaves unknown_ false.
        unknown_ = true;
        return lost("no answer after the files: " + errno_text());
    }
    switch (a2) {
        case kTaken:
            // C: the exported credentials (int 0 when there are none).
            errno = 0;
            if (!exported_credentials::send(stream, exported_)) {
                // The job is already accepted here, so a failed export is only noted and the
                // outcome stays SUBMITTED.
                export_failure_ = errno_text();
            }
            return SUBMITTED;
        case kRefused:
            return FILES_REFUSED;
        case kErrorText: {
            string text;
            errno = 0;
            // The text has a record of its own, reached by skiprecord(). If it cannot be read the
            // refusal still stands, so a substitute text is stored and the outcome remains
            // ERROR_TEXT.
            if (!stream.skiprecord() || !stream.route(text)) {
                error_text_ = "(the error text did not arrive: " + errno_text() + ")";
            } else {
                error_text_.assign(text.data(), text.length());
            }
            return ERROR_TEXT;
        }
        default:
            // A 7 here gives LOST with the outcome unknown, since it does not tell whether the job
            // was kept; a 7 as the first answer gives LOST with unknown_ still false.
            unknown_ = true;
            return lost("unexpected answer " + std::to_string(a2) + " after the files");
    }
}

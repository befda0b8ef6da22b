/*
 * Asks for a job number in one exchange on a stream the caller supplies: one record out, then one
 * record in, with the host read before the number.
 */
#include "peers/kzsubmit/GetJobidRequest.h"

#include <cerrno>
#include <cstring>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/NetStream.h"

namespace {

std::string failure(const char* what) {
    // An errno still at 0 is reported as a closed connection, so run() zeroes it before each
    // direction.
    return std::string(what) + ": " + (errno != 0 ? std::strerror(errno) : "the connection was closed");
}

}  // namespace

bool GetJobidRequest::run(NetStream& stream, std::string& why) {
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_SCHEDD, kCode);
    stream.encode();
    stream.set_command(word);
    errno = 0;
    if (!stream.route(word) || !stream.endofrecord(1)) {
        why = failure("cannot send the request for a job number");
        return false;
    }
    stream.decode();
    errno = 0;
    if (!stream.skiprecord() || !stream.route(host_) || !stream.route(number_)) {
        why = failure("no job number came back");
        return false;
    }
    return true;
}

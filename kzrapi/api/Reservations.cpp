/*
 * Sends one reservation request to a job manager over its own connection and reads back the
 * answer. The request and the end of transmission go out together, then up to two records are
 * read: the result, and after it the number and host. error must not be null, since each failure
 * stores a new KzError there.
 */
#include "kzrapi/api/Reservations.h"

#include <memory>

#include "kzrapi/base/KzError.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/stream/RouteWord.h"

namespace kz_reservation {

bool make_reservation(const string& host, int port, KzMakeReservationParms& request, Made& out,
                      KzError** error) {
    string reason;
    std::unique_ptr<ClientStream> stream(Connection::openStream(host.data(), port, nullptr, &reason));
    if (stream == nullptr) {
        *error = new KzError(-6, 1, nullptr, "Cannot connect to the job manager on %s (port %d): %s.",
                             host.data(), port, reason.data());
        return false;
    }
    unsigned int word = kz_route_word(Connection::localKind(), KIND_SCHEDD, 123);
    unsigned int end = kz_route_word(Connection::localKind(), KIND_SCHEDD, 0);
    stream->encode();
    stream->set_command(word);
    Element* e = &request;
    bool sent = stream->route(word) && stream->route(e) && stream->endofrecord(1);
    // The end of transmission right away: the job manager closes the connection after its answer.
    stream->set_command(end);
    sent = sent && stream->route(end) && stream->endofrecord(1);
    if (!sent) {
        *error = new KzError(-6, 1, nullptr, "Cannot send the reservation request to the job manager on %s.",
                             host.data());
        return false;
    }
    stream->decode();
    if (!stream->skiprecord() || !stream->route(out.result)) {
        *error = new KzError(-6, 1, nullptr, "No answer came from the job manager on %s for the reservation.",
                             host.data());
        return false;
    }
    string at;
    // This record is optional: without it the call still succeeds on the result alone, and
    // out.host is left as the caller passed it.
    if (stream->skiprecord() && stream->route(out.number) && stream->route(at)) {
        out.host = at;
    }
    // True means that an answer came, not that the reservation was made: a result of -9 also
    // returns true.
    return true;
}

}  // namespace kz_reservation

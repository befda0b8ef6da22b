// Reservations from a user's program: the request goes to a job manager (its host and SCHEDD_STREAM_PORT)
// as MakeReservation (123), on a connection that proves the calling user; the job manager numbers it, writes
// its host and the user into it, and answers once the central manager has decided. The wire form is in
// kzrapi/stream/WIRE.md ("Reservations").
#pragma once

#include "kzrapi/base/kzstring.h"

class KzError;
class KzMakeReservationParms;

namespace kz_reservation {

// The job manager's answer: the result (0 made; -9 no reservation number; -8 the central manager did not
// answer; else the central manager's refusal, reservation_rc gives its text), the reservation number and
// the job manager's host (the reservation's id is "<host>.<number>.r").
struct Made {
    int result = -8;
    int number = -1;
    string host;
};

// Sends the request to the job manager at host:port and waits for its answer. False, with *error, when the
// job manager could not be reached or did not answer.
bool make_reservation(const string& host, int port, KzMakeReservationParms& request, Made& out,
                      KzError** error);

}  // namespace kz_reservation

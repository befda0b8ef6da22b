// The central manager's upkeep of the job manager's copy of the reservations (KwDaemonReservations.cpp).
// Only the central manager may send them (their command-table entries' rule: an authenticated daemon on
// the central manager's host).
//
// ChangeReservationInboundTransaction (124 "ChangeReservationCmd"). Wire: a Reservation element; answer int
// 0 and the end of the record once it is read (nothing when it cannot be read). Occurrence -1: the
// reservation replaces the one of its id (tree and reservation queue) or is stored as a new one; another
// occurrence becomes the first occurrence of the reservation of that id (tree only; only logged when there
// is none).
//
// RemoveReservationInboundTransaction (125 "RemoveReservationCmd"). Wire: string reservation id (an
// occurrence's id is taken for its reservation's), int actual end time, int removal type (0 the whole
// reservation; 1 occurrences), Vector<int> occurrences; answer int 0 when done, -1 when a field cannot be
// read, the reservation is not there or the type is neither 0 nor 1; end of record. Type 1 with a list not
// beginning with -1 adds the listed occurrences not yet cancelled to the cancelled ones and keeps the
// reservation; otherwise the reservation goes, its current (or next) occurrence recorded as removed. With
// reservation accounting on the removal is appended to the reservation history file.
//
// SendAllReservationsInboundTransaction (131 "SendAllReservationsCmd"). Wire: an empty record, then the
// exchange of KwDaemon::syncReservations: every reservation of the tree as an element and the integer
// element -1, end of record; then the central manager's reservation elements, closed by an element of
// another type (the integer -1). Its start holds back the job manager's other transactions to the central
// manager until EnableNegotiatorQueue (118).
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class ChangeReservationInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    ChangeReservationInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(124, stream, peer) {}
    void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    RemoveReservationInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(125, stream, peer) {}
    void do_command() override;
};

class SendAllReservationsInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    SendAllReservationsInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(131, stream, peer) {}
    void log_trans_start() override;
    void do_command() override;
};

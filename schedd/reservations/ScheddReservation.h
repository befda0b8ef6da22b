// ScheddReservation: the job manager's reservation object (the maker of type 100 in Kelda_schedd), a
// Reservation that the reservation history file can record: one line per removed occurrence, the whole
// reservation for the entry -1 (or for a reservation that does not recur).
//
// A history line: id, occurrence (-1 the whole reservation), owner, job manager host, start time, duration,
// actual end time, the machines (blank-separated) and the cancelled occurrences (comma-separated), joined
// by "!".
#pragma once

#include "kzrapi/model/Reservation.h"
#include "schedd/HistoryFile.h"

class ScheddReservation : public Reservation, public ReservationHistory {
public:
    static Context* createNew() { return new ScheddReservation(); }

    string historyId() override { return id; }
    void historyTexts(std::vector<string>& texts) override;
};

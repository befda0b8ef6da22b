/*
 * Turns a reservation's removed occurrences into history lines, one per entry, under the
 * reservation's lock; an empty list yields none.
 */
#include "schedd/reservations/ScheddReservation.h"

#include <string>

namespace {

std::string joined(const Vector<string>& v, const char* between) {
    std::string text;
    for (int i = 0; i < v.size(); ++i) {
        text += i > 0 ? between : "";
        text += v[i].data();
    }
    return text;
}

std::string joined(const Vector<int>& v) {
    std::string text;
    for (int i = 0; i < v.size(); ++i) {
        text += i > 0 ? "," : "";
        text += std::to_string(v[i]);
    }
    return text;
}

}  // namespace

void ScheddReservation::historyTexts(std::vector<string>& texts) {
    lock().pr();
    for (int i = 0; i < removedOccurrences.size(); ++i) {
        // Without recurrence the entry's number is ignored and -1 written, so start and end come
        // from the reservation itself.
        const int occ = recurring != 0 ? removedOccurrences[i] : -1;
        long long start = occ >= 0 ? schedule.timeAtIndex(occ) : startTime;
        long long end = actualEndTime;
        if (occ >= 0) {
            // The current occurrence's own record carries its end once one was set.
            Reservation* first = firstOccurrence();
            end = first != nullptr && first->actualEndTime != 0 ? first->actualEndTime : 0;
        }
        // Zero means no end was recorded, so the planned one is used: start 1000 with duration 600
        // gives 1600. A recorded early end, say 1300, is kept.
        if (end == 0) {
            end = start + duration;
        }
        std::string line = std::string(id.data()) + "!" + std::to_string(occ) + "!" + owner.data() + "!" +
                           host.data() + "!" + std::to_string(start) + "!" + std::to_string(duration) + "!" +
                           std::to_string(end) + "!" + joined(machines, " ") + "!" +
                           joined(cancelledOccurrences) + "\n";
        texts.push_back(string(line.c_str()));
    }
    lock().v();
}

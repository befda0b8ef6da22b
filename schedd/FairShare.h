// FairShare: the job manager's fair-share switches as the links to the central manager use them: whether
// fair-share scheduling is on here, the fair-share interval in seconds, and the wait-to-be-sent flag of the
// global fair-share table (fair-share data that waits for the collector to switch fair share on). The
// collector's answer to each machine report sets the first two; the table with its data comes with
// fair-share scheduling, which then owns the flag. Process-wide; atomic, so that the report's queue thread
// and the readers on other threads never see a torn value.
#pragma once

#include <atomic>

class FairShareHashtable;

class FairShare {
public:
    // The daemon's fair-share table ("globalScheddFairShareHashtable"); null outside the job manager.
    static FairShareHashtable* global;
    static std::atomic<bool> isOn;
    static std::atomic<int> fair_share_interval;
    // The global fair-share table's wait_to_be_sent flag.
    static std::atomic<bool> wait_to_be_sent;
};

// The step's fair-share reading (Step::getFairShareData): defined here, in the file module that holds the
// fair-share table, so that the model depends on nothing above it.
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"

// Returns a new table with the CPU time not yet reported by an earlier call, or null when there is
// no named owner or no new time.
FairShareHashtable* Step::getFairShareData(const char* label, int vacating) {
    const Credential* owner = job() != nullptr ? job()->credential() : nullptr;
    if (owner == nullptr || owner->userName().empty()) {
        return nullptr;
    }
    const rusage64& u = step_usage_total_.usage;
    // User and system time together: 2 s + 1 s and 700000 + 600000 microseconds give 4.3.
    const double total = static_cast<double>(u.ru_utime_sec + u.ru_stime_sec) +
                         static_cast<double>(u.ru_utime_usec + u.ru_stime_usec) / 1e6;
    const double cpu = total - fair_share_counted_;
    if (cpu <= 0) {
        return nullptr;
    }
    // Totals of 100 and later 160 seconds yield entries of 100 and 60. The mark moves only after
    // the owner check, so time seen without an owner stays to be counted.
    fair_share_counted_ = total;
    const long long now = static_cast<long long>(kz_time());
    auto* t = new FairShareHashtable((id() + (vacating != 0 ? " vacated" : " completed")).data());
    t->addEntry(new FairShareData(owner->userName(), FairShareData::USER, cpu, now));
    if (!owner->groupName().empty()) {
        // The group is charged the full amount too, not a share of the user's.
        t->addEntry(new FairShareData(owner->groupName(), FairShareData::GROUP, cpu, now));
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: step %s adds %.3f CPU seconds for %s.\n",
             label != nullptr ? label : "", id().data(), cpu, owner->userName().data());
    return t;
}

/*
 * Turns configured seconds into one set of millisecond intervals and puts that set on the timers.
 * The computation touches no timer, so Startd::init_wakeup_timers can take the polls per update
 * from its result before applying it. Zero means "not set" on the way in and "stopped" on the way
 * out.
 */
#include "startd/StartdTimers.h"

#include <climits>

#include "kzrapi/base/dprintf.h"

namespace {

// The product is formed in long long, so it cannot overflow before it is cut: 3000000 seconds
// would be 3000000000 ms and becomes 2147483647.
int milliseconds(long long seconds) {
    long long ms = seconds * 1000;
    if (ms > INT_MAX) {
        return INT_MAX;
    }
    if (ms < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(ms);
}

}  // namespace

TimerIntervals computeTimerIntervals(const TimerSettings& s, int current_polls_per_update) {
    TimerIntervals t;
    int polling = milliseconds(s.polling_frequency);
    if (polling == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", 0);
        polling = 5000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", polling / 1000);
    t.context_ms = polling;

    t.polls_per_update = current_polls_per_update;
    if (s.polls_per_update != 0) {
        t.polls_per_update = s.polls_per_update;
    } else {
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", t.polls_per_update);

    int acct = milliseconds(s.job_acct_q_policy);
    if (acct == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", 0);
        acct = 300000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acct / 1000);
    // Only this copy drops to 0 when accounting is off; acct itself still takes part in the
    // minimum below. With accounting off, acct 60000 and limit 120000, the limit timer therefore
    // runs at 60000.
    const int effective_acct = s.accounting ? acct : 0;

    int limit = milliseconds(s.job_limit_policy);
    if (limit == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", 0);
        long long product = static_cast<long long>(polling) * t.polls_per_update;
        limit = product > INT_MAX ? INT_MAX : (product < INT_MIN ? INT_MIN : static_cast<int>(product));
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", limit / 1000);

    const int m = acct < limit ? acct : limit;
    if (effective_acct == m) {
        t.acct_limit_ms = m;
        t.acct_ms = 0;
        t.limit_ms = 0;
    } else {
        t.acct_limit_ms = 0;
        t.acct_ms = effective_acct;
        t.limit_ms = m;
    }
    t.terminated_ms = 3600000;
    t.status_ms = 1000;
    return t;
}

StartdTimers::StartdTimers(const Actions& a)
    : context(a.poll),
      accounting(a.accounting),
      status(a.status),
      limit(a.limits),
      accountingAndLimit([a] {
          // Limits run before accounting when both fall together; an action that was not given is
          // skipped.
          if (a.limits) {
              a.limits();
          }
          if (a.accounting) {
              a.accounting();
          }
      }),
      terminated(a.terminated) {}

// Zeros are applied too, so a timer left running by an earlier configuration stops when the new
// intervals merge or split the work.
void StartdTimers::apply(const TimerIntervals& t) {
    context.update_interval(t.context_ms);
    accountingAndLimit.update_interval(t.acct_limit_ms);
    accounting.update_interval(t.acct_ms);
    limit.update_interval(t.limit_ms);
    terminated.update_interval(t.terminated_ms);
    status.update_interval(t.status_ms);
}

void StartdTimers::cancelAllTimers() {
    // All five are stopped before the first wait, so none keeps its interval while another's
    // action is waited for.
    IntervalTimer* five[] = {&context, &accounting, &limit, &terminated, &status};
    for (IntervalTimer* t : five) {
        t->update_interval(0);
    }
    for (IntervalTimer* t : five) {
        t->wait_till_inactive();
    }
}

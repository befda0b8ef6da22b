/*
 * Holds the periodic work of two timers: one checks for an orphaned daemon, updates both managers
 * and looks at the spool, the other compresses job queue files and adapts its own interval to how
 * much waste it finds.
 */
#include "schedd/ScheddTimers.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/JobQueue.h"
#include "schedd/KwDaemon.h"

void ContextTimer::IntervalAction() {
    owner_.check_orphan();
    owner_.links().updateCentralManager();
    owner_.links().updateResourceManager();
    owner_.spool().checkSpool();
}

JobQueueTimer::JobQueueTimer(int threshold)
    : IntervalTimer(0, "JobQueueTimer"),
      threshold_(threshold < 10 ? 10 : (threshold > 90 ? 90 : threshold)) {}

void JobQueueTimer::IntervalAction() {
    static const char* fn = "virtual void JobQueueTimer::IntervalAction()";
    const int current = interval();
    int next = current;
    int quiet = 0;
    for (size_t i = 0; i < queues_.size(); ++i) {
        JobQueue* q = queues_[i];
        int eff = q->efficiency();
        int empty = 100 - eff;
        long long file_size = q->fileSize();
        long long data_size = q->dataSize();
        dprintfx(
            D_JOBQUEUE,
            "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency %d, Empty %d, "
            "Threshhold %d.\n",
            fn, q->name(), data_size, file_size, eff, empty, threshold_);
        // With a threshold of 30, a file at efficiency 60 is 40 percent empty and is compressed if
        // larger than 20000 bytes.
        if (threshold_ < empty && file_size > 20000) {
            dprintfx(D_JOBQUEUE,
                     "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n", fn, eff,
                     100 - threshold_);
            q->compress();
            dprintfx(D_JOBQUEUE, "%s: JobQueue changed from %lld bytes to %lld\n", fn, file_size,
                     q->fileSize());
            // At threshold 30 this means below 35. An interval of 7200000 becomes 4800000; results
            // under 3600000 are raised to that. Working from current shortens it once, however
            // many queues qualify.
            if (eff < (100 - threshold_) / 2) {
                next = static_cast<int>(current / 3.0 * 2);
                if (next <= 3599999) {
                    next = 3600000;
                }
            }
        } else if (empty < threshold_ / 2) {
            ++quiet;
        }
    }
    if (quiet == static_cast<int>(queues_.size())) {
        // Reached when no queue was compressed, or none is registered. The limit keeps the
        // 1.5-fold value within int: 1431655763 still gives 2147483644.
        next = current > 1431655763 ? 2147483647 : static_cast<int>(current * 0.5 * 3.0);
    }
    if (next != current) {
        dprintfx(D_JOBQUEUE, "%s: JobQueue compression interval being changed from %d to %d\n", fn, current,
                 next);
        update_interval(next);
    }
    dprintfx(D_JOBQUEUE, "%s: Queues will be re-examined in %d seconds.\n", fn, interval() / 1000);
}

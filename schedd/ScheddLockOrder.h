// The job manager's lock order, written once. Outermost first:
//
//   1. the configuration lock (the frame's SemaphoreConfig): held shared by every running transaction;
//      SIGHUP, the notices from the master, drain/resume/flush and the shutdown take it for writing;
//   2. a step's lock (ScheddStep::Lock) or a job's lock (ScheddJob::Lock);
//   3. the job store's tree lock, globalScheddTreeLock (JobStore::treeLock): every lookup takes it and lets
//      it go before it returns, so it is never held while a step's or a job's own lock is waited for;
//      under a step's write lock the leaves may be taken: the step counters' count_lock (StepCounters), a
//      job's completed-step lock, the step's active-transactions lock and a machine's step-queue lock,
//      never the other way round;
//   4. a queue file's own lock (JobQueue), taken inside its operations only.
//
// The other locks of the job manager are leaves that are held for the read or write of the value they
// guard and under which nothing else is taken: the spool's error lock ("spoolErrorLock"), the history's
// file-object lock ("historyFiles"), the job keys' lock ("jobKeys"), the switch table lock ("switchTable");
// each history file's own lock is held across its append and transfer and is not classed.
#pragma once

#include "kzrapi/thread/LockOrder.h"

// The order as the checker reads it, around the framework's classes ("Configuration", "Step", "Job"). The
// locks of the second order are leaves under a step's lock; the tree lock and they are not ordered among
// themselves. The third puts the value locks after all of them: nothing the job manager classes is taken
// while one of them is held.
inline const LockOrder kScheddLockOrder("the job manager",
                                        {{"Configuration"}, {"Step", "Job"}, {"globalScheddTreeLock"}});
inline const LockOrder kScheddStepLockOrder(
    "the job manager", {{"Step"}, {"count_lock", "completedSteps", "activeTransactions", "stepQueue"}});
inline const LockOrder kScheddLeafLockOrder("the job manager",
                                            {{"globalScheddTreeLock", "count_lock", "completedSteps",
                                              "activeTransactions", "stepQueue"},
                                             {"spoolErrorLock", "jobKeys", "historyFiles", "switchTable"}});

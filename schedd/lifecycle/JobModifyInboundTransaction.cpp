/*
 * Applies a list of changes to each step named in one received request. For each step, do_command
 * takes the lock, builds a Modification, feeds it the changes in the order received, writes the
 * result to the job queue and then sends the wall-clock orders that were collected. Modification
 * edits the step and its variables in memory and only records what must follow: the orders, and
 * whether the whole job needs writing. The hard, soft and tell_startd switches are copied into
 * each Modification and read back, so they carry over from step to step.
 */
#include "schedd/lifecycle/JobModifyInboundTransaction.h"

#include <strings.h>

#include <climits>
#include <memory>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"

namespace {

// Tested as a pair with != 0, so either bit alone is enough to refuse a change of class or of
// preemptable.
constexpr int kDataStaging = 0x800 | 0x1000;
constexpr int kBlockFlag = 0x10;

// A wall-clock order for the execution daemon, sent once the step is written.
struct LimitOrder {
    // The signed distance the limit moves, not the new limit: setting 7200 down to 3600 gives
    // -3600.
    long long seconds;
    int hard;
    int soft;
};

// Such a task is treated apart: consumable() updates a request it already has but adds none, and
// requirements() leaves its list alone.
bool isMasterOfParallel(const KwStep* kw, Task* t) {
    return t->isMaster() && kw->jobType() == Step::PARALLEL_JOB;
}

// a + b, held at the ends of the 64-bit range.
long long saturatedSum(long long a, long long b, bool& saturated) {
    // The test is made before the addition because signed overflow is undefined in C++. With a =
    // LLONG_MAX - 10 and b = 60, a is above LLONG_MAX - 60, so the result is LLONG_MAX. The flag
    // is assigned on every call and so describes only the latest sum.
    saturated = (b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b);
    return saturated ? (b > 0 ? LLONG_MAX : LLONG_MIN) : a + b;
}

// Holds the work on one step, and is used while do_command has that step locked. The step pointer
// must not be null, as the constructor reads it, but the step variables may be, so code that needs
// them tests vars_ first. Orders are collected rather than sent, which lets the caller store the
// step before the execution daemon hears of a new limit.
class Modification {
public:
    explicit Modification(KwStep* kw) : kw_(kw), vars_(kw->stepVars()) {}

    void apply(int kind, const KzModifyParms::Value& value);
    std::vector<LimitOrder>& orders() { return orders_; }

    // The caller sets these three before the first apply() and raises them as request bits turn
    // up. Nothing in this class resets them.
    bool hard = false;
    bool soft = false;
    bool tell_startd = false;
    // The job itself changed (its cluster information was made): the whole job is written, not only the
    // step.
    bool job_changed = false;

private:
    const char* id() const { return kw_->id().data(); }
    // Takes either integer width and leaves out untouched for another type. apply() then drops the
    // change without a message, so a value of the wrong type alters nothing.
    bool number(const KzModifyParms::Value& v, long long& out) const {
        if (v.type != KZ_INTEGER && v.type != KZ_INTEGER64) {
            return false;
        }
        out = v.number;
        return true;
    }
    void consumable(const char* name, long long v);
    void wallClock(int kind, long long v);
    void requirements(int kind, const string& text);
    void scaleAcrossInfo();

    KwStep* kw_;
    StepVars* vars_;
    std::vector<LimitOrder> orders_;
};

// Visits every task of every node of the step and sets the named resource to v, adding a request
// where a task has none, except for the master task of a parallel step.
void Modification::consumable(const char* name, long long v) {
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = kw_->nodes().next(nc); n != nullptr; n = kw_->nodes().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            KzResourceReq* found = nullptr;
            ContextList<KzResourceReq>::cursor_t rc = nullptr;
            // The search ends at the first request whose name matches, ignoring case.
            for (KzResourceReq* r = t->resourceReqs().next(rc); r != nullptr && found == nullptr;
                 r = t->resourceReqs().next(rc)) {
                if (::strcasecmp(r->name().data(), name) == 0) {
                    found = r;
                }
            }
            if (found != nullptr) {
                found->set_mpl_id(0);
                found->value(v);
                dprintfx(D_SCHEDULER, "MODIFY: Updated %s to %lld for step %s.\n", name, v, id());
            } else if (!isMasterOfParallel(kw_, t)) {
                t->addResourceReq(string(name), v);
                dprintfx(D_SCHEDULER, "MODIFY: Created %s with value %lld for step %s.\n", name, v, id());
            }
        }
    }
}

// A job changed to scale-across on the main cluster of scale-across work takes the multicluster path from
// here on: it gets its cluster information, naming this cluster as where it was submitted and sent from.
void Modification::scaleAcrossInfo() {
    static const char* label = "void JobModifyInboundTransaction::scaleAcrossInfo()";
    Job* job = kw_->job();
    KzCluster* cluster = KzConfig::processCluster();
    // Information that already exists is kept, so a further step of the same job, or a repeated
    // change, neither replaces it nor sets job_changed.
    if (job == nullptr || job->clusterInfo() != nullptr || cluster == nullptr ||
        !cluster->isScaleAcrossMain()) {
        return;
    }
    Ref<KzMCluster> local = Ref<KzMCluster>::adopt(cluster->getMCluster(), label);
    if (!local) {
        return;
    }
    dprintfx(
        D_SCHEDULER,
        "MODIFY: Create a clusterInfo object for job %s since it is changed to be a scale_across job on the "
        "main cluster.\n",
        job->id().data());
    auto* info = new ClusterInfo();
    info->submittingCluster = local->name();
    info->sendingCluster = local->name();
    info->hostList.insert(job->submitHost());
    info->requestingHost = job->submitHost();
    info->submittingUser = job->owner();
    job->clusterInfo(info);
    // Set only after the information has been attached. It implies that the step has a job, which
    // do_command relies on when it writes the whole job.
    job_changed = true;
}

// Moves the wanted limits, current and original alike, and records what the execution daemon must
// be told. For kind 3 with v = 30 and a hard limit of 3600, d is 1800, the new limit is 5400 and
// the recorded move is 1800.
void Modification::wallClock(int kind, long long v) {
    if (vars_ == nullptr) {
        return;
    }
    bool saturated = false;
    // Kind 3 counts minutes and kind 21 seconds. The bounds are divided by 60 so that the
    // multiplication cannot overflow; a value beyond them is held at the end of the range.
    const long long d = kind == 3 ? (v > LLONG_MAX / 60   ? LLONG_MAX
                                     : v < LLONG_MIN / 60 ? LLONG_MIN
                                                          : v * 60)
                                  : v;
    if (kind == 3 && (v > LLONG_MAX / 60 || v < LLONG_MIN / 60)) {
        dprintfx(D_ALWAYS, "MODIFY: %lld minutes for step %s are held at %lld seconds.\n", v, id(), d);
    }
    // The new value of a limit: kind 3 lengthens a limit (an unlimited one stays unlimited), kind 21 sets
    // it (a negative value: no limit).
    auto moved = [&](long long old) {
        if (kind == 21) {
            return d < 0 ? StepVars::NO_LIMIT : d;
        }
        if (old == StepVars::NO_LIMIT) {
            return old;
        }
        long long sum = saturatedSum(old, d, saturated);
        if (saturated) {
            dprintfx(D_ALWAYS, "MODIFY: Wall clock limit %lld + %lld sec. of step %s is held at %lld sec.\n",
                     old, d, id(), sum);
        }
        // A negative kind 3 value can shorten a limit, but not below zero: a limit of 600 with v =
        // -30 gives 600 - 1800 = -1200, which is stored as 0.
        return sum < 0 ? 0 : sum;
    };
    struct Limit {
        bool wanted;
        const char* name;
        long long current;
        long long original;
    };
    // A snapshot taken before anything is stored, so the log lines and the computed moves compare
    // against the old values.
    const Limit limits[2] = {
        {hard, "Hard", vars_->wallClockHard(), vars_->originalWallClockHard()},
        {soft, "Soft", vars_->wallClockSoft(), vars_->originalWallClockSoft()},
    };
    // Both setters below take the hard and soft values together. Starting from the present values
    // means that a limit not asked for is written back unchanged.
    long long now[2] = {limits[0].current, limits[1].current};
    long long orig[2] = {limits[0].original, limits[1].original};
    // What the execution daemon's limits move by (it keeps no limit for one that was unlimited).
    long long by[2] = {0, 0};
    bool tell[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (!limits[i].wanted) {
            continue;
        }
        now[i] = moved(limits[i].current);
        // The original limit is moved from its own old value, not copied from the current one, so
        // a difference between the two survives a kind 3 change unless a bound is reached.
        orig[i] = moved(limits[i].original);
        dprintfx(D_SCHEDULER, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", limits[i].name,
                 limits[i].current, now[i]);
        dprintfx(D_SCHEDULER, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                 limits[i].name, limits[i].original, orig[i]);
        // There is no finite distance to or from an unlimited value, so neither direction yields
        // an order; nor does a limit that did not move.
        if (limits[i].current != StepVars::NO_LIMIT && now[i] != StepVars::NO_LIMIT &&
            now[i] != limits[i].current) {
            by[i] = now[i] - limits[i].current;
            tell[i] = true;
        }
    }
    vars_->wallClockLimits(now[0], now[1]);
    vars_->originalWallClockLimits(orig[0], orig[1]);
    // The step's own limits are already stored at this point; tell_startd decides only whether
    // orders are made.
    if (!tell_startd || (!tell[0] && !tell[1])) {
        return;
    }
    // One order when both limits move alike, else one per limit.
    if (tell[0] && tell[1] && by[0] == by[1]) {
        orders_.push_back({by[0], 1, 1});
        return;
    }
    // Setting both limits to 7200 when hard was 3600 and soft 1800 gives moves of 3600 and 5400.
    // They differ, so two orders result: {3600, 1, 0} and then {5400, 0, 1}.
    for (int i = 0; i < 2; ++i) {
        if (tell[i]) {
            orders_.push_back({by[i], i == 0 ? 1 : 0, i == 1 ? 1 : 0});
        }
    }
}

// Replaces the resource requests of the nodes (kind 15) or of the tasks (the other kind passed
// here, 14) with those in the text. It is a replacement, not a merge: a resource the text does not
// name is gone afterwards.
void Modification::requirements(int kind, const string& text) {
    Vector<string> names;
    Vector<long long> counts;
    Vector<int> malformed;
    Vector<int> repeated;
    int rc = ParseConsumableResourceNameCount(text, 1, names, counts, malformed, repeated);
    // This return comes before any list is cleared, so a text that fails to parse leaves the step
    // as it was. An empty text goes on whatever the parser returned; when it yields no names, the
    // loops below clear the old requests and add none.
    if (!text.empty() && rc != 0) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot parse the resources \"%s\" for step %s. Nothing changed.\n",
                 text.data(), id());
        return;
    }
    // The parser's four vectors are read with the same index. Entries marked malformed or repeated
    // are left out while the others still apply, and the list is complete before the first node is
    // touched.
    std::vector<std::pair<string, long long>> built;
    for (int i = 0; i < names.size(); ++i) {
        if (malformed[i] != 1 && repeated[i] != 1) {
            built.emplace_back(names[i], counts[i]);
        }
    }
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = kw_->nodes().next(nc); n != nullptr; n = kw_->nodes().next(nc)) {
        if (kind == 15) {
            n->resourceReqs().clearList();
            // The insertion cursor belongs to one node's list, so it starts afresh for each node.
            ContextList<KzResourceReq>::cursor_t at = nullptr;
            for (const auto& [name, count] : built) {
                n->resourceReqs().insert_last(new KzResourceReq(name, count, 1), at);
            }
            continue;
        }
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            if (isMasterOfParallel(kw_, t)) {
                continue;
            }
            t->removeResourceReqs();
            for (const auto& [name, count] : built) {
                t->addResourceReq(name, count);
            }
        }
    }
    dprintfx(D_SCHEDULER, "MODIFY: Updated %s resources to \"%s\" for step %s.\n",
             kind == 15 ? "node" : "task", text.data(), id());
}

// Carries out one change. The kind must arrive without its request bits, because the switch
// compares whole numbers. A value of the wrong type, or a missing set of step variables where the
// kind needs them, ends the case with nothing changed.
void Modification::apply(int kind, const KzModifyParms::Value& value) {
    long long n = 0;
    const bool has_number = number(value, n);
    const bool has_text = value.type == KZ_STRING;
    // Read once on entry; cases 12 and 16 build the new flag word from this copy, so the bits they
    // do not mean to touch are kept. Without step variables it is 0, and the restrictions under
    // case 6 do not apply.
    const int vflags = vars_ != nullptr ? vars_->flags() : 0;
    switch (kind) {
        case 1:
        case 2:
            if (has_number) {
                consumable(kind == 1 ? "ConsumableCpus" : "ConsumableMemory", n);
            }
            return;
        case 3:
        case 21:
            if (has_number) {
                wallClock(kind, n);
            }
            return;
        case 4:
            if (!has_text || vars_ == nullptr) {
                return;
            }
            if ((vflags & kDataStaging) != 0) {
                dprintfx(D_STEP, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                         vars_->className().data(), value.text.data(), id());
                return;
            }
            vars_->className(value.text);
            dprintfx(D_SCHEDULER, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", value.text.data(), id());
            // The class's priority comes with it (the "default" class's when the class has no stanza).
            if (KzStanza* cls = class_stanza(value.text); cls != nullptr) {
                kw_->classPriority(cls->get_int(KW_PRIORITY));
            }
            return;
        case 5:
            if (has_text && vars_ != nullptr) {
                vars_->account(value.text);
                dprintfx(D_SCHEDULER, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", value.text.data(),
                         id());
            }
            return;
        case 6:
            if (!has_number) {
                return;
            }
            if ((vflags & kDataStaging) != 0) {
                dprintfx(D_STEP, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n",
                         static_cast<int>(n), id());
            } else if ((vflags & StepVars::SCALE_ACROSS) != 0) {
                dprintfx(D_STEP, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n",
                         static_cast<int>(n), id());
            } else {
                // Any non-zero number is stored as 1, so a value of 5 is logged as 1.
                kw_->preemptable(n != 0 ? 1 : 0);
                dprintfx(D_SCHEDULER, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", kw_->preemptable(),
                         id());
            }
            return;
        case 12:
            if (has_number && vars_ != nullptr) {
                // Only this one bit changes: flags of 0x41 become 0x51 for a non-zero number, and
                // 0x51 goes back to 0x41 for zero.
                vars_->flags(n != 0 ? (vflags | kBlockFlag) : (vflags & ~kBlockFlag));
            }
            return;
        case 14:
        case 15:
            if (has_text) {
                requirements(kind, value.text);
            }
            return;
        case 16:
            if (has_text && vars_ != nullptr) {
                vars_->clusterOption(value.text);
                const bool across = ::strcasecmp(value.text.data(), "scale_across") == 0;
                // Any other option text clears the bit, so this case also takes a step out of
                // scale-across. Cluster information made earlier for the job is not removed by
                // that.
                vars_->flags(across ? (vflags | StepVars::SCALE_ACROSS) : (vflags & ~StepVars::SCALE_ACROSS));
                dprintfx(D_SCHEDULER, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n",
                         value.text.data(), id());
                if (across) {
                    scaleAcrossInfo();
                }
            }
            return;
        case 20:
            if (has_number && vars_ != nullptr) {
                vars_->startDate(static_cast<int>(n));
                dprintfx(D_SCHEDULER, "MODIFY: Updated STARTDATE to %d for step %s.\n", static_cast<int>(n),
                         id());
            }
            return;
        case 7:
            if (has_number) {
                const int v = static_cast<int>(n);
                // Without this test, a repeated value would overwrite the previous one with
                // itself. Going from 4 to 8 keeps 4 as the previous value, and a second 8 leaves
                // that 4 in place. The step is marked as modified in both cases.
                if (v != kw_->blockValue()) {
                    kw_->previousBlockValue(kw_->blockValue());
                    kw_->blockValue(v);
                }
                kw_->flags(kw_->flags() | Step::BLOCK_VALUE_MODIFIED);
            }
            return;
        case 8:
            // A block by size, by shape or by name: setting one clears the other two.
            if (has_number && vars_ != nullptr) {
                vars_->blockSize(static_cast<int>(n));
                vars_->blockShape(Size3D{});
                vars_->blockName(string());
            }
            return;
        case 9:
            if (has_text && vars_ != nullptr) {
                // Parsed into a local first, so a bad shape returns before the present size, shape
                // or name is lost.
                Size3D shape;
                if (parseDimension(value.text, shape) != 0) {
                    dprintfx(D_ALWAYS,
                             "MODIFY: Cannot parse the shape \"%s\" for step %s. Nothing changed.\n",
                             value.text.data(), id());
                    return;
                }
                vars_->blockShape(shape);
                vars_->blockSize(0);
                vars_->blockName(string());
            }
            return;
        case 10:
            if (has_number && vars_ != nullptr) {
                vars_->blockOption(static_cast<int>(n));
            }
            return;
        case 11:
            if (has_text && vars_ != nullptr) {
                vars_->blockName(value.text);
                vars_->blockSize(0);
                vars_->blockShape(Size3D{});
            }
            return;
        // An unknown kind is passed over without a message, and the remaining changes of the
        // request still apply.
        default:
            return;
    }
}

}  // namespace

void JobModifyInboundTransaction::do_command() {
    static const char* fn = "virtual void JobModifyInboundTransaction::do_command()";
    static const char* label = "jobModifyCommand->findStep";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    dprintfx(D_STEP, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_TRANSACTION, "@@@ JobModify\n");
    Element* received = nullptr;
    if (!Element::route_decode(*stream_, received) || received == nullptr) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        status = 0;
        return;
    }
    // Discards the received element on every way out of the function. parms below points into the
    // same object and must not be used beyond this scope.
    std::unique_ptr<Element, void (*)(Element*)> hold(received, kz_discard_received);
    auto* parms = dynamic_cast<KzModifyParms*>(received);
    // An element of another type can decode without error, so the cast is the check that this
    // really is a set of modify parameters.
    if (parms == nullptr) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        status = 0;
        return;
    }
    bool hard = false;
    bool soft = false;
    bool tell = false;
    for (int s = 0; s < parms->stepIds().size(); ++s) {
        const string id = parms->stepIds()[s];
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
        if (!step || step->step() == nullptr) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.data());
            continue;
        }
        // Held until the orders have been handed over at the end of the loop body. There is no
        // continue or return in between, and one added there would have to release the lock.
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        Modification m(kw);
        m.hard = hard;
        m.soft = soft;
        m.tell_startd = tell;
        for (int i = 0; i < parms->changes(); ++i) {
            int word = parms->kind(i);
            // The bits are looked at before apply(), so a word's own bits already count for its
            // change. A word of 0x111003 raises all three switches, and the mask below leaves kind
            // 3.
            if ((word & HARD) != 0 && !m.hard) {
                dprintfx(D_SCHEDULER, "MODIFY: extend hard wall clock limit.\n");
                m.hard = true;
            }
            if ((word & SOFT) != 0 && !m.soft) {
                dprintfx(D_SCHEDULER, "MODIFY: extend soft wall clock limit.\n");
                m.soft = true;
            }
            if ((word & TELL_STARTD) != 0 && !m.tell_startd) {
                dprintfx(D_SCHEDULER, "MODIFY: CM is running GANG or API scheduler.\n");
                m.tell_startd = true;
            }
            m.apply(word & ~(HARD | SOFT | TELL_STARTD), parms->value(i));
        }
        hard = m.hard;
        soft = m.soft;
        tell = m.tell_startd;
        // A job that got its cluster information is written whole, the step with it; else the step alone.
        Job* job = kw->job();
        // The job pointer is used only on the first branch, where job_changed guarantees that it
        // is not null. The other branch writes the step by itself.
        const int written = m.job_changed ? lifecycle.store().writeJobQueue(
                                                fn, job->id(), [job](JobQueue& q) { return q.update(*job); })
                                          : lifecycle.store().writeStepToJobQueue(kw, fn);
        if (written < 0) {
            dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.data());
        } else {
            dprintfx(D_SCHEDULER, "MODIFY: JobQueue update was successful for Step %s.\n", id.data());
        }
        if (!m.orders().empty()) {
            ScheddMachine* primary = step->getPrimaryMachine();
            // The orders need a machine to go to. Without a primary machine they are dropped with
            // a log line, and the changed limits remain in the step.
            if (primary == nullptr) {
                dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", id.data());
            } else {
                for (const LimitOrder& o : m.orders()) {
                    dprintfx(
                        D_SCHEDULER,
                        "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd "
                        "on %s.\n",
                        primary->name().data());
                    lifecycle.orders().sendExtendWallClockLimits(primary, step.get(), o.seconds, o.hard,
                                                                 o.soft);
                }
            }
        }
        step->UnLock(fn, __LINE__);
    }
}

/*
 * Places waiting steps on machines with free class slots and orders their job managers to start
 * them. jobArrived() files the steps, moveTo() carries them between waiting, starting, running and
 * done, and pass(), run on the scheduler's thread, chooses what to start. Reports and start
 * answers confirm or free the machines. Waiting steps sit in a queue per class, or ordered by time
 * while they must wait; fresh_ and grown_ limit a pass to what may have changed. lock_ guards this
 * state: the private helpers expect it held, while wake() and the sending of orders need it
 * released.
 */
#include "peers/negotiator/Scheduler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/thread/Thread.h"
#include "peers/negotiator/ReservationTx.h"
#include "peers/negotiator/SchedulerTx.h"

namespace {

constexpr const char* kLabel = "Scheduler";
constexpr const char* kNoClass = "No_Class";
// A refused start waits this long before the step is placed again, doubled for each refusal in a row.
constexpr long long kFirstBackoffMs = 500;
constexpr long long kMaxBackoffMs = 30000;

// "small(2)" -> ("small", 2); "small" -> ("small", 1).
std::pair<std::string, int> class_slot(const std::string& word) {
    size_t open = word.find('(');
    if (open == std::string::npos) {
        return {word, 1};
    }
    int count = std::atoi(word.c_str() + open + 1);
    // Text that is no number, or a negative number, gives 0 slots: the class is then configured
    // but offers no room.
    return {word.substr(0, open), count > 0 ? count : 0};
}

bool held(const Step* step) {
    const StepVars* v = step->stepVars();
    // A hold can stand in the step's own flags or in the hold kind of its variables; either is
    // enough to keep the step idle.
    return step->isHeld() || (v != nullptr && v->holdKind() != 0);
}

// The milliseconds until the step's start date (seconds since the epoch); 0 when it has none or it passed.
long long start_date_wait_ms(const Step* step) {
    const StepVars* v = step->stepVars();
    if (v == nullptr || v->startDate() <= 0) {
        return 0;
    }
    using namespace std::chrono;
    const long long now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A date too large to express in milliseconds is pinned to LLONG_MAX instead of overflowing in
    // the product. The caller gets a span and not a moment, so pass() can add it to its monotonic
    // clock.
    const long long date_ms = v->startDate() > LLONG_MAX / 1000 ? LLONG_MAX : v->startDate() * 1000;
    return date_ms > now ? date_ms - now : 0;
}

// The time of day in milliseconds since the epoch (reservations are set in it; the passes' own clock is
// monotonic).
long long epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Scheduler::Scheduler(int interval_ms) : interval_ms_(interval_ms > 0 ? interval_ms : 1000) {}

Scheduler::~Scheduler() {
    stop();
}

// The clock of waits_ and of the back-off. Being monotonic, it does not jump when the time of day
// is set; start dates and reservations are in time of day and are turned into spans first.
long long Scheduler::now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Scheduler::start() {
    std::lock_guard<std::mutex> lk(lock_);
    // A second start() while the thread exists does nothing. After stop() has joined it a new one
    // can be started, which is why stopping_ is cleared below.
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    thread_ = std::thread([this] {
        Thread::adopt("Scheduler");
        run();
    });
}

// The flag is set under the lock, so run() cannot miss it between testing its predicate and going
// to sleep. The lock is let go before join(), since run() needs it to leave its wait. Not to be
// called on the scheduler's own thread, which cannot join itself.
void Scheduler::stop() {
    {
        std::lock_guard<std::mutex> lk(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Scheduler::interval(int ms) {
    std::lock_guard<std::mutex> lk(lock_);
    // Used from the next wait on; a wait already under way keeps its old length.
    interval_ms_ = ms > 0 ? ms : 1000;
}

// Takes lock_, which is not recursive, so callers must have released it. That is why they note a
// flag inside their locked block and call this after it.
void Scheduler::wake() {
    {
        std::lock_guard<std::mutex> lk(lock_);
        woken_ = true;
    }
    wake_.notify_all();
}

void Scheduler::run() {
    std::unique_lock<std::mutex> lk(lock_);
    while (!stopping_) {
        // Returns on a wake, on a stop or when the interval is over, so timed waits that came due
        // are picked up even if nobody calls wake().
        wake_.wait_for(lk, std::chrono::milliseconds(interval_ms_), [this] { return stopping_ || woken_; });
        if (stopping_) {
            break;
        }
        // Cleared before the lock is released: a wake() during the pass sets it again, and the
        // next wait returns at once.
        woken_ = false;
        lk.unlock();
        pass();
        lk.lock();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Machines

void Scheduler::loadMachines() {
    Vector<string> names(0, 64);
    KzConfig::machineList(names);
    std::lock_guard<std::mutex> lk(lock_);
    std::set<std::string> configured;
    for (int i = 0; i < names.size(); ++i) {
        const KzStanza* m = KzConfig::get_stanza(names[i], KZ_MACHINE_STANZA);
        if (m == nullptr || !m->get_bool(KW_STARTD_RUNS_HERE)) {
            continue;
        }
        std::string name = names[i].data();
        configured.insert(name);
        // An existing slot is reused, so its used and running counts survive a reload; the
        // configured classes are read anew.
        MachineSlot& slot = machines_[name];
        slot.name = name;
        slot.slots.clear();
        Vector<string> classes(0, 5);
        m->get_list(KW_CLASS, classes);
        int total = 0;
        for (int k = 0; k < classes.size(); ++k) {
            auto [klass, count] = class_slot(classes[k].data());
            // A class named twice adds up: "small(2) small" gives 3 slots.
            slot.slots[klass] += count;
            total += count;
        }
        int max = m->get_int(KW_MAX_STARTERS);
        if (slot.slots.empty()) {
            // A machine without classes serves the steps without a class, with as many slots as it
            // may run starters, or 1.
            slot.slots[kNoClass] = max > 0 ? max : 1;
            total = slot.slots[kNoClass];
        }
        // A negative value falls back to the total of the slots. A 0 is kept, and refreshMachine()
        // then never lists the machine as free.
        slot.max_starters = max >= 0 ? max : total;
        dprintfx(D_ALWAYS, "Scheduler: machine %s: %d classes, %d slots, at most %d steps.\n", name.c_str(),
                 static_cast<int>(slot.slots.size()), total, slot.max_starters);
    }
    // Machines that left the configuration take no new steps; those holding steps stay until they end.
    for (auto it = machines_.begin(); it != machines_.end();) {
        if (configured.count(it->first) == 0 && it->second.running == 0) {
            it = machines_.erase(it);
        } else {
            ++it;
        }
    }
    indexMachines();
    // Each class with a free machine counts as grown, so its waiting steps are tried again. There
    // is no wake() here: that happens at the next pass.
    for (const auto& [klass, machines] : free_) {
        grown_.insert(klass);
    }
}

// Rebuilds both indexes from machines_: free_, the machines with room per class, and with_class_,
// how many machines that are up have the class at all. place() needs the second to tell a lack of
// machines from machines that are busy. This is not a release of slots, so marking classes as
// grown is left to the caller.
void Scheduler::indexMachines() {
    free_.clear();
    with_class_.clear();
    for (auto& [name, m] : machines_) {
        for (const auto& [klass, count] : m.slots) {
            with_class_[klass] += m.down ? 0 : 1;
        }
        refreshMachine(m, false);
    }
}

// Must follow a change to a machine's use, or free_ goes stale. Say small has 2 slots, both used,
// large has 1 unused, and 2 steps run: with max_starters 3 the machine is listed under large
// alone, with 2 under neither. freed marks a release: then the classes with room also go into
// grown_, and the next pass walks their queues.
void Scheduler::refreshMachine(MachineSlot& m, bool freed) {
    for (const auto& [klass, count] : m.slots) {
        auto used = m.used.find(klass);
        // One free slot is enough to be listed; whether all initiators of a step fit is tested in
        // place().
        bool has_free = !m.down && !m.alone && m.running < m.max_starters &&
                        count - (used == m.used.end() ? 0 : used->second) >= 1;
        if (has_free) {
            free_[klass].insert(m.name);
            if (freed) {
                grown_.insert(klass);
            }
        } else if (auto f = free_.find(klass); f != free_.end()) {
            f->second.erase(m.name);
        }
    }
}

void Scheduler::machineDown(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    for (auto& [name, m] : machines_) {
        if (Machine::nameCompare(name.c_str(), host.data()) == 0) {
            // Steps already on the machine keep their slots; it is just offered to no further step
            // until machineUp().
            m.down = true;
        }
    }
    indexMachines();
}

void Scheduler::machineUp(const string& host) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        for (auto& [name, m] : machines_) {
            // Nothing happens for a machine that was not down, so repeated news of it does not
            // cause extra passes.
            if (Machine::nameCompare(name.c_str(), host.data()) == 0 && m.down) {
                m.down = false;
                changed = true;
                for (const auto& [klass, count] : m.slots) {
                    grown_.insert(klass);
                }
            }
        }
        if (changed) {
            indexMachines();
        }
    }
    if (changed) {
        wake();
    }
}

int Scheduler::machineCount() const {
    std::lock_guard<std::mutex> lk(lock_);
    return static_cast<int>(machines_.size());
}

// ---------------------------------------------------------------------------------------------------------
// Steps

bool Scheduler::jobMoved(const string& job_id, const string& from, const string& to) {
    std::lock_guard<std::mutex> lk(lock_);
    // The key is the job manager's host, a blank and the job id, as jobArrived() builds it.
    std::string old_key = std::string(from.data()) + " " + job_id.data();
    auto it = jobs_.find(old_key);
    if (it == jobs_.end()) {
        return false;
    }
    std::string new_key = std::string(to.data()) + " " + job_id.data();
    // Moved out before the entry is erased. The records themselves stay in steps_, where the
    // queues point at them; just their host and key change.
    std::vector<StepRecord*> steps = std::move(it->second);
    jobs_.erase(it);
    for (StepRecord* s : steps) {
        s->host = to.data();
        s->job_key = new_key;
    }
    // The new key may already hold steps, so these are appended.
    std::vector<StepRecord*>& moved = jobs_[new_key];
    moved.insert(moved.end(), steps.begin(), steps.end());
    return true;
}

void Scheduler::jobArrived(const string& host, Job* job) {
    int added = 0;
    {
        std::lock_guard<std::mutex> lk(lock_);
        JobStep::cursor_t c = nullptr;
        for (Step* step = job->getFirstStep(c); step != nullptr; step = job->getNextStep(c)) {
            std::string id = step->id().data();
            auto found = steps_.find(id);
            if (found != steps_.end()) {
                // A job sent again: the step keeps its state here, but its data is the new one (which may
                // have lifted a hold), so an idle step is tried again.
                StepRecord& known = found->second;
                // The step pointer leads into the job, so the two are replaced together; the
                // reference keeps the job alive.
                known.job.reset(job, kLabel);
                known.step = step;
                // A finished step that its job manager made idle again (the next occurrence of a recurring
                // reservation) is placed again.
                if (known.state == DONE && step->state() == Step::STATE_IDLE) {
                    moveTo(known, WAITING);
                    ++added;
                    continue;
                }
                // A step in waits_ is left there: sending the job again does not cut a back-off
                // short.
                if (known.state == WAITING && idle_[known.klass].count(&known) != 0) {
                    fresh_.insert(&known);
                    ++added;
                }
                continue;
            }
            // From here on jobs_ and the queues keep pointers to this record inside steps_, so it
            // must be taken out of them before it is erased.
            StepRecord& s = steps_[id];
            s.id = id;
            s.job_key = std::string(host.data()) + " " + job->id().data();
            s.host = host.data();
            s.job.reset(job, kLabel);
            s.step = step;
            s.sequence = ++sequence_;
            s.priority = step->stepVars() != nullptr ? step->stepVars()->userPriority() : 0;
            s.klass = step->stepVars() != nullptr && !step->stepVars()->className().empty()
                          ? step->stepVars()->className().data()
                          : kNoClass;
            s.alone = step->stepVars() != nullptr && (step->stepVars()->nodeUsage() == 2 ||
                                                      step->stepVars()->nodeUsage() == StepVars::NOT_SHARED);
            // Comes before moveTo(), whose DONE branch walks the job's steps under this key.
            jobs_[s.job_key].push_back(&s);
            switch (step->state()) {
                case Step::STATE_IDLE:
                case Step::STATE_UNEXPANDED:
                    moveTo(s, WAITING);
                    ++added;
                    break;
                case Step::STATE_COMPLETED:
                case Step::STATE_REMOVED:
                case Step::STATE_NOT_RUN:
                    moveTo(s, DONE);
                    break;
                default: {
                    // A step that holds machines already (the job list of a job manager that restarted): its
                    // machines are in use until it ends.
                    moveTo(s, RUNNING);
                    Step::MachineStatusList::cursor_t mc = nullptr;
                    std::vector<MachineSlot*> chosen;
                    for (KzMachine* m = step->getFirstMachine(mc); m != nullptr;
                         m = step->getNextMachine(mc)) {
                        // Machines outside machines_ are passed over; there are no slots to count
                        // for them.
                        auto slot = machines_.find(m->name().data());
                        if (slot != machines_.end()) {
                            chosen.push_back(&slot->second);
                        }
                    }
                    holdMachines(s, chosen);
                    break;
                }
            }
        }
    }
    if (added > 0) {
        wake();
    }
}

void Scheduler::forget(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    for (auto it = steps_.begin(); it != steps_.end();) {
        if (Machine::nameCompare(it->second.host.c_str(), host.data()) == 0) {
            // The order matters: freeMachines() needs the record's machine list, erase() takes the
            // pointers to it out of the queues and the job, and then the record itself may go. The
            // freed classes are in grown_ for the next pass.
            freeMachines(it->second);
            erase(it->second);
            it = steps_.erase(it);
        } else {
            ++it;
        }
    }
}

void Scheduler::hold(const string& host, const string& step_id, int kind) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = steps_.find(step_id.data());
    if (it == steps_.end() || Machine::nameCompare(it->second.host.c_str(), host.data()) != 0 ||
        it->second.step == nullptr) {
        return;
    }
    Step* step = it->second.step;
    // Adds to the flags and leaves a waiting step in its queue; place() finds the hold at its next
    // try.
    step->flags(step->flags() | (kind == 1 ? Step::SYSTEM_HOLD : Step::USER_HOLD));
}

// The views are copies made under the lock, so callers can use them after it is released. A step
// id gives one view, a job id one for each of its steps, an unknown id an empty vector. Fields
// keep their defaults where the job, its credential or the step is absent.
std::vector<Scheduler::StepView> Scheduler::stepsOf(const std::string& id) const {
    std::lock_guard<std::mutex> lk(lock_);
    std::vector<StepView> out;
    auto view = [&out](const StepRecord& s) {
        StepView v;
        v.id = s.id;
        v.host = s.host;
        if (s.job && s.job->credential() != nullptr) {
            v.owner_uid = s.job->credential()->uid();
            v.owner_name = s.job->credential()->userName().data();
        }
        if (s.step != nullptr) {
            v.state = s.step->state();
            v.flags = s.step->flags();
            for (int i = 0; i < 3; ++i) {
                v.hold_times[i] = s.step->flagValue(i);
            }
            v.priority = s.step->priority();
            if (const StepVars* vars = s.step->stepVars()) {
                v.wall_hard = vars->wallClockHard();
                v.wall_soft = vars->wallClockSoft();
            }
        }
        out.push_back(v);
    };
    auto step = steps_.find(id);
    if (step != steps_.end()) {
        view(step->second);
        return out;
    }
    // A job id: the steps whose id is the job's and a step number, in their job's order.
    std::vector<const StepRecord*> found;
    // steps_ is ordered by id, so the steps of a job lie side by side. For c1.42 the walk takes
    // c1.42.0 and c1.42.1 and stops before c1.421.0, because the prefix includes the dot.
    for (auto it = steps_.lower_bound(id + ".");
         it != steps_.end() && it->first.compare(0, id.size() + 1, id + ".") == 0; ++it) {
        // No further dot may follow: the id c1 would otherwise match c1.42.0, whose job is c1.42.
        if (it->first.find('.', id.size() + 1) == std::string::npos) {
            found.push_back(&it->second);
        }
    }
    // Sorted by number, since the text order puts c1.42.10 before c1.42.2.
    std::sort(found.begin(), found.end(), [](const StepRecord* a, const StepRecord* b) {
        return a->step != nullptr && b->step != nullptr ? a->step->number() < b->step->number()
                                                        : a->id < b->id;
    });
    for (const StepRecord* s : found) {
        view(*s);
    }
    return out;
}

void Scheduler::flagsStored(const std::string& step_id, int flags, const long long times[3]) {
    bool placeable = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        auto it = steps_.find(step_id);
        if (it == steps_.end() || it->second.step == nullptr) {
            return;
        }
        StepRecord& s = it->second;
        s.step->setFlags(flags, times[0], times[1], times[2]);
        if (StepVars* v = s.step->stepVars()) {
            // A user hold gives 1, a system hold 2, both together 3. This is kept in line with the
            // flags because held() looks at both; an outdated kind would hold the step after its
            // release.
            v->holdKind(((flags & Step::USER_HOLD) != 0 ? 1 : 0) |
                        ((flags & Step::SYSTEM_HOLD) != 0 ? 2 : 0));
        }
        // A waiting step is tried again: it may be free of its hold now.
        if (s.state == WAITING && !held(s.step)) {
            moveTo(s, WAITING);
            placeable = true;
        }
    }
    if (placeable) {
        wake();
    }
}

void Scheduler::startDateStored(const std::string& step_id, long long date) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        auto it = steps_.find(step_id);
        if (it == steps_.end() || it->second.step == nullptr || it->second.step->stepVars() == nullptr) {
            return;
        }
        StepRecord& s = it->second;
        // Stored whatever the state, so that a step sent back to waiting later is judged by the
        // new date.
        s.step->stepVars()->startDate(date);
        // A waiting step is tried again: the next pass decides on the new date.
        if (s.state != WAITING) {
            return;
        }
        // Takes the step out of waits_, where it may sit under the old date. If the new date lies
        // ahead, pass() puts it back with the new span.
        moveTo(s, WAITING);
    }
    wake();
}

void Scheduler::priorityStored(const std::string& step_id, int priority) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = steps_.find(step_id);
    if (it == steps_.end() || it->second.step == nullptr) {
        return;
    }
    StepRecord& s = it->second;
    s.step->priority(priority);
    // The placement order is by priority: a waiting step takes its new place in its queue.
    // (taken out under its old priority, which orders the queue, and put back under the new one).
    if (s.state != WAITING) {
        s.priority = priority;
        return;
    }
    unqueue(s);
    s.priority = priority;
    // The not-before time is kept, so a new priority does not cut a back-off short. Without a
    // wake() the new order counts from the next pass.
    moveTo(s, WAITING, s.not_before_ms);
}

void Scheduler::limitsStored(const std::string& step_id, long long hard, long long soft) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = steps_.find(step_id);
    if (it != steps_.end() && it->second.step != nullptr && it->second.step->stepVars() != nullptr) {
        // place() does not look at the limits, so the step need not be tried again.
        it->second.step->stepVars()->wallClockLimits(hard, soft);
    }
}

void Scheduler::report(const string& host, int code, const string& step_id) {
    bool freed = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        auto it = steps_.find(step_id.data());
        // A report counts only when it comes from the job manager the step belongs to.
        if (it == steps_.end() || Machine::nameCompare(it->second.host.c_str(), host.data()) != 0) {
            return;
        }
        StepRecord& s = it->second;
        switch (code) {
            case REPORT_STARTED:
            case REPORT_RESUMED:
            case REPORT_PENDING:
            case REPORT_PREEMPTED:
                // A late report of a start must not bring an ended step back.
                if (s.state != DONE) {
                    moveTo(s, RUNNING);
                }
                break;
            case REPORT_REMOVED:
            case REPORT_COMPLETED:
                freeMachines(s);
                moveTo(s, DONE);
                freed = true;
                dprintfx(D_ALWAYS, "Scheduler: step %s has ended.\n", s.id.c_str());
                break;
            case REPORT_REJECTED:
            case REPORT_VACATED:
                freeMachines(s);
                // A flat 500 ms, without raising refusals: the doubling is for starts that were
                // refused in startAnswered().
                moveTo(s, WAITING, now_ms() + kFirstBackoffMs);
                freed = true;
                break;
            default:
                break;
        }
    }
    if (freed) {
        wake();
    }
}

void Scheduler::startAnswered(const string& step_id, long long dispatch_time, int answer) {
    bool freed = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        auto it = steps_.find(step_id.data());
        // The answer must belong to the start still pending. One for an earlier dispatch, or one
        // that comes after report() has moved the step on, is ignored; otherwise an outdated
        // refusal would free machines the step is using.
        if (it == steps_.end() || it->second.dispatch_time != dispatch_time || it->second.state != STARTING) {
            return;
        }
        StepRecord& s = it->second;
        if (answer == 1) {
            moveTo(s, RUNNING);
            s.refusals = 0;
            dprintfx(D_ALWAYS, "Scheduler: step %s started on %d machines.\n", s.id.c_str(),
                     static_cast<int>(s.machines.size()));
            return;
        }
        freeMachines(s);
        ++s.refusals;
        // The first refusal gives 500 << 0 = 500, the third 500 << 2 = 2000, the seventh 500 << 6
        // = 32000, which is cut to 30000 below. Limiting the shift to 6 keeps a long run of
        // refusals from overflowing.
        long long backoff = kFirstBackoffMs << std::min(s.refusals - 1, 6);
        moveTo(s, WAITING, now_ms() + std::min(backoff, kMaxBackoffMs));
        dprintfx(D_ALWAYS,
                 "Scheduler: the job manager on %s refused to start step %s (%d); it waits %lld ms.\n",
                 s.host.c_str(), s.id.c_str(), answer, std::min(backoff, kMaxBackoffMs));
        freed = true;
    }
    if (freed) {
        wake();
    }
}

int Scheduler::idleSteps() const {
    std::lock_guard<std::mutex> lk(lock_);
    // A waiting step is either in waits_ or in its class's queue, so the two add up without
    // counting one twice.
    size_t n = waits_.size();
    for (const auto& [klass, queue] : idle_) {
        n += queue.size();
    }
    return static_cast<int>(n);
}

long long Scheduler::triedSteps() const {
    std::lock_guard<std::mutex> lk(lock_);
    return tried_;
}

// Finds the step by its class, its place in the queue's order and its not-before time, so those
// must still have the values it was queued with. The state is left alone, and a step that is in
// none of the places is no error.
void Scheduler::unqueue(StepRecord& s) {
    if (auto q = idle_.find(s.klass); q != idle_.end()) {
        q->second.erase(&s);
    }
    fresh_.erase(&s);
    // Several steps may share a time; just this one's entry goes.
    auto [from, to] = waits_.equal_range(s.not_before_ms);
    for (auto it = from; it != to; ++it) {
        if (it->second == &s) {
            waits_.erase(it);
            break;
        }
    }
}

// State changes go through here, which keeps the state and the queues in agreement: a waiting step
// leaves its old place first, even when it goes on waiting, and so is not queued twice. It then
// goes to waits_ while its time lies ahead, else to its class's queue and to fresh_, which gets it
// tried at the next pass.
void Scheduler::moveTo(StepRecord& s, StepState state, long long not_before_ms) {
    if (s.state == WAITING) {
        unqueue(s);
    }
    s.state = state;
    if (state == WAITING) {
        s.not_before_ms = not_before_ms;
        if (not_before_ms > now_ms()) {
            waits_.emplace(not_before_ms, &s);
        } else {
            idle_[s.klass].insert(&s);
            fresh_.insert(&s);
        }
    } else if (state == DONE) {
        // Later steps of its job that wait for the earlier ones may go now.
        for (StepRecord* other : jobs_[s.job_key]) {
            // Steps in waits_ are not made fresh; they keep to their time.
            if (other->state == WAITING && other->step->number() > s.step->number() &&
                idle_[other->klass].count(other) != 0) {
                fresh_.insert(other);
            }
        }
    }
}

void Scheduler::erase(StepRecord& s) {
    if (s.state == WAITING) {
        unqueue(s);
    }
    auto job = jobs_.find(s.job_key);
    if (job != jobs_.end()) {
        // A job with no steps left loses its entry. The caller then removes the record itself from
        // steps_.
        std::erase(job->second, &s);
        if (job->second.empty()) {
            jobs_.erase(job);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Placement

bool Scheduler::waitsForEarlierSteps(const StepRecord& s) const {
    // The text of the dependency is not evaluated: if there is one, the step waits until the steps
    // of its job with lower numbers are done, however they ended. Step 2 waits for 0 and 1.
    const StepVars* v = s.step->stepVars();
    if (v == nullptr || v->dependency().empty()) {
        return false;
    }
    auto job = jobs_.find(s.job_key);
    if (job == jobs_.end()) {
        return false;
    }
    for (const StepRecord* other : job->second) {
        if (other->step->number() < s.step->number() && other->state != DONE) {
            return true;
        }
    }
    return false;
}

// Returns an empty string with the machines in chosen, or the reason for staying idle with chosen
// empty. No slot is taken here; holdMachines() does that. The first machines that fit, in the
// order of free_, are chosen.
std::string Scheduler::place(StepRecord& s, std::vector<MachineSlot*>& chosen) {
    Step* step = s.step;
    if (held(step)) {
        return "it is held";
    }
    if (waitsForEarlierSteps(s)) {
        return "it waits for the steps it depends on";
    }
    int wanted = 1;
    int per_machine = 1;
    ContextList<Node>::cursor_t nc = nullptr;
    // The first node of the step decides. Its minimum of instances is the number of machines, its
    // initiators the slots needed on each; both are at least 1.
    if (Node* node = step->nodes().next(nc)) {
        wanted = std::max(1, node->minInstances());
        per_machine = std::max(1, node->initiatorCount(1));
    }
    // Remembered because holdMachines() and freeMachines() must add and take away the same number.
    s.per_machine = per_machine;
    auto counted = with_class_.find(s.klass);
    int with_class = counted == with_class_.end() ? 0 : counted->second;
    // A bound step runs on its reservation's machines only.
    const Reservation* reserved = reservationOf(s);
    auto kept = [reserved](const std::string& name) {
        for (int i = 0; i < reserved->machines.size(); ++i) {
            if (Machine::nameCompare(reserved->machines[i].data(), name.c_str()) == 0) {
                return true;
            }
        }
        return false;
    };
    if (auto free_machines = free_.find(s.klass); free_machines != free_.end()) {
        for (const std::string& name : free_machines->second) {
            if (reserved != nullptr && !kept(name)) {
                continue;
            }
            MachineSlot& m = machines_[name];
            // A machine in free_ has one free slot, but a step may need more: with 8 slots, 5 of
            // them used, and 4 initiators per machine, 3 are left and the machine is passed over.
            // A step that runs alone needs a machine with nothing running.
            if (m.slots[s.klass] - m.used[s.klass] >= per_machine && (!s.alone || m.running == 0)) {
                chosen.push_back(&m);
                if (static_cast<int>(chosen.size()) == wanted) {
                    return std::string();
                }
            }
        }
    }
    // Too few were found. A partial choice is dropped and not held, so two steps cannot block each
    // other with half of their machines each.
    chosen.clear();
    if (reserved != nullptr) {
        return "its reservation " + std::string(reserved->id.data()) + " has no " + std::to_string(wanted) +
               " free machines of class " + s.klass;
    }
    if (with_class == 0) {
        return "no machine has class " + s.klass;
    }
    if (with_class < wanted) {
        return "it needs " + std::to_string(wanted) + " machines of class " + s.klass + ", the cluster has " +
               std::to_string(with_class);
    }
    return "no " + std::to_string(wanted) + " machines of class " + s.klass + " have " +
           std::to_string(per_machine) + " free initiators";
}

void Scheduler::holdMachines(StepRecord& s, const std::vector<MachineSlot*>& chosen) {
    s.machines.clear();
    for (MachineSlot* m : chosen) {
        // Slots are counted per initiator, running per step: a step with 4 initiators on a machine
        // takes 4 slots of its class but 1 of max_starters.
        m->used[s.klass] += s.per_machine;
        m->running += 1;
        m->alone = m->alone || s.alone;
        s.machines.push_back(m->name);
        refreshMachine(*m, false);
    }
}

void Scheduler::freeMachines(StepRecord& s) {
    for (const std::string& name : s.machines) {
        auto it = machines_.find(name);
        if (it == machines_.end()) {
            continue;
        }
        MachineSlot& m = it->second;
        // Clamped at 0, since a negative count would offer more slots than the machine has.
        m.used[s.klass] = std::max(0, m.used[s.klass] - s.per_machine);
        m.running = std::max(0, m.running - 1);
        if (s.alone) {
            m.alone = false;
        }
        refreshMachine(m, true);
    }
    // The emptied list makes a second release of the same step do nothing.
    s.machines.clear();
}

// Works in two halves: under the lock the steps are chosen and their machines taken, then the
// orders go out with the lock released, since sendStart() can call startAnswered(), which locks
// again. Returns the number of orders, including those that found no queue.
int Scheduler::pass() {
    std::vector<Order> orders;
    std::vector<Ref<Reservation>> ended_reservations;
    {
        std::lock_guard<std::mutex> lk(lock_);
        long long now = now_ms();
        // Timed waits that are over join their class's queue and are tried in this same pass.
        while (!waits_.empty() && waits_.begin()->first <= now) {
            StepRecord* s = waits_.begin()->second;
            waits_.erase(waits_.begin());
            idle_[s->klass].insert(s);
            fresh_.insert(s);
        }
        // The steps to try, in placement order: the head of each class whose free slots grew (its walk goes
        // on while the class has a free machine) and the steps new to the queue of the other classes.
        StepQueue next;
        for (const std::string& klass : grown_) {
            if (auto q = idle_.find(klass); q != idle_.end() && !q->second.empty()) {
                next.insert(*q->second.begin());
            }
        }
        for (StepRecord* s : fresh_) {
            if (grown_.count(s->klass) == 0) {
                next.insert(s);
            }
        }
        while (!next.empty()) {
            StepRecord* s = *next.begin();
            next.erase(next.begin());
            ++tried_;
            std::vector<MachineSlot*> chosen;
            // A step is not started before its start date: it waits for it outside its class's queue.
            std::string why;
            // A filled why rules the step out whatever the time. Otherwise the later of the
            // reservation's start and the step's own date decides how long it waits.
            const long long reservation_wait = reservationWaitMs(*s, why);
            const long long date_wait = std::max(start_date_wait_ms(s->step), reservation_wait);
            if (why.empty()) {
                why = date_wait > 0
                          ? std::string(reservation_wait > 0 ? "it waits for its reservation's start"
                                                             : "it waits for its start date")
                          : place(*s, chosen);
            }
            if (!why.empty()) {
                // Logged when the reason changes, not at each try.
                if (why != s->reason) {
                    dprintfx(D_ALWAYS, "Scheduler: step %s stays idle: %s.\n", s->id.c_str(), why.c_str());
                    s->reason = why;
                }
                if (date_wait > 0) {
                    moveTo(*s, WAITING, now + date_wait);
                }
            } else {
                s->reason.clear();
                if (const Reservation* r = reservationOf(*s); r != nullptr && r->recurring != 0) {
                    // Noted so that reservationWaitMs() does not offer the same occurrence to this
                    // step again.
                    s->occurrence = r->schedule.indexAtTime(epoch_ms() / 1000);
                }
                holdMachines(*s, chosen);
                moveTo(*s, STARTING);
                // startAnswered() compares this with the time in the answer to recognise the
                // dispatch.
                s->dispatch_time = static_cast<long long>(kz_time());
                // The order carries a reference to the job, so its step pointer stays valid after
                // the lock is released, even if the job is replaced or forgotten meanwhile.
                orders.push_back(Order{s->host, s->id, s->dispatch_time, s->machines, s->per_machine,
                                       Ref<Job>(s->job.get(), kLabel), s->step});
            }
            if (grown_.count(s->klass) != 0) {
                auto free_machines = free_.find(s->klass);
                StepQueue& queue = idle_[s->klass];
                // upper_bound() finds the next step by order, even though s may have left the
                // queue by now. With A, B and C waiting in a grown class, A is tried, then B, then
                // C, until the class has no free machine.
                auto following = queue.upper_bound(s);
                if (free_machines != free_.end() && !free_machines->second.empty() &&
                    following != queue.end()) {
                    next.insert(*following);
                }
            }
        }
        fresh_.clear();
        grown_.clear();
        // The reservations whose last occurrence has ended go.
        const long long now_s = epoch_ms() / 1000;
        for (auto it = reservations_.begin(); it != reservations_.end();) {
            const Reservation& r = *it->second;
            // A single reservation that starts at 1000 and lasts 600 ends at 1600. For a recurring
            // one the start of its last occurrence takes the place of startTime, and a schedule
            // end of -1 means that it does not end.
            long long last_end = r.startTime + r.duration;
            bool ended = false;
            if (r.recurring != 0) {
                if (r.schedule.end != -1) {
                    last_end = r.schedule.timeAtIndex(r.schedule.indexAtTime(r.schedule.end)) + r.duration;
                    ended = now_s >= last_end;
                }
            } else {
                ended = now_s >= last_end;
            }
            if (ended) {
                dprintfx(D_ALWAYS, "Scheduler: reservation %s has ended.\n", r.id.data());
                // Referenced before the map lets go of it, for the message sent once the lock is
                // released.
                ended_reservations.emplace_back(it->second.get(), kLabel);
                it = reservations_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Order& o : orders) {
        sendStart(o);
    }
    if (!ended_reservations.empty()) {
        reservationsEnded(ended_reservations);
    }
    return static_cast<int>(orders.size());
}

void Scheduler::sendStart(Order& o) {
    std::string list;
    for (const std::string& m : o.machines) {
        list += (list.empty() ? "" : " ") + m;
    }
    dprintfx(D_ALWAYS, "Scheduler: starting step %s on %s.\n", o.step_id.c_str(), list.c_str());
    auto* t =
        new JobStartOrderOutboundTransaction(*this, *o.step, o.dispatch_time, o.machines, o.per_machine);
    Ref<Machine> schedd = Ref<Machine>::adopt(Machine::find_machine(o.host.c_str(), 1), kLabel);
    auto* km = dynamic_cast<KzMachine*>(schedd.get());
    if (km == nullptr || !km->queues().queueSchedd(t)) {
        dprintfx(D_ALWAYS, "Scheduler: no queue to the job manager on %s for step %s.\n", o.host.c_str(),
                 o.step_id.c_str());
        // Handled like a refusal by the job manager: the machines are freed and the step waits out
        // its back-off.
        startAnswered(o.step_id.c_str(), o.dispatch_time, 0);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reservations

const Reservation* Scheduler::reservationOf(const StepRecord& s) const {
    std::string rid;
    // A binding recorded in bound_ comes before the reservation id the step brought along.
    if (auto b = bound_.find(s.id); b != bound_.end()) {
        rid = b->second;
    } else if (s.step != nullptr && !s.step->reservationId().empty()) {
        int occurrence = -1;
        // The id may name one occurrence; that part is cut off, as reservations_ is looked up by
        // the reservation's own id.
        rid = cut_occurrence_id(s.step->reservationId(), occurrence).data();
    }
    if (rid.empty()) {
        return nullptr;
    }
    auto r = reservations_.find(rid);
    // The pointer is good while lock_ is held. Null stands for no reservation as well as for an
    // unknown one; reservationWaitMs() tells the two apart.
    return r == reservations_.end() ? nullptr : r->second.get();
}

// Three outcomes: with why filled the step cannot start, and 0 is returned; 0 with why empty means
// that it may start now; a positive value is the milliseconds to wait.
long long Scheduler::reservationWaitMs(const StepRecord& s, std::string& why) const {
    const bool named = bound_.count(s.id) != 0 || (s.step != nullptr && !s.step->reservationId().empty());
    const Reservation* r = reservationOf(s);
    if (r == nullptr) {
        if (named) {
            why = "its reservation is not known";
        } else if (s.step != nullptr && s.step->reservationBound() == 1) {
            why = "it waits to be bound to a reservation";
        }
        return 0;
    }
    const long long now = epoch_ms();
    const long long now_s = now / 1000;
    long long begin = r->startTime;
    if (r->recurring != 0) {
        const int i = r->schedule.indexAtTime(now_s);
        // The present occurrence admits the step unless the step was already dispatched in it, its
        // duration is over or it begins after the schedule's end. A step dispatched in occurrence
        // 2 therefore waits for the next one.
        if (i >= 0 && i != s.occurrence && now_s < r->schedule.timeAtIndex(i) + r->duration &&
            (r->schedule.end == -1 || r->schedule.timeAtIndex(i) <= r->schedule.end)) {
            return 0;
        }
        if (!r->schedule.hasOccurrenceAfter(now_s)) {
            why = "its reservation " + std::string(r->id.data()) + " has ended";
            return 0;
        }
        begin = r->schedule.nextOccurrence(now_s);
    } else if (now_s >= r->startTime + r->duration) {
        why = "its reservation " + std::string(r->id.data()) + " has ended";
        return 0;
    }
    // Seconds against milliseconds: a start at 1000 s with the clock at 999250 ms leaves 750 ms.
    const long long wait = begin * 1000 - now;
    return wait > 0 ? wait : 0;
}

int Scheduler::makeReservation(const std::string& host, const KzMakeReservationParms& request,
                               Ref<Reservation>& made) {
    // The checks here and below come first and leave nothing behind: until they have passed, made
    // is not set and neither reservations_ nor bound_ changes.
    if (request.duration <= 0) {
        return -6;
    }
    std::vector<std::string> step_ids;
    {
        std::lock_guard<std::mutex> lk(lock_);
        std::vector<std::string> chosen;
        if (request.machines.size() > 0) {
            for (int i = 0; i < request.machines.size(); ++i) {
                // A single name that is not a key of machines_ refuses the whole request.
                auto m = machines_.find(request.machines[i].data());
                if (m == machines_.end()) {
                    return -3;
                }
                chosen.push_back(m->first);
            }
        } else {
            for (const auto& [name, slot] : machines_) {
                // Without names, the first machines that are up are taken, in the order of
                // machines_; a count below 1 is read as 1.
                if (static_cast<int>(chosen.size()) < std::max(1, request.machineCount) && !slot.down) {
                    chosen.push_back(name);
                }
            }
            if (static_cast<int>(chosen.size()) < std::max(1, request.machineCount)) {
                return -3;
            }
        }
        string rid = reservation_id(request.host, request.number);
        if (request.kind == KzMakeReservationParms::KIND_STEP) {
            auto s = steps_.find(request.stepId.data());
            if (s == steps_.end() || Machine::nameCompare(s->second.host.c_str(), host.data()) != 0) {
                return -5;
            }
            // Only the step's owner, or an administrator, reserves for it (the user and the administrator
            // flag are those the job manager's connection with the requester proved).
            const Job* owner_job = s->second.job.get();
            if (request.administrator == 0 &&
                (owner_job == nullptr || request.user.empty() || owner_job->owner() != request.user)) {
                return -2;
            }
            step_ids.push_back(s->first);
            // With bind set, the other steps of the job go into the reservation along with the
            // named one.
            if (request.bind != 0) {
                for (StepRecord* other : jobs_[s->second.job_key]) {
                    if (other != &s->second) {
                        step_ids.push_back(other->id);
                    }
                }
            }
        }
        made.reset(new Reservation(), kLabel);
        made->id = rid;
        made->number = request.number;
        made->owner = request.user;
        made->host = request.host;
        made->startTime = request.startTime;
        made->duration = request.duration;
        for (const std::string& name : chosen) {
            made->machines.insert(string(name.c_str()));
        }
        if (request.interval > 0) {
            made->recurring = 1;
            made->schedule.start = request.startTime;
            made->schedule.interval = request.interval;
            made->schedule.end = request.recurrenceEnd;
        }
        // The map and the caller's made refer to the same object.
        reservations_[rid.data()].reset(made.get(), kLabel);
        for (const std::string& id : step_ids) {
            bound_[id] = rid.data();
            StepRecord& s = steps_[id];
            if (s.state == WAITING) {
                // Queued anew so that the next pass looks at it with its reservation; a step in
                // another state just gets the binding.
                moveTo(s, WAITING);
            }
        }
    }
    wake();
    return 0;
}

void Scheduler::keepReservation(Reservation* r) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        reservations_[r->id.data()].reset(r, kLabel);
        // Its steps are tried again.
        for (auto& [id, s] : steps_) {
            if (s.state == WAITING) {
                // The not-before time is passed on, so steps in waits_ go on waiting while those
                // in the queues become fresh.
                moveTo(s, WAITING, s.not_before_ms);
            }
        }
    }
    wake();
}

void Scheduler::bindStep(const std::string& step_id, const std::string& rid) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        // Stored by id even when the step is not known yet; reservationOf() finds the binding once
        // the step has arrived.
        bound_[step_id] = rid;
        auto s = steps_.find(step_id);
        if (s != steps_.end() && s->second.state == WAITING) {
            moveTo(s->second, WAITING);
        }
    }
    wake();
}

std::vector<Ref<Reservation>> Scheduler::reservationsOf(const std::string& host) const {
    std::lock_guard<std::mutex> lk(lock_);
    std::vector<Ref<Reservation>> mine;
    for (const auto& [id, r] : reservations_) {
        if (Machine::nameCompare(r->host.data(), host.c_str()) == 0) {
            // References, so the caller can go through them without the lock even if a pass drops
            // a reservation meanwhile.
            mine.emplace_back(r.get(), kLabel);
        }
    }
    return mine;
}

// Called by pass() after the lock is released, when these are already out of reservations_. The
// job manager is told the present time as the end, not the one computed from the schedule.
void Scheduler::reservationsEnded(std::vector<Ref<Reservation>>& ended) {
    for (Ref<Reservation>& r : ended) {
        tell_reservation_removed(*r, static_cast<int>(kz_time()));
    }
}

// Failed switch adapters and switch-table errors: the list of the adapters that failed, the one mail,
// action and drain per failed period, and the resume once the last adapter has recovered.
#include <cstdlib>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/mail/AdminMail.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/thread/Thread.h"
#include "startd/Startd.h"
#include "startd/SwitchTableErrorAction.h"

namespace {

constexpr const char* kBadAdapters = "bad adapters lock";

// Without a local configuration stanza the answer is false, so every option tested through here,
// drain and resume alike, counts as off. The stanza is fetched anew at each call and not cached.
bool cluster_flag(KzKw keyword) {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr && v->get_bool(keyword);
}

// Thread entry point: the thread takes a plain function with one void pointer, so the daemon
// travels as that argument and is cast back here. The object has to outlive the call.
void drain_on_switch_table_error(void* daemon) {
    static_cast<Startd*>(daemon)->drainStartdOnSWTBLerror();
}

}  // namespace

int Startd::get_bad_adapters_size() {
    bad_adapters_lock_.lock_read("static int Startd::get_bad_adapters_size()", "bad_adapters_lock");
    int n = static_cast<int>(bad_adapters_.size());
    bad_adapters_lock_.release("static int Startd::get_bad_adapters_size()", "bad_adapters_lock");
    return n;
}

// A null adapter is ignored. The error is handled after the lock is released, and also when the
// adapter was already listed; handleSWTBLerror itself drops the repeats.
void Startd::adapterFailure(KzSwitchAdapter* adapter) {
    static const char* fn = "virtual void Startd::adapterFailure(KzSwitchAdapter*)";
    if (adapter == nullptr) {
        return;
    }
    bad_adapters_lock_.lock_write(fn, kBadAdapters);
    bool listed = false;
    for (const auto& a : bad_adapters_) {
        listed = listed || a.get() == adapter;
    }
    // One entry per adapter at most: adapterRecovery erases a single match, so a duplicate would
    // keep the list from ever becoming empty.
    if (!listed) {
        bad_adapters_.emplace_back(adapter, fn);
    }
    bad_adapters_lock_.release(fn, kBadAdapters);
    handleSWTBLerror(adapter);
}

// Takes the adapter off the list and tries the resume only when none is left. With A and B listed,
// the recovery of A leaves 1 and returns; that of B leaves 0 and goes on. A null adapter skips the
// list and goes straight to the resume check.
void Startd::adapterRecovery(KzSwitchAdapter* adapter) {
    static const char* fn = "virtual void Startd::adapterRecovery(KzSwitchAdapter*)";
    if (adapter != nullptr) {
        size_t left;
        Ref<KzSwitchAdapter> removed;
        bad_adapters_lock_.lock_write(fn, kBadAdapters);
        for (auto it = bad_adapters_.begin(); it != bad_adapters_.end(); ++it) {
            if (it->get() == adapter) {
                // Released after the lock, when removed goes.
                std::swap(removed, *it);
                bad_adapters_.erase(it);
                break;
            }
        }
        // Counted under the same lock as the erase, so the decision below rests on the list as
        // this call left it.
        left = bad_adapters_.size();
        bad_adapters_lock_.release(fn, kBadAdapters);
        adapter->clearWindowFailures();
        if (left > 0) {
            return;
        }
    }
    resumeStartdOnAdapterRecovery();
}

// A null adapter means no particular one is to blame, as when reviewWindows calls: no mail is
// sent, but the action and the drain still follow.
void Startd::handleSWTBLerror(KzSwitchAdapter* adapter) {
    static const char* fn = "void Startd::handleSWTBLerror(KzSwitchAdapter*)";
    // Tested and set at once: two adapters failing together give one mail, one action, one drain.
    if (switch_table_error_reported_.exchange(1) != 0) {
        return;
    }
    if (adapter != nullptr) {
        swtblErrorMail(adapter);
    }
    // The administrator's own command of the configuration in force: a child of its own on a thread of its
    // own, so that a hanging command holds up neither this thread nor the drain.
    const KzStanza* v = KzConfig::local_values();
    string action = v != nullptr ? v->get_string(KW_ACTION_ON_SWITCH_TABLE_ERROR) : string();
    // A missing stanza gives an empty action, so v is not null inside this branch.
    if (!action.empty()) {
        dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", action.data());
        SwitchTableErrorAction::start(action, v->get_int(KW_ACTION_ON_SWITCH_TABLE_ERROR_LIMIT));
    }
    if (cluster_flag(KW_DRAIN_ON_SWITCH_TABLE_ERROR)) {
        // Counted before the start, since the new thread may finish and subtract before start
        // returns. A failed start runs no thread, so the branch below takes the count back itself.
        drains_running_.fetch_add(1);
        int rc = Thread::start(Thread::default_attrs, &drain_on_switch_table_error, this, 1,
                               "Startd::drainStartdOnSWTBLerror");
        if (rc < 0) {
            drains_running_.fetch_sub(1);
            dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
            dprintfx(D_ALWAYS, "%s: ending the daemon.\n", fn);
            exit(1);
        }
    }
}

// Runs on the thread started by handleSWTBLerror and balances the count added there; subtracting
// after the drain call keeps the count above zero while that call runs.
void Startd::drainStartdOnSWTBLerror() {
    starter_table_->drain(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
    // The thread's last touch of the daemon object.
    drains_running_.fetch_sub(1);
}

// The adapter is dereferenced for its name, so callers must not pass null. The result is that of
// the mail call.
int Startd::swtblErrorMail(KzSwitchAdapter* adapter) {
    dprintfx(D_STEP, "Reporting Switch Table failure to administrators.\n");
    string host = StartdMachine::localName();
    // Read once, so that the drain notice and the resume hint appear together or not at all.
    const bool drain = cluster_flag(KW_DRAIN_ON_SWITCH_TABLE_ERROR);
    std::vector<string> lines;
    lines.push_back(kz_format("Error unloading the switch table on \"%s\"\n\n", host.data()));
    if (drain) {
        lines.push_back(kz_format("The %s daemon on \"%s\" is being drained.\n\n", myName(), host.data()));
    }
    lines.push_back(kz_format("The failed adapter is %s.\n\n", adapter->adapterName().data()));
    lines.push_back(
        "Refer to the diagnosis chapter on the job switch resource table services of the administration "
        "guide\nfor information on debugging the switch table problem.\n\n");
    if (drain) {
        lines.push_back(
            "Once the switch table problem has been corrected the startd \ncan be resumed using the "
            "command \"kzrctl -h <host> resume startd\".\n");
    }
    return mail_administrators("Keldane Problem\n", lines);
}

// The state is a set of bits compared for equality, not tested bit by bit: one further bit, or one
// of the two missing, leaves the startd as it is.
void Startd::resumeStartdOnAdapterRecovery() {
    const int state = starter_table_->state();
    dprintfx(D_SCHEDULER, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", state);
    // Resumed only when the switch-table error is the one reason for the drain.
    if (cluster_flag(KW_RESUME_ON_SWITCH_TABLE_ERROR_CLEAR) &&
        state == (StarterTable::DRAINED | StarterTable::DRAINED_SWTBL)) {
        dprintfx(D_SCHEDULER, "Resume Startd on Adapter Recovery.\n");
        starter_table_->resume();
    }
}

void Startd::restoreWindows() {
    static const char* fn = "void Startd::restoreWindows()";
    // The copy holds references of its own, so an adapter stays alive through its call even if it
    // leaves the list meanwhile.
    std::vector<Ref<KzSwitchAdapter>> copy;
    bad_adapters_lock_.lock_read(fn, kBadAdapters);
    for (const auto& a : bad_adapters_) {
        copy.emplace_back(a.get(), fn);
    }
    bad_adapters_lock_.release(fn, kBadAdapters);
    // Outside the lock: a recovery reported by an adapter changes the list.
    for (auto& a : copy) {
        a->restoreWindows();
    }
}

// Drops from the list the adapters that the machine no longer has, then handles the error again or
// tries the resume, depending on what is left. With A, B and C listed and only A and C current, B
// goes and 2 remain.
void Startd::reviewWindows() {
    static const char* fn = "void Startd::reviewWindows()";
    // The switch adapters of the machine in force.
    std::vector<KzAdapter*> current;
    // With no local machine the current list stays empty, so every listed adapter counts as gone.
    if (StartdMachine* m = StartdMachine::local()) {
        m->lockRead(fn);
        UiLink<KzAdapter>* cursor = nullptr;
        for (KzAdapter* a = m->adapters().next(cursor); a != nullptr; a = m->adapters().next(cursor)) {
            current.push_back(a);
        }
        m->unlock(fn);
    }
    std::vector<Ref<KzSwitchAdapter>> gone;
    size_t left;
    bad_adapters_lock_.lock_write(fn, kBadAdapters);
    for (auto it = bad_adapters_.begin(); it != bad_adapters_.end();) {
        bool is_current = false;
        // The plain pointers gathered above are only compared by address here, not followed, as
        // the machine's lock is no longer held.
        for (KzAdapter* a : current) {
            is_current = is_current || a == it->get();
        }
        if (is_current) {
            ++it;
        } else {
            // The reference moves to gone before the erase, so the adapter can be reset after the
            // lock is released. The erase returns the next position, hence no increment in this
            // branch.
            gone.push_back(std::move(*it));
            it = bad_adapters_.erase(it);
        }
    }
    left = bad_adapters_.size();
    bad_adapters_lock_.release(fn, kBadAdapters);
    for (auto& a : gone) {
        a->resetBadWindows();
    }
    gone.clear();
    if (left > 0) {
        handleSWTBLerror(nullptr);
    } else {
        resumeStartdOnAdapterRecovery();
    }
}

/*
 * Answers the switch-table operations of one adapter from two records, the step holding each
 * window and the set of failed windows, both guarded by m_. Load, consume and unload first take in
 * the control file's orders, then check the table's windows, change the records and have the state
 * file rewritten before the lock is let go. record_status copies the records into a separate
 * snapshot, and the recorded-state getters read that, so they don't move between refreshes. The
 * failure listener is called only after m_ is released: it is handed the adapter, and m_ is not
 * recursive, so a call back into it would otherwise deadlock.
 */
#include "kzrapi/model/KzSwitchAdapter.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/lib/SimpleVector.h"

int KzSwitchAdapter::recordWindowFailure(const SimpleVector<int>& windows, const string& error) {
    std::lock_guard<std::mutex> lk(m_);
    for (int i = 0; i < windows.size(); ++i) {
        // Ids are not checked against windows_, so a reported window outside the configured ones
        // is kept as failed too; a repeated id changes nothing.
        failed_windows_.insert(windows[i]);
    }
    last_error_ = error;
    persistLocked();
    dprintfx(D_ADAPTER, "%s: %d window(s) of adapter %s failed%s%s\n", "KzSwitchAdapter::windowFailure",
             windows.size(), adapterName().data(), error.empty() ? "" : ": ", error.data());
    return 0;
}

int KzSwitchAdapter::windowFailure(const SimpleVector<int>& windows, const string& error) {
    recordWindowFailure(windows, error);
    // An empty list still replaces the last error and rewrites the state file, but it does not
    // alert the listener.
    if (windows.size() > 0) {
        report(1);
    }
    return 0;
}

std::vector<int> KzSwitchAdapter::failedWindows() const {
    std::lock_guard<std::mutex> lk(m_);
    return std::vector<int>(failed_windows_.begin(), failed_windows_.end());
}

// Holders stay as they are, so a cleared window that a step still holds goes back to "held" in the
// state file, not to "free". No recovery is reported.
void KzSwitchAdapter::clearWindowFailures() {
    std::lock_guard<std::mutex> lk(m_);
    failed_windows_.clear();
    last_error_ = string();
    persistLocked();
}

void KzSwitchAdapter::configure(int windows, long long network_id, long long logical_id) {
    std::lock_guard<std::mutex> lk(m_);
    // A negative count becomes 0. A count of 4 gives the ids 0, 1, 2 and 3; with 0 the set is
    // empty, which hold reads as "accept every id" but allocateResources as "nothing to give".
    // Holds and failures are kept.
    configured_windows_ = windows > 0 ? windows : 0;
    configured_network_id_ = network_id;
    configured_logical_id_ = logical_id;
    windows_.clear();
    for (int w = 0; w < configured_windows_; ++w) {
        windows_.insert(w);
    }
}

int KzSwitchAdapter::record_status(string& error) {
    static const char* fn = "virtual int KzSwitchAdapter::record_status(string&)";
    std::vector<int> available;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Control orders go first: newly marked windows are written to the state file here, so the
        // load below, which replaces failed_windows_ whole, reads them back instead of dropping
        // them.
        readControlLocked();
        if (!state_path_.empty() && loadStateLocked() != 0) {
            error = kz_format("%s: cannot read the state file %s of adapter %s", fn, state_path_.c_str(),
                              adapterName().data());
            return 1;
        }
        // A held window keeps the value 1 and is only left out of the available list. With 4
        // windows, 1 failed and 2 held, the values are 1, 0, 1, 1 and the available windows 0 and
        // 3.
        window_values_.assign(static_cast<size_t>(configured_windows_), 1);
        for (int w = 0; w < configured_windows_; ++w) {
            if (failed_windows_.count(w) != 0) {
                window_values_[static_cast<size_t>(w)] = 0;
            } else if (holders_.count(w) == 0) {
                available.push_back(w);
            }
        }
        recorded_network_id_ = configured_network_id_;
        logical_id_ = configured_logical_id_;
        window_count_ = configured_windows_;
    }
    // The list was built aside and is swapped in after m_ is released, so the two locks are not
    // held together here.
    window_list_lock_.lock_write(fn, "Adapter Window List");
    available_windows_.swap(available);
    window_list_lock_.release(fn, "Adapter Window List");
    return 0;
}

int KzSwitchAdapter::resourceCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(window_values_.size());
}

int KzSwitchAdapter::resourceValue(int index) const {
    std::lock_guard<std::mutex> lk(m_);
    // An index out of range answers 0, the same as a failed window.
    return index >= 0 && index < static_cast<int>(window_values_.size())
               ? window_values_[static_cast<size_t>(index)]
               : 0;
}

long long KzSwitchAdapter::recordedNetworkId() const {
    std::lock_guard<std::mutex> lk(m_);
    return recorded_network_id_;
}

long long KzSwitchAdapter::logicalId() const {
    std::lock_guard<std::mutex> lk(m_);
    return logical_id_;
}

long long KzSwitchAdapter::windowCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return window_count_;
}

std::vector<int> KzSwitchAdapter::availableWindows() const {
    static const char* fn = "std::vector<int> KzSwitchAdapter::availableWindows() const";
    window_list_lock_.lock_read(fn, "Adapter Window List");
    std::vector<int> copy = available_windows_;
    window_list_lock_.release(fn, "Adapter Window List");
    return copy;
}

namespace {

std::atomic<KzSwitchAdapter::FailureListener> g_listener{nullptr};

std::string step_key(const string& s) {
    return std::string(s.data(), s.length());
}

}  // namespace

void KzSwitchAdapter::setFailureListener(FailureListener listener) {
    g_listener.store(listener);
}

void KzSwitchAdapter::report(int failed) {
    // The pointer is loaded once, so a listener reset by another thread between the test and the
    // call cannot turn this into a call through null.
    if (FailureListener l = g_listener.load()) {
        l(this, failed);
    }
}

void KzSwitchAdapter::setWindows(const std::vector<int>& ids) {
    std::lock_guard<std::mutex> lk(m_);
    windows_ = std::set<int>(ids.begin(), ids.end());
}

void KzSwitchAdapter::getAvailableWidList(std::vector<int>& out) const {
    std::lock_guard<std::mutex> lk(m_);
    out.clear();
    for (int w : windows_) {
        // This is the live view, unlike availableWindows. A preempted step's window counts as held
        // here, though allocateResources may hand it out.
        if (holders_.count(w) == 0 && failed_windows_.count(w) == 0) {
            out.push_back(w);
        }
    }
}

string KzSwitchAdapter::windowHolder(int id) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = holders_.find(id);
    return it == holders_.end() ? string() : string(it->second.c_str());
}

// Ids come in row order with duplicates kept. For adapter id 5, rows (5, window 2), (7, window 3)
// and (5, window 4) give 2 and 4.
std::vector<int> KzSwitchAdapter::tableWindows(const KzSwitchTable& table) const {
    std::vector<int> out;
    for (const KzSwitchTable::Row& r : table.rows) {
        if (r.adapterId == switch_adapter_id_) {
            out.push_back(r.usageInt1);
        }
    }
    return out;
}

int KzSwitchAdapter::hold(const string& step_id, KzSwitchTable* table, string& error, const char* what) {
    if (table == nullptr) {
        error = "no network table";
        return 1;
    }
    std::lock_guard<std::mutex> lk(m_);
    readControlLocked();
    // Only a load is counted and failed by "load" orders; a consume leaves the count alone, so it
    // does not shift which load is the Nth.
    if (std::strcmp(what, "load") == 0 && controlFailsLocked("load", error)) {
        return 1;
    }
    const std::string step = step_key(step_id);
    std::vector<int> wanted = tableWindows(*table);
    // Every window is checked before one is taken, so a refusal leaves the holders unchanged. A
    // window the step already holds passes, which lets a load or consume be repeated.
    for (int w : wanted) {
        if (!windows_.empty() && windows_.count(w) == 0) {
            error = kz_format("%s: adapter %s has no window %d", what, adapterName().data(), w);
            return 1;
        }
        if (failed_windows_.count(w) != 0) {
            error = kz_format("%s: window %d of adapter %s has failed", what, w, adapterName().data());
            return 1;
        }
        auto it = holders_.find(w);
        if (it != holders_.end() && it->second != step && preempted_.count(it->second) == 0) {
            error = kz_format("%s: window %d of adapter %s is held by step %s", what, w, adapterName().data(),
                              it->second.c_str());
            return 1;
        }
    }
    for (int w : wanted) {
        // This may overwrite a preempted holder. If B takes window 3 from A, a later unload by A
        // skips window 3, because its holder no longer matches.
        holders_[w] = step;
    }
    persistLocked();
    return 0;
}

int KzSwitchAdapter::loadSwitchTable(const string& step_id, KzSwitchTable* table, string& error) {
    return hold(step_id, table, error, "load");
}

int KzSwitchAdapter::consumeSwitchTable(const string& step_id, KzSwitchTable* table, string& error) {
    return hold(step_id, table, error, "consume");
}

int KzSwitchAdapter::unloadSwitchTable(const string& step_id, KzSwitchTable* table, string& error) {
    if (table == nullptr) {
        error = "no network table";
        return 1;
    }
    int failed = 0;
    {
        std::lock_guard<std::mutex> lk(m_);
        readControlLocked();
        if (controlFailsLocked("unload", error)) {
            return 1;
        }
        const std::string step = step_key(step_id);
        for (int w : tableWindows(*table)) {
            auto it = holders_.find(w);
            // Windows the step doesn't hold are passed over, so unloading a table twice succeeds.
            if (it == holders_.end() || it->second != step) {
                continue;
            }
            // A failed window keeps its holder while the rest are still given back: for windows 1,
            // 2 and 3 with 2 failed, 1 and 3 become free, 2 stays with the step and the answer is
            // 1.
            if (failed_windows_.count(w) != 0) {
                error = kz_format("unload: window %d of adapter %s has failed", w, adapterName().data());
                failed = 1;
                continue;
            }
            holders_.erase(it);
        }
        persistLocked();
    }
    if (failed != 0) {
        report(1);
    }
    return failed;
}

int KzSwitchAdapter::freeSwitchTable(const string& step_id, KzSwitchTable* table, string& error) {
    if (table == nullptr) {
        error = "no network table";
        return 1;
    }
    std::lock_guard<std::mutex> lk(m_);
    const std::string step = step_key(step_id);
    for (int w : tableWindows(*table)) {
        auto it = holders_.find(w);
        if (it != holders_.end() && it->second == step) {
            // A failed window loses its holder but stays in failed_windows_; that is what allows
            // restoreWindows to recover it later.
            holders_.erase(it);
        }
    }
    preempted_.erase(step);
    persistLocked();
    return 0;
}

int KzSwitchAdapter::preemptSwitchTable(const string& step_id, KzSwitchTable*, string&) {
    std::lock_guard<std::mutex> lk(m_);
    // The mark is on the step, not on the table's windows: the table is not looked at, and each
    // window the step holds on this adapter becomes takeable.
    preempted_.insert(step_key(step_id));
    persistLocked();
    return 0;
}

void KzSwitchAdapter::clearPreemptedResources() {
    std::lock_guard<std::mutex> lk(m_);
    preempted_.clear();
    persistLocked();
}

int KzSwitchAdapter::actSwitchTable(KzSwitchTable& table, int action) {
    std::lock_guard<std::mutex> lk(m_);
    readControlLocked();
    string error;
    // The action is tested first, so an operation is counted only under its own kind; action 6
    // meets just the failed-window check. With no error parameter, the control file's reason goes
    // to last_error_.
    if ((action == 3 && controlFailsLocked("enable", error)) ||
        (action == 5 && controlFailsLocked("disable", error))) {
        last_error_ = error;
        return 1;
    }
    for (int w : tableWindows(table)) {
        if (failed_windows_.count(w) != 0) {
            return 1;
        }
    }
    return 0;
}

int KzSwitchAdapter::restoreWindows() {
    bool recovered = false;
    int left;
    {
        std::lock_guard<std::mutex> lk(m_);
        const bool had = !failed_windows_.empty();
        for (auto it = failed_windows_.begin(); it != failed_windows_.end();) {
            it = holders_.count(*it) == 0 ? failed_windows_.erase(it) : std::next(it);
        }
        left = static_cast<int>(failed_windows_.size());
        // Recovery needs a failure beforehand and none left. With 1 and 2 failed and 2 still held,
        // the first call returns 1 silently; once 2 is freed, the next returns 0 and reports.
        recovered = had && left == 0;
        persistLocked();
    }
    if (recovered) {
        report(0);
    }
    return left;
}

void KzSwitchAdapter::resetBadWindows() {
    std::lock_guard<std::mutex> lk(m_);
    failed_windows_.clear();
    persistLocked();
}

#include "kzrapi/model/KzSwitchAdapter.h"

#include "kzrapi/base/dprintf.h"
#include "lib/SimpleVector.h"

int KzSwitchAdapter::windowFailure(const SimpleVector<int>& windows, const string& error) {
    std::lock_guard<std::mutex> lk(m_);
    for (int i = 0; i < windows.size(); ++i) {
        failed_windows_.insert(windows[i]);
    }
    last_error_ = error;
    dprintfx(D_ADAPTER, "%s: %d window(s) of adapter %s failed%s%s\n", "KzSwitchAdapter::windowFailure",
             windows.size(), adapterName().data(), error.empty() ? "" : ": ", error.data());
    return 0;
}

std::vector<int> KzSwitchAdapter::failedWindows() const {
    std::lock_guard<std::mutex> lk(m_);
    return std::vector<int>(failed_windows_.begin(), failed_windows_.end());
}

void KzSwitchAdapter::clearWindowFailures() {
    std::lock_guard<std::mutex> lk(m_);
    failed_windows_.clear();
    last_error_ = string();
}

void KzSwitchAdapter::configure(int windows, long long network_id, long long logical_id) {
    std::lock_guard<std::mutex> lk(m_);
    configured_windows_ = windows > 0 ? windows : 0;
    configured_network_id_ = network_id;
    configured_logical_id_ = logical_id;
}

int KzSwitchAdapter::record_status(string&) {
    static const char* fn = "virtual int KzSwitchAdapter::record_status(string&)";
    std::vector<int> available;
    {
        std::lock_guard<std::mutex> lk(m_);
        window_values_.assign(static_cast<size_t>(configured_windows_), 1);
        for (int w = 0; w < configured_windows_; ++w) {
            if (failed_windows_.count(w) != 0) {
                window_values_[static_cast<size_t>(w)] = 0;
            } else {
                available.push_back(w);
            }
        }
        network_id_ = configured_network_id_;
        logical_id_ = configured_logical_id_;
        window_count_ = configured_windows_;
    }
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
    return index >= 0 && index < static_cast<int>(window_values_.size())
               ? window_values_[static_cast<size_t>(index)]
               : 0;
}

long long KzSwitchAdapter::networkId() const {
    std::lock_guard<std::mutex> lk(m_);
    return network_id_;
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

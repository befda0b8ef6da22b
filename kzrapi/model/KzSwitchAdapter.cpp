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

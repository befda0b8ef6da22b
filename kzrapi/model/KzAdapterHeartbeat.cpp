#include "kzrapi/model/KzAdapterHeartbeat.h"

#include <cstdio>
#include <cstdlib>

#include "kzrapi/base/dprintf.h"

int KzAdapterHeartbeat::get_ref(const char*) {
    std::lock_guard<std::mutex> lk(ref_lock_);
    return ++ref_count_;
}

int KzAdapterHeartbeat::rel_ref(const char* label) {
    int count;
    {
        std::lock_guard<std::mutex> lk(ref_lock_);
        count = --ref_count_;
    }
    if (count < 0) {
        std::fprintf(stderr, "%s: reference count of an adapter heartbeat map %p released below zero, label %s.\n",
                     dprintf_command(), static_cast<void*>(this), label == nullptr ? "NULL" : label);
        std::abort();
    }
    if (count == 0) {
        delete this;
    }
    return count;
}

int KzAdapterHeartbeat::display_ref() const {
    std::lock_guard<std::mutex> lk(ref_lock_);
    return ref_count_;
}

int KzAdapterHeartbeat::interval() const {
    std::lock_guard<std::mutex> lk(map_lock_);
    return interval_;
}

void KzAdapterHeartbeat::interval(int seconds) {
    std::lock_guard<std::mutex> lk(map_lock_);
    interval_ = seconds;
}

std::vector<std::pair<string, string>> KzAdapterHeartbeat::pairs() const {
    std::lock_guard<std::mutex> lk(map_lock_);
    return pairs_;
}

void KzAdapterHeartbeat::clearPairs() {
    std::lock_guard<std::mutex> lk(map_lock_);
    pairs_.clear();
}

void KzAdapterHeartbeat::addPair(const string& local_adapter, const string& remote_address) {
    std::lock_guard<std::mutex> lk(map_lock_);
    pairs_.emplace_back(local_adapter, remote_address);
}

#include "peers/negotiator/CollectorStore.h"

#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"

namespace {

constexpr const char* kLabel = "CollectorStore";

}  // namespace

CollectorStore::~CollectorStore() {
    for (auto& m : machines_) {
        m.second->rel_ref(kLabel);
    }
    for (auto& host : jobs_) {
        for (auto& j : host.second) {
            j.second->rel_ref(kLabel);
        }
    }
}

void CollectorStore::keepMachine(const string& host, KzMachine* machine) {
    machine->get_ref(kLabel);
    std::lock_guard<std::mutex> lk(lock_);
    KzMachine*& slot = machines_[machine->name().data()];
    if (slot != nullptr) {
        slot->rel_ref(kLabel);
    }
    slot = machine;
    shut_down_.erase(host.data());
}

void CollectorStore::keepJob(const string& host, Job* job) {
    job->get_ref(kLabel);
    std::lock_guard<std::mutex> lk(lock_);
    Job*& slot = jobs_[host.data()][job->id().data()];
    if (slot != nullptr) {
        slot->rel_ref(kLabel);
    }
    slot = job;
}

int CollectorStore::forgetJobs(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    shut_down_.erase(host.data());
    auto it = jobs_.find(host.data());
    if (it == jobs_.end()) {
        return 0;
    }
    int n = static_cast<int>(it->second.size());
    for (auto& j : it->second) {
        j.second->rel_ref(kLabel);
    }
    jobs_.erase(it);
    return n;
}

void CollectorStore::recordShutdown(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    shut_down_.insert(host.data());
}

int CollectorStore::machineCount() const {
    std::lock_guard<std::mutex> lk(lock_);
    return static_cast<int>(machines_.size());
}

int CollectorStore::jobCount(const string& host) const {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = jobs_.find(host.data());
    return it == jobs_.end() ? 0 : static_cast<int>(it->second.size());
}

bool CollectorStore::isShutDown(const string& host) const {
    std::lock_guard<std::mutex> lk(lock_);
    return shut_down_.count(host.data()) != 0;
}

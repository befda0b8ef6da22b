/*
 * Keeps the reports of job managers and of execution daemons in separate maps, which meet only
 * when machines() builds its merged list. Machine records are keyed by machine name but jobs,
 * fences and shutdown marks by host, so the host given to keepMachine or keepStartdMachine serves
 * only to clear a mark. No method here consults the fences before storing, so a caller has to ask
 * isFenced first. Each operation locks lock_ once and calls no other operation of the store,
 * because a std::mutex cannot be locked again by the thread that holds it.
 */
#include "peers/negotiator/CollectorStore.h"

#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"

namespace {

constexpr const char* kLabel = "CollectorStore";

}  // namespace

CollectorStore::~CollectorStore() = default;

void CollectorStore::keepMachine(const string& host, KzMachine* machine) {
    // Must stay declared before the guard: locals are destroyed in reverse order, so the lock goes
    // first.
    Ref<KzMachine> kept(machine, kLabel);
    std::lock_guard<std::mutex> lk(lock_);
    // The record replaced, if any, is released when kept goes, after the lock.
    std::swap(machines_[machine->name().data()], kept);
    shut_down_.erase(host.data());
}

// Unlike keepMachine, this leaves a shutdown mark on the host in place.
void CollectorStore::keepJob(const string& host, Job* job) {
    Ref<Job> kept(job, kLabel);
    std::lock_guard<std::mutex> lk(lock_);
    std::swap(jobs_[host.data()][job->id().data()], kept);
}

bool CollectorStore::moveJob(const string& job_id, const string& from, const string& to) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = jobs_.find(from.data());
    if (it == jobs_.end()) {
        return false;
    }
    auto job = it->second.find(job_id.data());
    if (job == it->second.end()) {
        return false;
    }
    Ref<Job> kept = std::move(job->second);
    // Erased before the insertion below, so that a move with from equal to to puts the job back
    // instead of losing it.
    it->second.erase(job);
    std::swap(jobs_[to.data()][job_id.data()], kept);
    return true;
}

int CollectorStore::forgetJobs(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    shut_down_.erase(host.data());
    auto it = jobs_.find(host.data());
    if (it == jobs_.end()) {
        return 0;
    }
    int n = static_cast<int>(it->second.size());
    jobs_.erase(it);
    return n;
}

void CollectorStore::fence(const string& host, bool fenced) {
    std::lock_guard<std::mutex> lk(lock_);
    if (fenced) {
        fenced_.insert(host.data());
    } else {
        fenced_.erase(host.data());
    }
}

bool CollectorStore::isFenced(const string& host) const {
    std::lock_guard<std::mutex> lk(lock_);
    return fenced_.count(host.data()) != 0;
}

void CollectorStore::recordShutdown(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    shut_down_.insert(host.data());
}

// Counts the job managers' records only. With a and b from job managers and b and c from execution
// daemons this is 2, while machines() gives b, c, a.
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

void CollectorStore::keepStartdMachine(const string& host, KzMachine* machine) {
    Ref<KzMachine> kept(machine, kLabel);
    std::lock_guard<std::mutex> lk(lock_);
    // The report replaced, if any, is released when kept goes, after the lock.
    std::swap(startd_machines_[machine->name().data()], kept);
    startd_shut_down_.erase(host.data());
}

void CollectorStore::recordStartdShutdown(const string& host) {
    std::lock_guard<std::mutex> lk(lock_);
    startd_shut_down_.insert(host.data());
}

int CollectorStore::startdMachineCount() const {
    std::lock_guard<std::mutex> lk(lock_);
    return static_cast<int>(startd_machines_.size());
}

bool CollectorStore::isStartdShutDown(const string& host) const {
    std::lock_guard<std::mutex> lk(lock_);
    return startd_shut_down_.count(host.data()) != 0;
}

std::vector<Ref<KzMachine>> CollectorStore::machines() const {
    std::vector<Ref<KzMachine>> out;
    std::lock_guard<std::mutex> lk(lock_);
    for (const auto& [name, m] : startd_machines_) {
        out.emplace_back(m.get(), kLabel);
    }
    for (const auto& [name, m] : machines_) {
        if (startd_machines_.count(name) == 0) {
            out.emplace_back(m.get(), kLabel);
        }
    }
    return out;
}

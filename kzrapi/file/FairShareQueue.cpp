/*
 * Narrows JobQueue's named-object calls to fair-share entries. Storing passes 1 as the replace
 * mode, so an existing record is overwritten and a missing one is created.
 */
#include "kzrapi/file/FairShareQueue.h"

#include "kzrapi/model/Context.h"

FairShareQueue::FairShareQueue(const char* path, int flags, mode_t mode, SpoolErrorFn onSpoolError)
    : JobQueue(path, flags, mode, std::move(onSpoolError), FAIRSHARE_QUEUE) {}

int FairShareQueue::store(const string& name, Context& entry) {
    return storeObject(name, entry, 1);
}

int FairShareQueue::eliminate(const string& name) {
    return eliminateObject(name);
}

int FairShareQueue::clear() {
    return eliminateAllObjects();
}

std::vector<Context*> FairShareQueue::scan_all() {
    std::vector<Context*> all;
    scanObjects(all);
    return all;
}

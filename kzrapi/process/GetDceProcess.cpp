/*
 * Runs an idle child process for a step and ties its object's life to an atomic count.
 * startProxy() takes the first reference before it spawns and hands that reference to the caller,
 * who gives it back through rel_ref().
 */
#include "kzrapi/process/GetDceProcess.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Step.h"

int GetDceProcess::start() {
    return spawnl(nullptr, -1, nullptr, kProgram, "sleep", "infinity", static_cast<const char*>(nullptr));
}

int GetDceProcess::get_ref(const char*) {
    return refs_.fetch_add(1) + 1;
}

int GetDceProcess::rel_ref(const char*) {
    // The result is held in a local because no member may be touched after the delete.
    int left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

GetDceProcess* Credential::startProxy(Step* step) {
    auto* proxy = new GetDceProcess();
    proxy->get_ref("GetDceProcess* Credential::startProxy(Step*)");
    if (proxy->start() < 0) {
        dprintfx(D_ALWAYS, "The credential proxy of step %s cannot be started.\n",
                 step != nullptr ? step->id().data() : "");
        // Takes the count from 1 to 0 and so frees the object; the private destructor rules out a
        // plain delete here.
        proxy->rel_ref("GetDceProcess* Credential::startProxy(Step*)");
        return nullptr;
    }
    dprintfx(D_ALWAYS, "The credential proxy of step %s runs as process %d.\n",
             step != nullptr ? step->id().data() : "", static_cast<int>(proxy->pid()));
    return proxy;
}

/*
 * Keeps the list of fenced job managers in a spool file and mirrors it in the fenced mark of each
 * machine. At start-up load copies the file onto the machines; later, fence and lift both run
 * through change, which reads the file afresh, rewrites it if the list differs and then sets the
 * mark. The mutex is taken before a machine's lock in both paths. After a successful readNames the
 * file is still open, so that writeNames can replace its content before the caller closes it.
 */
#include "resmgr/FencedSchedds.h"

#include <algorithm>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "resmgr/MachineTable.h"

namespace {

constexpr const char* kFn = "FencedSchedds";
// More names than a cluster has machines is a damaged file.
constexpr int kMaxNames = 1 << 20;

}  // namespace

// On failure names may hold the part read so far, so callers must test the result before using the
// list.
bool FencedSchedds::readNames(std::vector<string>& names) {
    names.clear();
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "%s: %s cannot be opened.\n", kFn, file_.path().data());
        return false;
    }
    if (file_.isNew()) {
        // A new file holds no fence from the start, so that a later read finds a record.
        return writeNames(names);
    }
    int ok = file_.read(
        [&](KzStream& s) {
            int n = 0;
            // The count is checked before the loop relies on it: -1 or anything above 1048576
            // fails the whole read.
            if (!s.route(n) || n < 0 || n > kMaxNames) {
                return 0;
            }
            for (int i = 0; i < n; ++i) {
                string name;
                if (!s.route(name)) {
                    return 0;
                }
                names.push_back(name);
            }
            return 1;
        },
        "readNames");
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: %s cannot be read.\n", kFn, file_.path().data());
        file_.close();
    }
    return ok != 0;
}

bool FencedSchedds::writeNames(const std::vector<string>& names) {
    return file_.replace(
               [&](KzStream& s) {
                   int n = static_cast<int>(names.size());
                   if (!s.route(n)) {
                       return 0;
                   }
                   // Each name is copied because route takes a string it may modify, while the
                   // list is const.
                   for (string name : names) {
                       if (!s.route(name)) {
                           return 0;
                       }
                   }
                   return 1;
               },
               "writeNames") != 0;
}

std::vector<string> FencedSchedds::load() {
    std::lock_guard<std::mutex> hold(m_);
    std::vector<string> names;
    bool ok = readNames(names);
    file_.close();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: the fenced job managers of %s are not known; none is fenced.\n", kFn,
                 file_.path().data());
        // A partly read list is dropped whole, so no machine gets marked from it.
        return {};
    }
    for (const string& name : names) {
        Ref<ResMgrMachine> m = MachineTable::find(name, true);
        // A name without a machine is passed over, but it stays in the file and in the returned
        // list.
        if (!m) {
            continue;
        }
        MachineLock lock(*m, kFn, true);
        m->fenced = 1;
        dprintfx(D_ALWAYS, "The Kelda_schedd on %s is fenced (recorded in %s).\n", name.data(),
                 file_.path().data());
    }
    return names;
}

FencedSchedds::Result FencedSchedds::change(const string& host, bool fence) {
    std::lock_guard<std::mutex> hold(m_);
    Ref<ResMgrMachine> m = MachineTable::find(host, false);
    if (!m) {
        return NOT_CONFIGURED;
    }
    // The lock is held from the checks through the file update to the setting of the mark.
    MachineLock lock(*m, kFn, true);
    // Only fencing needs a current machine, so the fence of one that has left the configuration
    // can still be lifted.
    if (fence && !m->isCurrent()) {
        return NOT_CONFIGURED;
    }
    // A machine already fenced gets past this test even with its job manager up, so that fencing
    // it again ends in DONE.
    if (fence && m->fenced == 0 && m->flag(ResMgrMachine::RESD_SCHEDD_UP)) {
        return JOB_MANAGER_UP;
    }
    std::vector<string> names;
    if (!readNames(names)) {
        return NOT_RECORDED;
    }
    // The machine's own name is what the file keeps, so that a later look-up by any spelling finds it.
    const string& name = m->name();
    auto at = std::find_if(names.begin(), names.end(),
                           [&](const string& n) { return Machine::nameCompare(n.data(), name.data()) == 0; });
    bool listed = at != names.end();
    bool stored = true;
    // The file is written only when the list changes. Fencing a listed host or lifting an unlisted
    // one keeps stored true and just brings the mark into line with the file.
    if (fence && !listed) {
        names.push_back(name);
        stored = writeNames(names);
    } else if (!fence && listed) {
        names.erase(at);
        stored = writeNames(names);
    }
    file_.close();
    if (!stored) {
        return NOT_RECORDED;
    }
    // A failed write has returned before this point, leaving the mark as it was.
    m->fenced = fence ? 1 : 0;
    return DONE;
}

FencedSchedds::Result FencedSchedds::fence(const string& host) {
    return change(host, true);
}

FencedSchedds::Result FencedSchedds::lift(const string& host) {
    return change(host, false);
}

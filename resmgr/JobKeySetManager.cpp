/*
 * Hands out job key ranges by machine name and keeps them in a spool file. A known name is
 * answered from memory; for a new one the file is opened, its records are merged into the
 * in-memory list, the lowest unused range is picked, and the whole list is written back before the
 * range is returned. The read and save helpers work on a file that their caller has opened and
 * closes again. The temporary lists hold references just as the manager's own does, so a key set
 * may sit in two lists at a time.
 */
#include "resmgr/JobKeySetManager.h"

#include <set>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kLabel = "JobKeySetManager";

// A list that holds references and owns nothing, as the manager's lists do.
void reference_list(ContextList<JobKeySet>& list) {
    list.ownsElements = 0;
    list.locateExisting = 0;
    list.refCounted = true;
}

}  // namespace

JobKeySetManager::JobKeySetManager() {
    reference_list(sets_);
}

JobKeySetManager::~JobKeySetManager() {
    file_.close();
    destroyJobKeySets();
}

JobKeySet* JobKeySetManager::find(const string& name) {
    ContextList<JobKeySet>::cursor_t cursor = nullptr;
    for (JobKeySet* s = sets_.next(cursor); s != nullptr; s = sets_.next(cursor)) {
        if (s->name() == name) {
            return s;
        }
    }
    return nullptr;
}

void JobKeySetManager::addJobKeySet(JobKeySet* set) {
    ContextList<JobKeySet>::cursor_t cursor = nullptr;
    sets_.insert_last(set, cursor);
}

void JobKeySetManager::destroyJobKeySets() {
    sets_.clearList();
}

void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& list) {
    // The argument must not be the manager's own list, which is emptied here before anything is
    // moved.
    destroyJobKeySets();
    while (list.count() > 0) {
        ContextList<JobKeySet>::cursor_t cursor = nullptr;
        // This reference keeps the key set alive between its removal from one list and its
        // insertion into the other.
        Ref<JobKeySet> s(list.next(cursor), kLabel);
        list.delete_elem(s.get(), cursor);
        addJobKeySet(s.get());
    }
}

int JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet>& list) {
    dprintfx(D_SCHEDULER, "Loading Job Key Sets.\n");
    // The list's fast form read element by element: key sets never match one another, so every one read is
    // appended (without the list's search for a match, which would make a long file quadratic to read).
    return file_.read(
        [&](KzStream& s) {
            // The three leading integers are read only to get past them; the receiving list keeps
            // the settings its creator gave it.
            int locate = 0;
            int owns = 0;
            int mode = 0;
            if (!s.route(locate) || !s.route(owns) || !s.route(mode)) {
                return 0;
            }
            for (;;) {
                Element* key = nullptr;
                if (!Element::route_decode(s, key)) {
                    return 0;
                }
                // Each element is preceded by a key, and a string key with the end marker closes
                // the list. The comparison has to come before the key is discarded.
                bool end = Element::is_string_with(key, ENDOFCONTEXTLIST);
                kz_discard_received(key);
                if (end) {
                    return 1;
                }
                int type = 0;
                if (!s.route(type) || type != KZ_JOB_KEY_SET) {
                    return 0;
                }
                Ref<JobKeySet> set(new JobKeySet(), kLabel);
                if (!set->routeFastPath(s)) {
                    return 0;
                }
                ContextList<JobKeySet>::cursor_t cursor = nullptr;
                list.insert_last(set.get(), cursor);
            }
        },
        "doLoadJobKeySets");
}

int JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet>& list) {
    dprintfx(D_SCHEDULER, "Saving Job Key Sets.\n");
    return file_.replace(
        [&](KzStream& s) {
            s.listMode = 1;
            return list.routeFastPath(s);
        },
        "doSaveJobKeySets");
}

void JobKeySetManager::printJobKeySets(ContextList<JobKeySet>& list) {
    ContextList<JobKeySet>::cursor_t cursor = nullptr;
    for (JobKeySet* s = list.next(cursor); s != nullptr; s = list.next(cursor)) {
        dprintfx(D_SCHEDULER, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", s->name().data(),
                 static_cast<unsigned>(s->start()));
    }
}

void JobKeySetManager::loadJobKeySets() {
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        return;
    }
    if (file_.isNew()) {
        dprintfx(D_SCHEDULER,
                 "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n");
        destroyJobKeySets();
        doSaveJobKeySets(sets_);
    } else {
        ContextList<JobKeySet> read;
        reference_list(read);
        if (doLoadJobKeySets(read)) {
            replaceJobKeySets(read);
            printJobKeySets(sets_);
        }
    }
    file_.close();
}

int JobKeySetManager::freeStart() {
    // 0x7fff0000 / 0x10000 is 0x7fff, so there are 0x8000 slots, and slot 0 stays unused because
    // the first start is 0x10000.
    std::vector<bool> used(static_cast<size_t>(kLastStart / kRangeSize) + 1, false);
    ContextList<JobKeySet>::cursor_t cursor = nullptr;
    for (JobKeySet* s = sets_.next(cursor); s != nullptr; s = sets_.next(cursor)) {
        // Starts out of range or off a multiple are passed over, as they would index outside the
        // vector or mark a slot that is not theirs.
        if (s->start() >= kFirstStart && s->start() <= kLastStart && s->start() % kRangeSize == 0) {
            used[static_cast<size_t>(s->start() / kRangeSize)] = true;
        }
    }
    // The counter is long long because the step after 0x7fff0000 is 0x80000000, beyond a 32-bit
    // int. With 0x10000 and 0x30000 in use the loop returns 0x20000.
    for (long long start = kFirstStart; start <= kLastStart; start += kRangeSize) {
        if (!used[static_cast<size_t>(start / kRangeSize)]) {
            return static_cast<int>(start);
        }
    }
    return 0;
}

JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
    if (JobKeySet* s = find(name)) {
        dprintfx(D_SCHEDULER, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n",
                 s->name().data(), static_cast<unsigned>(s->start()));
        return s;
    }
    dprintfx(D_SCHEDULER, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.data());
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
        return nullptr;
    }
    // Closes the file on each return below, failures included.
    struct Closer {
        SpoolRecordFile& f;
        ~Closer() { f.close(); }
    } closer{file_};
    // What the file records counts as well as what this daemon knows: another resource manager sharing
    // the spool may have assigned ranges since. A file that cannot be read assigns nothing.
    if (!file_.isNew()) {
        ContextList<JobKeySet> recorded;
        reference_list(recorded);
        if (!doLoadJobKeySets(recorded)) {
            dprintfx(D_ALWAYS,
                     "getJobKeySet() ERROR - the key sets of %s cannot be read; no range is assigned.\n",
                     file_.path().data());
            return nullptr;
        }
        std::set<std::string> known;
        ContextList<JobKeySet>::cursor_t cursor = nullptr;
        for (JobKeySet* s = sets_.next(cursor); s != nullptr; s = sets_.next(cursor)) {
            known.insert(s->name().data());
        }
        cursor = nullptr;
        for (JobKeySet* s = recorded.next(cursor); s != nullptr; s = recorded.next(cursor)) {
            // The insertion reports false for a name already there, so memory wins over the file
            // and a name recorded twice is added once: with a in memory and a and b in the file,
            // only b is added.
            if (known.insert(s->name().data()).second) {
                addJobKeySet(s);
            }
        }
        if (JobKeySet* s = find(name)) {
            dprintfx(D_SCHEDULER, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n",
                     s->name().data(), static_cast<unsigned>(s->start()));
            return s;
        }
    }
    // Picked after the merge, so that ranges found in the file count as used.
    int start = freeStart();
    if (start == 0) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
        return nullptr;
    }
    Ref<JobKeySet> made(new JobKeySet(name, start), kLabel);
    dprintfx(D_SCHEDULER, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
             name.data(), static_cast<unsigned>(start));
    addJobKeySet(made.get());
    if (!doSaveJobKeySets(sets_)) {
        // A range the file does not record could be handed out again after a restart: it is not given.
        ContextList<JobKeySet>::cursor_t cursor = nullptr;
        // Only the new set is taken out again; sets merged from the file stay. The local reference
        // is still held, so the pointer is valid during the removal.
        sets_.delete_elem(made.get(), cursor);
        dprintfx(D_ALWAYS,
                 "getJobKeySet() ERROR - the key set of \"%s\" cannot be recorded; no range is assigned.\n",
                 name.data());
        return nullptr;
    }
    // The local reference ends on return and the pointer lives on through the list's own, so it
    // can go stale once the list is cleared or replaced.
    return made.get();
}

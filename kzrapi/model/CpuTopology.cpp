/*
 * Holds the CPU sets, modules and cores of a machine and moves them over a KzStream. Encoding
 * writes tagged items in a fixed order; on the way back do_insert stores plain items, while the
 * decode of the two list managers builds member objects. Those managers hold one reference on each
 * member, taken when it joins the list and released when it leaves. New objects come from
 * process-wide allocator slots, so a subclass has to be registered before the first object of its
 * kind is made or received. CPU sets travel as text, and parse_cpu_ranges decides which text is
 * accepted.
 */
#include "kzrapi/model/CpuTopology.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// A null slot means that no subclass is installed and make() builds the framework's own class.
std::atomic<CpuManager::Allocator> g_cpu_alloc{nullptr};
std::atomic<McmManager::Allocator> g_mcm_mgr_alloc{nullptr};
std::atomic<KzMcm::Allocator> g_mcm_alloc{nullptr};
std::atomic<PCoreManager::Allocator> g_pcore_mgr_alloc{nullptr};
std::atomic<KzPCore::Allocator> g_pcore_alloc{nullptr};

constexpr const char* kMemberLabel = "topology member";

template <class T>
T* make(const std::atomic<T* (*)()>& fn) {
    // Loaded once, so the pointer tested is the pointer called even if another thread registers a
    // different allocator in between.
    T* (*f)() = fn.load();
    return f != nullptr ? f() : new T();
}

Element* cpu_text(const BitArray& cpus) {
    return Element::allocate_string(cpus.to_string());
}

// Returns 1 when value was read and parsed. The text is parsed into a local set, because
// parse_cpu_ranges empties its output on failure; a bad item therefore leaves out as it was.
int take_cpus(Element* value, BitArray& out) {
    string text;
    if (!kz_item::take(value, text)) {
        return 0;
    }
    BitArray parsed;
    if (!parse_cpu_ranges(text, parsed)) {
        return 0;
    }
    out = parsed;
    return 1;
}

// Stops at the first item that fails, so a result of 0 can leave the earlier items already written
// to the stream.
int write_items(Context& c, KzStream& stream, std::initializer_list<KZ_Specification> items) {
    for (KZ_Specification s : items) {
        if (!c.route_variable(stream, s)) {
            return 0;
        }
    }
    return 1;
}

// A member tagged and written as an Element.
int write_member(KzStream& stream, KZ_Specification tag, Element* member) {
    int t = tag;
    return stream.route(t) && member->route(stream);
}

// A member read into a new object of the kind's allocator: the object, or null when it could not be read.
template <class T>
T* read_member(KzStream& stream) {
    // Made by the kind's allocator before decoding, so the data is read into the installed
    // subclass.
    T* member = T::allocate();
    Element* target = member;
    if (!Element::route_decode(stream, target)) {
        // No reference has been taken yet, so the object is deleted directly instead of being
        // released.
        delete member;
        return nullptr;
    }
    // This is the list's reference, the one that the remove and clear methods release later.
    // Callers must add the object to their list without taking another.
    member->get_ref(kMemberLabel);
    return member;
}

}  // namespace

// Collects the CPUs in a local set and assigns it to out only after the whole text has passed. For
// "0-3,8" the first round reads lo 0 and hi 3, sets bits 0 to 3 and steps over the comma; the
// second reads 8 as both ends and sets bit 8. Repeated or overlapping ranges are accepted and
// simply set the same bits again.
bool parse_cpu_ranges(const string& text, BitArray& out) {
    out = BitArray();
    const char* p = text.data();
    BitArray set;
    while (*p != '\0') {
        // strtol would accept leading blanks and a sign, so a digit is required first. The cast
        // matters because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
        char* end = nullptr;
        long lo = std::strtol(p, &end, 10);
        long hi = lo;
        p = end;
        if (*p == '-') {
            ++p;
            if (!std::isdigit(static_cast<unsigned char>(*p))) {
                return false;
            }
            hi = std::strtol(p, &end, 10);
            p = end;
        }
        // Checking hi is enough to bound lo as well. A reversed range such as "5-3" is refused,
        // and a number too large for long comes back from strtol as LONG_MAX, which fails here
        // before the loop can run.
        if (hi < lo || hi >= BitArray::kMaxBits) {
            return false;
        }
        for (long i = lo; i <= hi; ++i) {
            set.set(static_cast<int>(i));
        }
        if (*p == ',') {
            ++p;
            // A trailing comma, as in "0-3,", has to be caught here, since the outer loop would
            // otherwise end normally and accept it. A doubled comma fails at the digit test of the
            // next round.
            if (*p == '\0') {
                return false;
            }
        } else if (*p != '\0') {
            return false;
        }
    }
    out = set;
    return true;
}

// ---- CpuManager

CpuManager::CpuManager(const CpuManager& other)
    : Context(),
      available_(other.available_),
      limit_(other.limit_),
      preferred_(other.preferred_),
      machine_(other.machine_) {}

// Affects only objects made afterwards; passing null goes back to the framework's class.
void CpuManager::registerAlloc(Allocator fn) {
    g_cpu_alloc.store(fn);
}

CpuManager* CpuManager::allocate() {
    return make(g_cpu_alloc);
}

// Replaces the content of out, unlike KzMcm::to_string, which appends.
string& CpuManager::to_string(string& out) const {
    out = available_.to_string();
    return out;
}

int CpuManager::encode(KzStream& stream) {
    return write_items(*this, stream, {KZ_CPUMGR_AVAILABLE, KZ_CPUMGR_LIMIT, KZ_CPUMGR_PREFERRED});
}

Element* CpuManager::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_CPUMGR_AVAILABLE:
            return cpu_text(available_);
        case KZ_CPUMGR_LIMIT:
            return Element::allocate_int(limit_);
        case KZ_CPUMGR_PREFERRED:
            return cpu_text(preferred_);
        default:
            return nullptr;
    }
}

// An unknown specification returns 1 and is ignored, so only a known item with an unusable value
// counts as a failure.
int CpuManager::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_CPUMGR_AVAILABLE:
            return take_cpus(value, available_);
        case KZ_CPUMGR_LIMIT:
            return kz_item::take(value, limit_);
        case KZ_CPUMGR_PREFERRED:
            return take_cpus(value, preferred_);
        default:
            return 1;
    }
}

// ---- KzMcm

KzMcm::KzMcm(const KzMcm& other)
    : Context(),
      id_(other.id_),
      physical_id_(other.physical_id_),
      fresh_(other.fresh_),
      cpus_(other.cpus_),
      machine_(other.machine_) {}

void KzMcm::registerAlloc(Allocator fn) {
    g_mcm_alloc.store(fn);
}

KzMcm* KzMcm::allocate() {
    return make(g_mcm_alloc);
}

string& KzMcm::to_string(string& out, int verbose) const {
    // Large enough for the longest verbose head: two ints of 11 characters each plus the fixed
    // text make 34 characters and the terminator.
    char head[64];
    if (verbose) {
        std::snprintf(head, sizeof head, "MCM%d(node %d): ", id_, physical_id_);
    } else {
        std::snprintf(head, sizeof head, "MCM%d: ", id_);
    }
    out += head;
    out += cpus_.to_string();
    out += " ";
    return out;
}

// The fresh mark and the machine pointer are local state and are not sent; McmManager::decode sets
// the machine on the receiving side.
int KzMcm::encode(KzStream& stream) {
    return write_items(*this, stream, {KZ_MCM_ID, KZ_MCM_PHYSICAL_ID, KZ_MCM_CPUS});
}

Element* KzMcm::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_MCM_ID:
            return Element::allocate_int(id_);
        case KZ_MCM_PHYSICAL_ID:
            return Element::allocate_int(physical_id_);
        case KZ_MCM_CPUS:
            return cpu_text(cpus_);
        default:
            return nullptr;
    }
}

int KzMcm::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_MCM_ID:
            return kz_item::take(value, id_);
        case KZ_MCM_PHYSICAL_ID:
            return kz_item::take(value, physical_id_);
        case KZ_MCM_CPUS:
            return take_cpus(value, cpus_);
        default:
            return 1;
    }
}

// ---- McmManager

McmManager::~McmManager() {
    clearMcms();
}

void McmManager::registerAlloc(Allocator fn) {
    g_mcm_mgr_alloc.store(fn);
}

McmManager* McmManager::allocate() {
    return make(g_mcm_mgr_alloc);
}

// A null mcm is ignored, and an index outside the list appends. The order is the caller's to keep,
// as ids are not compared here, and the machine of mcm is left unchanged.
void McmManager::insertMcm(int index, KzMcm* mcm) {
    if (mcm == nullptr) {
        return;
    }
    if (index < 0 || index > static_cast<int>(mcms_.size())) {
        index = static_cast<int>(mcms_.size());
    }
    mcm->get_ref(kMemberLabel);
    mcms_.insert(mcms_.begin() + index, mcm);
}

void McmManager::removeMcm(int index) {
    if (index < 0 || index >= static_cast<int>(mcms_.size())) {
        return;
    }
    KzMcm* mcm = mcms_[static_cast<size_t>(index)];
    // Erased before the release, so the list never holds a pointer whose object may already be
    // gone.
    mcms_.erase(mcms_.begin() + index);
    mcm->rel_ref(kMemberLabel);
}

void McmManager::clearMcms() {
    std::vector<KzMcm*> gone;
    // The list is emptied before any member is released, so code run by a member's destruction
    // finds no stale pointers in the manager.
    gone.swap(mcms_);
    for (KzMcm* m : gone) {
        m->rel_ref(kMemberLabel);
    }
}

// Returns the first match in list order. No reference is taken for the caller, so the pointer is
// good only while something else keeps the MCM alive.
KzMcm* McmManager::findMcm(int id) const {
    for (KzMcm* m : mcms_) {
        if (m->mcmId() == id) {
            return m;
        }
    }
    return nullptr;
}

std::vector<int> McmManager::getMcmIds(const BitArray& cpus) const {
    std::vector<int> ids;
    for (KzMcm* m : mcms_) {
        // The intersection is made in a local, leaving the MCM's own set intact. With MCM CPUs 0-3
        // and a request for 3-5, CPU 3 remains and the id is reported; an empty request matches
        // nothing.
        BitVector common = m->cpus().bits();
        common &= cpus.bits();
        if (common.any()) {
            ids.push_back(m->mcmId());
        }
    }
    return ids;
}

// The count must go first, because the receiver clears its list on reading it. An empty manager
// still writes 0, which empties the receiver's list too.
int McmManager::encode(KzStream& stream) {
    if (!route_variable(stream, KZ_MCMMGR_COUNT)) {
        return 0;
    }
    for (KzMcm* m : mcms_) {
        if (!write_member(stream, KZ_MCMMGR_MCM, m)) {
            return 0;
        }
    }
    return 1;
}

// Member items are handled here because each becomes a new object in the list; every other
// specification goes to Context::decode. When a member cannot be read, those added before it stay.
int McmManager::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_MCMMGR_MCM) {
        return Context::decode(specification, stream);
    }
    KzMcm* mcm = read_member<KzMcm>(stream);
    if (mcm == nullptr) {
        return 0;
    }
    mcm->machine(machine_);
    // Pushed directly and not through insertMcm, which would take a second reference that no
    // removal releases.
    mcms_.push_back(mcm);
    return 1;
}

// Only the count is available as a single value; the members are written by encode itself, so
// their specification gives null.
Element* McmManager::fetch(KZ_Specification specification) {
    return specification == KZ_MCMMGR_COUNT ? Element::allocate_int(static_cast<int>(mcms_.size())) : nullptr;
}

int McmManager::do_insert(KZ_Specification specification, Element* value) {
    if (specification == KZ_MCMMGR_COUNT) {
        // The count comes first: the MCMs that follow replace the ones held.
        int count = 0;
        if (!kz_item::take(value, count)) {
            return 0;
        }
        // Reached only when the count could be read, so a bad count item keeps the present
        // members. The number is not stored, as the list grows with each member decoded.
        clearMcms();
    }
    return 1;
}

// ---- KzPCore

KzPCore::KzPCore(const KzPCore& other)
    : Context(), id_(other.id_), cpus_(other.cpus_), present_(other.present_), machine_(other.machine_) {}

void KzPCore::registerAlloc(Allocator fn) {
    g_pcore_alloc.store(fn);
}

KzPCore* KzPCore::allocate() {
    return make(g_pcore_alloc);
}

// The present mark and the machine pointer stay behind; PCoreManager::decode supplies the machine
// to a received core.
int KzPCore::encode(KzStream& stream) {
    return write_items(*this, stream, {KZ_PCORE_ID, KZ_PCORE_CPUS});
}

Element* KzPCore::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_PCORE_ID:
            return Element::allocate_int(id_);
        case KZ_PCORE_CPUS:
            return cpu_text(cpus_);
        default:
            return nullptr;
    }
}

int KzPCore::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_PCORE_ID:
            return kz_item::take(value, id_);
        case KZ_PCORE_CPUS:
            return take_cpus(value, cpus_);
        default:
            return 1;
    }
}

// ---- PCoreManager

PCoreManager::~PCoreManager() {
    clearCores();
}

void PCoreManager::registerAlloc(Allocator fn) {
    g_pcore_mgr_alloc.store(fn);
}

PCoreManager* PCoreManager::allocate() {
    return make(g_pcore_mgr_alloc);
}

// Takes the list's reference on core and ignores null. A core's position is simply its order of
// arrival, and its id is not checked against those already held.
void PCoreManager::appendCore(KzPCore* core) {
    if (core == nullptr) {
        return;
    }
    core->get_ref(kMemberLabel);
    cores_.push_back(core);
}

// An index outside the list does nothing. Later cores move down by one, so a loop that removes by
// index must allow for the shift.
void PCoreManager::removeCore(int index) {
    if (index < 0 || index >= static_cast<int>(cores_.size())) {
        return;
    }
    KzPCore* core = cores_[static_cast<size_t>(index)];
    cores_.erase(cores_.begin() + index);
    core->rel_ref(kMemberLabel);
}

void PCoreManager::clearCores() {
    std::vector<KzPCore*> gone;
    gone.swap(cores_);
    for (KzPCore* c : gone) {
        c->rel_ref(kMemberLabel);
    }
}

// When several cores share an id, the earliest in the list is returned, without a reference for
// the caller.
KzPCore* PCoreManager::findCore(int id) const {
    for (KzPCore* c : cores_) {
        if (c->coreId() == id) {
            return c;
        }
    }
    return nullptr;
}

int PCoreManager::encode(KzStream& stream) {
    if (!route_variable(stream, KZ_PCOREMGR_COUNT)) {
        return 0;
    }
    for (KzPCore* c : cores_) {
        if (!write_member(stream, KZ_PCOREMGR_CORE, c)) {
            return 0;
        }
    }
    return 1;
}

// The new core already carries the list's reference from read_member, so it is pushed directly and
// appendCore is not used.
int PCoreManager::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_PCOREMGR_CORE) {
        return Context::decode(specification, stream);
    }
    KzPCore* core = read_member<KzPCore>(stream);
    if (core == nullptr) {
        return 0;
    }
    core->machine(machine_);
    cores_.push_back(core);
    return 1;
}

Element* PCoreManager::fetch(KZ_Specification specification) {
    return specification == KZ_PCOREMGR_COUNT ? Element::allocate_int(static_cast<int>(cores_.size()))
                                              : nullptr;
}

// Receiving the count starts a fresh list, so it has to arrive before the cores; a count arriving
// after them would drop them.
int PCoreManager::do_insert(KZ_Specification specification, Element* value) {
    if (specification == KZ_PCOREMGR_COUNT) {
        int count = 0;
        if (!kz_item::take(value, count)) {
            return 0;
        }
        clearCores();
    }
    return 1;
}

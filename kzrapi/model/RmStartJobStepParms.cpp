/*
 * Carries a job step's start request, with its optional resource assignment, as tagged items. The
 * nested assignment does not fit single items, so flat() spreads it over parallel arrays in
 * received_, from which fetch answers. On the receiving side do_insert fills the same arrays, and
 * verify_content checks them against each other and rebuilds the nested form. The assignment is
 * therefore only up to date after verify_content has run on the complete set of items.
 */
#include "kzrapi/model/RmStartJobStepParms.h"

#include <cstdlib>

#include "kzrapi/model/JobRoute.h"

namespace {

// Each specification has a case in both fetch and do_insert and a place in one of the two lists in
// encodeOwn; these must stay in step.
constexpr KZ_Specification kStepId = 320001;
constexpr KZ_Specification kStartFlag = 320002;
constexpr KZ_Specification kNames = 320003;
constexpr KZ_Specification kTaskCounts = 320004;
constexpr KZ_Specification kEntryCounts = 320005;
constexpr KZ_Specification kTaskIds = 320006;
constexpr KZ_Specification kCpuCounts = 320007;
constexpr KZ_Specification kCpus = 320008;
constexpr KZ_Specification kNetworks = 320009;
constexpr KZ_Specification kValues16 = 320010;
constexpr KZ_Specification kAdapters = 320011;
constexpr KZ_Specification kShared = 320012;
constexpr KZ_Specification kWindowModes = 320013;
constexpr KZ_Specification kClassText = 320014;

// Returns 0 for a null value or one that is not an array, before to_vector is tried.
int string_array(const Element* value, Vector<string>& out) {
    return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(out);
}

}  // namespace

RmResourceAssignment& RmStartJobStepParms::makeAssignment() {
    if (!assignment_) {
        assignment_ = std::make_unique<RmResourceAssignment>();
    }
    return *assignment_;
}

// Flattens machine by machine, with counts that mark where each run ends. Machine A with two tasks
// on cpus {0,1} and {2}, then B with taskCount 3 and no task entries, gives taskCounts 2,3,
// entryCounts 2,0, cpuCounts 2,1 and cpus 0,1,2. Without an assignment the result stays empty with
// machines false.
RmStartJobStepParms::Received RmStartJobStepParms::flat() const {
    Received f;
    if (!assignment_) {
        return f;
    }
    f.machines = true;
    for (const RmMachineEntry& m : assignment_->machines) {
        f.names.insert(m.name);
        f.taskCounts.insert(m.taskCount);
        f.entryCounts.insert(static_cast<int>(m.tasks.size()));
        for (const RmTaskEntry& t : m.tasks) {
            f.taskIds.insert(t.taskId);
            f.cpuCounts.insert(static_cast<int>(t.cpus.size()));
            for (unsigned int cpu : t.cpus) {
                f.cpus.insert(static_cast<int>(cpu));
            }
        }
    }
    for (const RmNetworkEntry& n : assignment_->networks) {
        // The network number travels as decimal text, which verify_content parses back with
        // strtoll.
        f.networks.insert(string(std::to_string(n.network).c_str()));
        f.values16.insert(n.value16);
        f.adapters.insert(n.adapter);
        f.shared.insert(n.shared);
        f.windowModes.insert(n.windowMode);
    }
    f.classText = assignment_->classText;
    return f;
}

int RmStartJobStepParms::encodeOwn(KzStream& stream) {
    static const KZ_Specification head[] = {kStepId, kStartFlag};
    static const KZ_Specification assignment[] = {kNames,     kTaskCounts, kEntryCounts, kTaskIds,
                                                  kCpuCounts, kCpus,       kNetworks,    kValues16,
                                                  kAdapters,  kShared,     kWindowModes, kClassText};
    static const char* fn = "virtual int RmStartJobStepParms::encode(KzStream&)";
    if (!route_variables(*this, stream, head, 2, fn)) {
        return 0;
    }
    // Without an assignment none of its items is written, and the missing names item is how the
    // receiver can tell.
    if (!assignment_) {
        return 1;
    }
    // The snapshot must be taken before the items are routed, since fetch reads received_ and not
    // assignment_. It replaces whatever the arrays held before.
    received_ = flat();
    return route_variables(*this, stream, assignment, 12, fn);
}

Element* RmStartJobStepParms::fetch(KZ_Specification specification) {
    const Received& f = received_;
    switch (specification) {
        case kStepId:
            return Element::allocate_string(step_id_);
        case kStartFlag:
            return Element::allocate_int(start_flag_);
        case kNames:
            return Element::allocate_array(f.names);
        case kTaskCounts:
            return allocate_int_vector(f.taskCounts);
        case kEntryCounts:
            return allocate_int_vector(f.entryCounts);
        case kTaskIds:
            return allocate_int_vector(f.taskIds);
        case kCpuCounts:
            return allocate_int_vector(f.cpuCounts);
        case kCpus:
            return allocate_int_vector(f.cpus);
        case kNetworks:
            return Element::allocate_array(f.networks);
        case kValues16:
            return allocate_int_vector(f.values16);
        case kAdapters:
            return Element::allocate_array(f.adapters);
        case kShared:
            return allocate_int_vector(f.shared);
        case kWindowModes:
            return allocate_int_vector(f.windowModes);
        case kClassText:
            return Element::allocate_string(f.classText);
        default:
            return CmdParms::fetch(specification);
    }
}

int RmStartJobStepParms::do_insert(KZ_Specification specification, Element* value) {
    Received& f = received_;
    switch (specification) {
        case kStepId:
            return element_string(value, step_id_);
        case kStartFlag:
            return element_int(value, start_flag_);
        case kNames:
            // The names item alone marks an assignment as present, even when its array is empty;
            // verify_content ignores the other arrays without it.
            f.machines = true;
            return string_array(value, f.names);
        case kTaskCounts:
            return element_int_vector(value, f.taskCounts);
        case kEntryCounts:
            return element_int_vector(value, f.entryCounts);
        case kTaskIds:
            return element_int_vector(value, f.taskIds);
        case kCpuCounts:
            return element_int_vector(value, f.cpuCounts);
        case kCpus:
            return element_int_vector(value, f.cpus);
        case kNetworks:
            return string_array(value, f.networks);
        case kValues16:
            return element_int_vector(value, f.values16);
        case kAdapters:
            return string_array(value, f.adapters);
        case kShared:
            return element_int_vector(value, f.shared);
        case kWindowModes:
            return element_int_vector(value, f.windowModes);
        case kClassText:
            return element_string(value, f.classText);
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// Rebuilds the assignment from the flat arrays and returns 0 on the first mismatch. The work is
// done in a separate object, so a failure leaves assignment_ as it was. With no names item there
// is nothing to check, and the result is 1.
int RmStartJobStepParms::verify_content() {
    Received& f = received_;
    if (!f.machines) {
        return 1;
    }
    int machines = f.names.size();
    // An item that never arrived leaves its array empty, so it fails here as soon as there is a
    // machine.
    if (f.taskCounts.size() != machines || f.entryCounts.size() != machines) {
        return 0;
    }
    int networks = f.networks.size();
    if (f.values16.size() != networks || f.adapters.size() != networks || f.shared.size() != networks ||
        f.windowModes.size() != networks) {
        return 0;
    }
    auto built = std::make_unique<RmResourceAssignment>();
    int task = 0;
    int cpu = 0;
    for (int m = 0; m < machines; ++m) {
        RmMachineEntry entry;
        entry.name = f.names[m];
        entry.taskCount = f.taskCounts[m];
        int entries = f.entryCounts[m];
        // A machine lists either none of its tasks or all of them: with taskCount 3, entries of 0
        // or 3 pass and 2 fails. A negative entry count fails too, as it can never equal a
        // taskCount that is at least 0.
        if (entry.taskCount < 0 || (entries != 0 && entries != entry.taskCount)) {
            return 0;
        }
        // The task index, like cpu below, runs on across machines, because the arrays hold the
        // runs of all machines end to end. With entryCounts 2,1 the second machine starts at task
        // 2.
        for (int k = 0; k < entries; ++k, ++task) {
            if (task >= f.taskIds.size() || task >= f.cpuCounts.size() || f.cpuCounts[task] < 0) {
                return 0;
            }
            RmTaskEntry t;
            t.taskId = f.taskIds[task];
            for (int c = 0; c < f.cpuCounts[task]; ++c, ++cpu) {
                // The bound is tested for each cpu, so a count larger than the remaining entries
                // fails instead of reading past the array.
                if (cpu >= f.cpus.size() || f.cpus[cpu] < 0) {
                    return 0;
                }
                t.cpus.push_back(static_cast<unsigned int>(f.cpus[cpu]));
            }
            entry.tasks.push_back(std::move(t));
        }
        built->machines.push_back(std::move(entry));
    }
    // Every entry must have been used: three task ids with entry counts adding up to two are
    // refused, as are leftover cpus.
    if (task != f.taskIds.size() || task != f.cpuCounts.size() || cpu != f.cpus.size()) {
        return 0;
    }
    for (int n = 0; n < networks; ++n) {
        RmNetworkEntry e;
        char* end = nullptr;
        e.network = std::strtoll(f.networks[n].data(), &end, 10);
        // The whole text must be a number, so "12x" fails at the x. Empty text needs its own test,
        // because there the end pointer already stands on the terminator.
        if (end == nullptr || *end != '\0' || f.networks[n].empty()) {
            return 0;
        }
        e.value16 = f.values16[n];
        e.adapter = f.adapters[n];
        e.shared = f.shared[n];
        e.windowMode = f.windowModes[n];
        built->networks.push_back(std::move(e));
    }
    built->classText = f.classText;
    // The new assignment replaces the old one only after all checks have passed.
    assignment_ = std::move(built);
    return 1;
}

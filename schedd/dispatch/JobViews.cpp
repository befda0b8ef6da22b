/*
 * Builds reduced copies of a job by encoding it to memory, decoding it into a new object and
 * deleting what the receiver does not need. job_with_only_step makes the copy and drops the other
 * steps; keep_only_machine then edits a step in place, so it must be given a step of such a copy
 * and not a live one. Removals are done in two passes, first collecting and then deleting, so that
 * no cursor stands on an element being removed.
 */
#include "schedd/dispatch/JobViews.h"

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"

namespace {

const char* const kLabel = "job_with_only_step";

// The job through a memory stream in its tagged form: a new job (made by the job factory) equal to it.
Job* copy_job(Job& job) {
    Thread::NoPeerScope no_peer;
    MemoryStream out;
    out.listMode = 0;
    Element* e = &job;
    if (!out.route(e) || !out.endofrecord(1)) {
        return nullptr;
    }
    MemoryStream in(out.bytes());
    in.listMode = 0;
    Element* copy = nullptr;
    if (!Element::route_decode(in, copy)) {
        return nullptr;
    }
    // Decoding can yield an element that is not a Job; nothing else holds it, so it is deleted
    // here.
    Job* j = dynamic_cast<Job*>(copy);
    if (j == nullptr) {
        delete copy;
        return nullptr;
    }
    // This is the reference that job_with_only_step adopts under the same label.
    j->get_ref(kLabel);
    j->adoptSteps();
    return j;
}

// Stops at the first matching instance. A node without tasks or instances gives false and is
// therefore cut by keep_only_machine.
bool node_uses(Node* node, const string& machine) {
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node->tasks().next(tc); t != nullptr; t = node->tasks().next(tc)) {
        ContextList<TaskInstance>::cursor_t ic = nullptr;
        for (TaskInstance* i = t->instances().next(ic); i != nullptr; i = t->instances().next(ic)) {
            if (Machine::nameCompare(i->machineName().data(), machine.data()) == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Job* job_with_only_step(Job& job, const string& step_id) {
    Ref<Job> copy = Ref<Job>::adopt(copy_job(job), kLabel);
    if (!copy) {
        return nullptr;
    }
    ContextList<JobStep>& steps = copy->steps().jobSteps();
    std::vector<JobStep*> others;
    bool found = false;
    ContextList<JobStep>::cursor_t c = nullptr;
    for (JobStep* s = steps.next(c); s != nullptr; s = steps.next(c)) {
        auto* step = dynamic_cast<Step*>(s);
        if (step != nullptr && step->id() == step_id) {
            found = true;
        } else {
            others.push_back(s);
        }
    }
    // Checked before anything is cut; on this return the Ref gives up the copy.
    if (!found) {
        return nullptr;
    }
    for (JobStep* s : others) {
        // The holder's reference outlives the list's, so the step goes when the holder does.
        Ref<JobStep> gone(s, kLabel);
        ContextList<JobStep>::cursor_t at = nullptr;
        steps.delete_elem(s, at);
    }
    // Hands the reference to the caller instead of dropping it with the local Ref.
    return copy.release();
}

void keep_only_machine(Step& step, const string& machine, bool first_machine) {
    Step::MachineStatusList& list = step.machineStatusList();
    std::vector<Step::MachineStatusList::AttributedAssociation*> kept;
    // Empties the list completely, then puts back the matches in their old order. With A, B, C and
    // machine B, the entries of A and C are deleted and B alone is reinserted; an entry without an
    // object is deleted too.
    while (Step::MachineStatusList::AttributedAssociation* a = list.delete_first()) {
        if (a->object != nullptr && Machine::nameCompare(a->object->name().data(), machine.data()) == 0) {
            kept.push_back(a);
        } else {
            delete a;
        }
    }
    Step::MachineStatusList::cursor_t at = nullptr;
    for (auto* a : kept) {
        list.insert_last(a, at);
    }
    ContextList<Node>& nodes = step.nodes();
    std::vector<Node*> unused;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n != nullptr; n = nodes.next(nc)) {
        // Tested while the master task is still present, so a node whose only instance here
        // belongs to its master stays, even if that task is removed just below.
        if (!node_uses(n, machine)) {
            unused.push_back(n);
            continue;
        }
        if (!first_machine) {
            std::vector<Task*> masters;
            ContextList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
                if (t->isMaster()) {
                    masters.push_back(t);
                }
            }
            for (Task* t : masters) {
                // Holds the task past its removal from the list, so it is not destroyed in the
                // middle of delete_elem.
                Ref<Task> gone(t, kLabel);
                ContextList<Task>::cursor_t at2 = nullptr;
                n->tasks().delete_elem(t, at2);
            }
        }
    }
    for (Node* n : unused) {
        Ref<Node> gone(n, kLabel);
        ContextList<Node>::cursor_t at2 = nullptr;
        nodes.delete_elem(n, at2);
    }
}

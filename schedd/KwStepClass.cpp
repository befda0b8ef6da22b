// The class checks of a step taken in from another cluster: its class must take scale-across steps, its
// wall-clock limits must not exceed the class's, and a step that asks for no resources of its own gets the
// class's default node and task resources.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/Task.h"
#include "schedd/KwStep.h"

namespace {

// One "NAME(amount)" entry of a default resource list; false for an entry of another shape.
bool parse_resource(const string& entry, string& name, long long& value) {
    // An entry such as "Memory(512)" gives the name "Memory" and the value 512. The name is the
    // text before the first "(", so an entry without one, or one that starts with it as "(512)"
    // does, is turned down here.
    const char* text = entry.data();
    const char* open = std::strchr(text, '(');
    if (open == nullptr || open == text) {
        return false;
    }
    char* end = nullptr;
    long long v = std::strtoll(open + 1, &end, 10);
    // end == open + 1 means that strtoll found no number, as in "Memory()". The two tests after it
    // require the ")" to follow the number at once and to be the last character, so "Memory(5)x"
    // and "Memory(5 )" are turned down. A sign passes, because strtoll reads it as part of the
    // number.
    if (end == open + 1 || *end != ')' || end[1] != '\0') {
        return false;
    }
    // The results are written after the last check, so a false answer leaves the caller's name and
    // value as they were.
    name = string(text, static_cast<int>(open - text));
    value = v;
    return true;
}

// The class's default resources as an owning list of requirements.
void default_resources(const KzStanza* cls, KzKw kw, ContextList<KzResourceReq>& out) {
    Vector<string> words;
    cls->get_list(kw, words);
    ContextList<KzResourceReq>::cursor_t cursor = nullptr;
    for (int i = 0; i < words.size(); ++i) {
        string name;
        long long value = 0;
        // An entry that does not parse is left out without a message, and the good entries around
        // it are still taken in their order.
        if (parse_resource(words[i], name, value)) {
            out.insert_last(new KzResourceReq(name, value, 1), cursor);
        }
    }
}

}  // namespace

// The stanza of the class, else the "default" class stanza (made with the built-in defaults when the
// configuration has none).
KzStanza* class_stanza(const string& class_name) {
    // An empty class name skips the first lookup and goes to the "default" stanza, as does a name
    // the configuration does not have.
    KzStanza* cls = class_name.empty() ? nullptr : KzConfig::get_stanza(class_name, KZ_CLASS_STANZA);
    if (cls == nullptr) {
        cls = KzConfig::get_stanza(string("default"), KZ_CLASS_STANZA);
    }
    if (cls == nullptr) {
        cls = KzConfig::add_stanza(string("default"), KZ_CLASS_STANZA);
    }
    return cls;
}

// A class without a stanza of its own is judged by what the "default" stanza says, since
// class_stanza falls back to it.
bool parse_get_class_allow_scale_across(const string& class_name) {
    KzStanza* cls = class_stanza(class_name);
    return cls != nullptr && cls->get_bool(KW_ALLOW_SCALE_ACROSS_JOBS);
}

// Works in two passes over the step's nodes: the first finds out whether the step has requirements
// of its own, the second hands out the defaults. The decision covers the whole step, so one task
// with a requirement keeps the task defaults from the tasks of all its nodes.
void KwStep::applyClassDefaultResources() {
    KzStanza* cls = jobClass();
    if (cls == nullptr) {
        return;
    }
    ContextList<KzResourceReq> task_defaults;
    ContextList<KzResourceReq> node_defaults;
    default_resources(cls, KW_DEFAULT_TASK_RESOURCES, task_defaults);
    default_resources(cls, KW_DEFAULT_NODE_RESOURCES, node_defaults);
    if (task_defaults.count() == 0 && node_defaults.count() == 0) {
        return;
    }
    bool node_reqs = false;
    bool task_reqs = false;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes().next(nc); n != nullptr; n = nodes().next(nc)) {
        ContextList<KzResourceReq>::cursor_t rc = nullptr;
        for (KzResourceReq* r = n->resourceReqs().next(rc); r != nullptr; r = n->resourceReqs().next(rc)) {
            // An RDMA requirement does not count as the step's own, so a step whose nodes ask for
            // nothing but RDMA still gets the node defaults beside it.
            if (r->name() != "RDMA") {
                node_reqs = true;
            }
        }
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            // The master task counts here too, although the second pass may leave it without
            // defaults.
            if (t->resourceReqs().count() > 0) {
                task_reqs = true;
            }
        }
    }
    // Node and task defaults are decided apart: a step with requirements on its tasks but none on
    // its nodes still gets the node defaults.
    if (!node_reqs && node_defaults.count() > 0) {
        // A null cursor starts the walk again from the first node; the first pass has run it to
        // the end.
        nc = nullptr;
        for (Node* n = nodes().next(nc); n != nullptr; n = nodes().next(nc)) {
            ContextList<KzResourceReq>::cursor_t dc = nullptr;
            ContextList<KzResourceReq>::cursor_t at = nullptr;
            for (KzResourceReq* d = node_defaults.next(dc); d != nullptr; d = node_defaults.next(dc)) {
                // Each node gets a new requirement object, because node_defaults owns its entries
                // and goes away with this method.
                n->resourceReqs().insert_last(new KzResourceReq(d->name(), d->value(), 1), at);
            }
        }
    }
    if (!task_reqs && task_defaults.count() > 0) {
        nc = nullptr;
        for (Node* n = nodes().next(nc); n != nullptr; n = nodes().next(nc)) {
            ContextList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
                // The master task of a parallel job takes no defaults; in a job of another type it
                // is treated like the other tasks.
                if (t->isMaster() && jobType() == PARALLEL_JOB) {
                    continue;
                }
                ContextList<KzResourceReq>::cursor_t dc = nullptr;
                for (KzResourceReq* d = task_defaults.next(dc); d != nullptr; d = task_defaults.next(dc)) {
                    t->addResourceReq(d->name(), d->value());
                }
            }
        }
    }
}

// Answers false in two cases: no class stanza could be had, where message stays unchanged and the
// reason goes to the log, or a limit is exceeded, where message tells which.
bool KwStep::validWallClockLimit(string& message) {
    string class_name = stepVars() != nullptr ? stepVars()->className() : string();
    KzStanza* cls = class_stanza(class_name);
    if (cls == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", __PRETTY_FUNCTION__,
                 class_name.data());
        return false;
    }
    // Class limits below 0 set no bound, as the tests for >= 0 below show. A step limit of -1
    // means that the step has none to check.
    long long class_hard = -1;
    long long class_soft = -1;
    cls->get_limit(KW_WALL_CLOCK_LIMIT, class_hard, class_soft);
    long long step_hard = stepVars() != nullptr ? stepVars()->wallClockHard() : -1;
    long long step_soft = stepVars() != nullptr ? stepVars()->wallClockSoft() : -1;
    string hard_text;
    string soft_text;
    char buf[512];
    // With a class limit of 3600 and a step limit of 7200, 3600 < 7200 holds and the step is
    // refused; a step limit of exactly 3600 passes.
    if (step_hard != -1 && class_hard >= 0 && class_hard < step_hard) {
        std::snprintf(
            buf, sizeof buf,
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for "
            "class %s. ",
            format_time_limit(step_hard).data(), id().data(), format_time_limit(class_hard).data(),
            class_name.data());
        // The text is copied out of buf now, because the soft limit check writes into the same
        // buffer.
        hard_text = buf;
    }
    if (step_soft != -1 && class_soft >= 0 && class_soft < step_soft) {
        std::snprintf(
            buf, sizeof buf,
            "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for "
            "class %s. ",
            format_time_limit(step_soft).data(), id().data(), format_time_limit(class_soft).data(),
            class_name.data());
        soft_text = buf;
    }
    if (hard_text.empty() && soft_text.empty()) {
        return true;
    }
    // Both texts go into one message, so a step that exceeds both limits is told of both at once;
    // the one that was not exceeded is empty and adds nothing.
    message = hard_text;
    message += soft_text;
    return false;
}

// The message is written on refusal and left alone when the class takes scale-across steps.
bool KwStep::validClass(string& message) {
    string class_name = stepVars() != nullptr ? stepVars()->className() : string();
    if (parse_get_class_allow_scale_across(class_name)) {
        return true;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "Class %s does not allow jobs that require scale-across scheduling.\n",
                  class_name.data());
    message = buf;
    return false;
}

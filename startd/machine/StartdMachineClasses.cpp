// The drain and the resume of single job classes of the machine's run policy: a drained class takes no new
// step (the step start refuses it); its running steps go on. And the step start's check of a step against
// the run policy's START expression.
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Expression.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/Step.h"
#include "startd/machine/StartdMachine.h"

namespace {

void mark_classes(StartdMachine& m, const Vector<string>& classes, bool drain, const char* fn) {
    if (classes.size() == 0) {
        return;
    }
    m.lockWrite(fn);
    if (KzRunpolicy* policy = m.getCurrentRunpolicy()) {
        auto mark = [drain](KzRunclass* c) {
            c->flags(drain ? (c->flags() | KzRunclass::RC_DRAINED) : (c->flags() & ~KzRunclass::RC_DRAINED));
        };
        if (classes[0] == "allclasses") {
            for (int i = 0; i < policy->classCount(); ++i) {
                mark(policy->runclass(i));
            }
        } else {
            for (int i = 0; i < classes.size(); ++i) {
                if (KzRunclass* c = policy->get_runclass(classes[i])) {
                    mark(c);
                }
            }
        }
        dprintfx(D_STEP, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn,
                 policy->maxStarters(), policy->startersInUse());
        m.setChangebit(KZ_RUNPOLICY_STARTERS_IN_USE);
    }
    m.unlock(fn);
    // The managers learn the classes' new state from the next machine report, which goes at once.
    if (StartdMachine::Host* h = StartdMachine::host()) {
        h->forceMachineReport();
    }
}

}  // namespace

void StartdMachine::drain_class(const Vector<string>& classes) {
    dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
    mark_classes(*this, classes, true, "void StartdMachine::drain_class(Vector<string>)");
}

void StartdMachine::resume_class(const Vector<string>& classes) {
    dprintfx(D_ALWAYS, "Got RESUMECLASS command.\n");
    mark_classes(*this, classes, false, "void StartdMachine::resume_class(Vector<string>)");
}

int StartdMachine::jobMatch(Step* step) {
    static const char* fn = "int StartdMachine::jobMatch(Step*)";
    string expression;
    lockRead(fn);
    if (KzRunpolicy* policy = getCurrentRunpolicy()) {
        expression = policy->startExpression();
    }
    unlock(fn);
    if (expression.length() == 0) {
        return 1;
    }
    int value = 1;
    if (evaluate_bool(expression, &value, step, this) < 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", step->id().data());
        return 0;
    }
    if (value == 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", step->id().data());
        return 0;
    }
    return 1;
}

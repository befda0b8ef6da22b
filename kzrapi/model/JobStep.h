// JobStep: what a job is made of. A JobStep is either a Step or a StepList (an ordered group of job
// steps); both answer getFirstJobStep/getNextJobStep/size, so a job walks its steps the same way whatever
// holds them. A JobStep has a name, a number (its index in its job), the step variables (StepVars, may be
// null) and the successor list of the steps that depend on it.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/lib/UiList.h"

class Step;

class JobStep : public Context {
public:
    using cursor_t = UiLink<JobStep>*;

    JobStep() = default;
    ~JobStep() override;

    using Context::fetch;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // The job steps this one stands for: a Step answers itself, a StepList walks its list.
    virtual JobStep* getFirstJobStep(cursor_t& cursor) = 0;
    virtual JobStep* getNextJobStep(cursor_t& cursor) = 0;
    virtual int size() = 0;

    // List hooks: the key is the number.
    Element* key() const { return Element::allocate_int(number_); }
    int matches(Element* key) const;
    static bool indexText(const Element* key, string& text) { return Element::int_key_text(key, text); }
    virtual int enableRoute() const { return 1; }

    const string& name() const { return name_; }
    void name(const string& v) { name_ = v; }
    int number() const { return number_; }
    void number(int v) { number_ = v; }
    StepVars* stepVars() const { return step_vars_; }
    // Takes the variables over (the previous ones are deleted).
    void stepVars(StepVars* vars);

    // The steps that wait for this one (not owned, not routed).
    void addSucc(Step* step);
    void removeSucc(Step* step);
    UiList<Step>& successors() { return successors_; }

private:
    string name_;
    int number_ = 0;
    StepVars* step_vars_ = nullptr;
    UiList<Step> successors_;
};

// An ordered group of job steps; it owns them. A new list is named "StepList." and a running number.
class StepList : public JobStep {
public:
    StepList();

    int sub_type() const override { return KZ_STEP_LIST; }
    const char* type_name() const override { return "StepList"; }

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int routeFastPath(KzStream& stream) override;

    JobStep* getFirstJobStep(cursor_t& cursor) override;
    JobStep* getNextJobStep(cursor_t& cursor) override;
    int size() override { return steps_.count(); }

    // Appends the job step (the list owns it).
    void addJobStep(JobStep* step);
    ContextList<JobStep>& jobSteps() { return steps_; }

private:
    ContextList<JobStep> steps_;
};

// KzRunpolicy: the run policy of a machine, as its configuration gives it and its execution daemon keeps
// it: how many steps may run at once (all, and those of the data-staging class), how many starters are kept
// ready, the run classes with their slots, and the five machine expressions (START, SUSPEND, CONTINUE,
// VACATE, KILL; the language is that of evaluate_bool, Expression.h). The execution daemon counts the
// starters in use in it; the negotiator and the resource manager receive it inside the machine report.
//
// KzRunclass: one run class of the policy: its name, its slots (the count of CLASS = name(count)), the
// starters of that class in use, its flags (RC_DRAINED: the class takes no new step; RC_UNCONFIGURED: a
// class a running step named that the policy did not have) and the ids of its steps.
//
// Change bits. The policy owns the attribute ids 29001..29050 (bit 0 stands for 29001); its setters
// mark what they change, as the machine's attribute setters do.
//
// Wire form (the tagged Context form): the policy's items 29001..29009 and 29012, then one item 29010 per
// class, each a KzRunclass (type KZ_RUNCLASS, its items 29101..29105). The policy is type KZ_RUNPOLICY.
// A received policy takes its classes anew (the classes it had are dropped first).
#pragma once

#include "kzrapi/model/ChangeBits.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/lib/Vector.h"

constexpr KZ_Specification KZ_RUNPOLICY_MAX_STARTERS = 29001;
constexpr KZ_Specification KZ_RUNPOLICY_STARTERS_IN_USE = 29002;
constexpr KZ_Specification KZ_RUNPOLICY_DSTG_MAX_STARTERS = 29003;
constexpr KZ_Specification KZ_RUNPOLICY_DSTG_STARTERS_IN_USE = 29004;
constexpr KZ_Specification KZ_RUNPOLICY_START = 29005;
constexpr KZ_Specification KZ_RUNPOLICY_SUSPEND = 29006;
constexpr KZ_Specification KZ_RUNPOLICY_CONTINUE = 29007;
constexpr KZ_Specification KZ_RUNPOLICY_VACATE = 29008;
constexpr KZ_Specification KZ_RUNPOLICY_KILL = 29009;
constexpr KZ_Specification KZ_RUNPOLICY_CLASS = 29010;
constexpr KZ_Specification KZ_RUNPOLICY_PRESTARTED_STARTERS = 29012;
constexpr KZ_Specification KZ_RUNPOLICY_FIRST_SPEC = 29001;
constexpr int KZ_RUNPOLICY_SPEC_COUNT = 50;

constexpr KZ_Specification KZ_RUNCLASS_NAME = 29101;
constexpr KZ_Specification KZ_RUNCLASS_MAX_STARTERS = 29102;
constexpr KZ_Specification KZ_RUNCLASS_STARTERS_IN_USE = 29103;
constexpr KZ_Specification KZ_RUNCLASS_FLAGS = 29104;
constexpr KZ_Specification KZ_RUNCLASS_STEPS = 29105;

class KzRunclass : public Context {
public:
    // Drained; kept only while steps of a class the configuration dropped still run; more starters in use
    // than the configuration now allows (no new step until enough of them end).
    enum Flags : int { RC_DRAINED = 0x2, RC_UNCONFIGURED = 0x4, RC_DRAINING_PARTIALLY = 0x8 };

    explicit KzRunclass(const string& name = string(), int max_starters = 0);

    int sub_type() const override;
    const char* type_name() const override { return "KzRunclass"; }

    const string& name() const { return name_; }
    int maxStarters() const { return max_starters_; }
    void maxStarters(int n) { max_starters_ = n; }
    int startersInUse() const { return in_use_; }
    void startersInUse(int n) { in_use_ = n; }
    int flags() const { return flags_; }
    void flags(int f) { flags_ = f; }
    bool drained() const { return (flags_ & RC_DRAINED) != 0; }
    Vector<string>& steps() { return steps_; }
    const Vector<string>& steps() const { return steps_; }

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    string name_;
    int max_starters_;
    int in_use_ = 0;
    int flags_ = 0;
    Vector<string> steps_;
};

class KzRunpolicy : public Context {
public:
    KzRunpolicy();
    ~KzRunpolicy() override;

    int sub_type() const override;
    const char* type_name() const override { return "KzRunpolicy"; }

    int maxStarters() const { return max_starters_; }
    void maxStarters(int n) { set(max_starters_, n, KZ_RUNPOLICY_MAX_STARTERS); }
    int startersInUse() const { return starters_in_use_; }
    void startersInUse(int n) { set(starters_in_use_, n, KZ_RUNPOLICY_STARTERS_IN_USE); }
    int dstgMaxStarters() const { return dstg_max_starters_; }
    void dstgMaxStarters(int n) { set(dstg_max_starters_, n, KZ_RUNPOLICY_DSTG_MAX_STARTERS); }
    int dstgStartersInUse() const { return dstg_starters_in_use_; }
    void dstgStartersInUse(int n) { set(dstg_starters_in_use_, n, KZ_RUNPOLICY_DSTG_STARTERS_IN_USE); }
    int prestartedStarters() const { return prestarted_starters_; }
    void prestartedStarters(int n) { set(prestarted_starters_, n, KZ_RUNPOLICY_PRESTARTED_STARTERS); }

    // The expressions (texts of the expression language; "T" and "F" are true and false).
    const string& startExpression() const { return start_; }
    const string& suspendExpression() const { return suspend_; }
    const string& continueExpression() const { return continue_; }
    const string& vacateExpression() const { return vacate_; }
    const string& killExpression() const { return kill_; }
    void expressions(const string& start, const string& suspend, const string& cont, const string& vacate,
                     const string& kill);

    // The classes, owned by the policy.
    int classCount() const { return classes_.size(); }
    KzRunclass* runclass(int i) const;
    // The class of that name, or null.
    KzRunclass* get_runclass(const string& name) const;
    // Adds a class (the policy owns it from now on).
    void addRunclass(KzRunclass* c);
    // Drops every class.
    void clearRunclasses();

    // The change bits of the policy's items.
    const ChangeBits& changebits() const { return changes_; }
    void mark_changed(KZ_Specification specification) { changes_.mark(specification); }

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    void set(int& field, int value, KZ_Specification specification);

    int max_starters_ = 0;
    int starters_in_use_ = 0;
    int dstg_max_starters_ = 0;
    int dstg_starters_in_use_ = 0;
    int prestarted_starters_ = 1;
    string start_{"T"};
    string suspend_{"F"};
    string continue_{"T"};
    string vacate_{"F"};
    string kill_{"F"};
    SimpleVector<KzRunclass*> classes_;
    ChangeBits changes_;
    // A received policy drops its old classes at the first class item.
    bool decoding_classes_ = false;
};

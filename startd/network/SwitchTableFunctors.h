// The operations on a step's adapter windows, one small object each: a StepSwitchTableFunctor applies one
// adapter call to one adapter for one network table of one step. StartdStep::traverseSwitchTables finds the
// adapters that serve each local table of the step and applies the functor to each; operator() answers 1 to
// go on with the next adapter, 0 to stop the traversal at this one. A non-zero result is a failure of the
// adapter operation, errorText its reason.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"

class KzAdapter;
class KzSwitchTable;
class Step;

class StepSwitchTableFunctor {
public:
    explicit StepSwitchTableFunctor(const string& name) : operationName(name) {}
    virtual ~StepSwitchTableFunctor() = default;
    virtual int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) = 0;

    string operationName;
    int result = 0;
    string errorText;
};

// Loads the table's windows; the texts of the usages loaded so far are kept with whether they loaded. Stops
// at a failing adapter that needs every table loaded.
class LoadSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
    std::vector<string> loadedTexts;
    std::vector<int> textLoaded;
    int allRequired = 1;
};

class UnloadSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

class ConsumeSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

class PreemptSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

class FreeSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

// Enable (action 3), disable (5) and the check whether the windows can be disabled (6); each stops
// at the first failing adapter and logs its failure.
class EnableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

class DisableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

class CheckForDisableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) override;
};

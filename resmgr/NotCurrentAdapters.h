// NotCurrentAdapters: marks each switch adapter it is applied to as no longer current in the configuration
// (its configuration count one below the configuration in force's), so that the machine's next adapter
// report, which marks every adapter it names current again, leaves only the dropped ones to be scrubbed.
// Applied to the members of an aggregate adapter through KzAggregateAdapter::traverse; always goes on.
#pragma once

#include "kzrapi/model/KzAggregateAdapter.h"

class NotCurrentAdapters : public AdapterFunctor {
public:
    explicit NotCurrentAdapters(const string& caller) : AdapterFunctor(caller) {}
    int operator()(KzSwitchAdapter* adapter) override;
};

// Marks every adapter of the list, and every member of its aggregate adapters, as not current.
void mark_adapters_not_current(KzAdapterList& adapters, const string& caller);

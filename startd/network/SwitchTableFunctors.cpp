/*
 * Applies one switch-table operation to an adapter, step and table, with one function object per
 * operation. Each call narrows the adapter to a switch adapter, keeps the operation's outcome in
 * result, and returns a separate 1 or 0. An adapter without switch support counts as outcome 0,
 * the same as success. Unload, consume, preempt and free return 1 whatever the outcome, whereas
 * load, enable, disable and the disable check can return 0.
 */
#include "startd/network/SwitchTableFunctors.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/model/Step.h"

namespace {

// The adapter's table operations are those of switch adapters; another adapter has no windows to act on.
KzSwitchAdapter* switch_adapter(KzAdapter* adapter) {
    return adapter != nullptr && adapter->isKindOf(KZ_SWITCH_ADAPTER)
               ? dynamic_cast<KzSwitchAdapter*>(adapter)
               : nullptr;
}

// A missing step gives an empty id, so the operators can be called without one.
string step_id(Step* step) {
    return step != nullptr ? step->id() : string();
}

}  // namespace

int LoadSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    // loadedTexts and textLoaded run in parallel: the same index means the same usage text. An
    // entry starts at 0 and becomes 1 once any table of that text loads; a later failure does not
    // reset it.
    size_t i = 0;
    while (i < loadedTexts.size() && !(loadedTexts[i] == table->usageText)) {
        ++i;
    }
    // When the search finds nothing, i equals the old size, which is the index of the entry
    // appended here, so it stays valid below.
    if (i == loadedTexts.size()) {
        loadedTexts.push_back(table->usageText);
        textLoaded.push_back(0);
    }
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->loadSwitchTable(step_id(step), table, errorText) : 0;
    if (result == 0) {
        textLoaded[i] = 1;
        return 1;
    }
    // A non-zero result can come only from a real switch adapter, so a is not null here. The
    // failure yields 0 only if that adapter requires all its tables; otherwise it yields 1.
    allRequired = a->allSwitchTablesRequired();
    return allRequired == 1 ? 0 : 1;
}

int UnloadSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    // A failure shows only in result and errorText, since the return value is 1 either way.
    result = a != nullptr ? a->unloadSwitchTable(step_id(step), table, errorText) : 0;
    return 1;
}

int ConsumeSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->consumeSwitchTable(step_id(step), table, errorText) : 0;
    return 1;
}

int PreemptSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->preemptSwitchTable(step_id(step), table, errorText) : 0;
    return 1;
}

int FreeSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->freeSwitchTable(step_id(step), table, errorText) : 0;
    return 1;
}

int EnableSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->actSwitchTable(*table, 3) : 0;
    // A non-zero result implies that a switch adapter was found, so adapter can be dereferenced
    // for the message.
    if (result != 0) {
        dprintfx(D_ALWAYS, "%s enable FAILED for %s on adapter %s.\n", operationName.data(),
                 step_id(step).data(), adapter->adapterName().data());
    }
    return result == 0 ? 1 : 0;
}

int DisableSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->actSwitchTable(*table, 5) : 0;
    if (result != 0) {
        dprintfx(D_ALWAYS, "%s disable FAILED for %s on adapter %s.\n", operationName.data(),
                 step_id(step).data(), adapter->adapterName().data());
    }
    return result == 0 ? 1 : 0;
}

// Follows the same pattern as enable and disable, with its own operation code. An adapter that is
// not a switch adapter passes the check with 1.
int CheckForDisableSWT::operator()(KzAdapter* adapter, Step* step, KzSwitchTable* table) {
    KzSwitchAdapter* a = switch_adapter(adapter);
    result = a != nullptr ? a->actSwitchTable(*table, 6) : 0;
    if (result != 0) {
        dprintfx(D_ALWAYS, "%s check for disable FAILED for %s on adapter %s.\n", operationName.data(),
                 step_id(step).data(), adapter->adapterName().data());
    }
    return result == 0 ? 1 : 0;
}

// The configuration side of the model's machine (KzMachine::reInit, default_is_initialized, init): defined
// here, in the configuration module, so that the model depends on nothing above it.
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"

namespace {

// The stanza kinds whose configuration objects are also model objects: machine groups and adapters are
// rebuilt with the configuration itself, so an object of such a type has nothing of its own to re-read.
bool is_hybrid_stanza_type(int type) {
    return type == KZ_MACHINE_GROUP_STANZA || type == KZ_ADAPTER_STANZA;
}

}  // namespace

int KzMachine::reInit() {
    if (is_hybrid_stanza_type(sub_type())) {
        return 1;
    }
    if (default_is_initialized()) {
        init(name());
        return 1;
    }
    return 0;
}

int KzMachine::default_is_initialized() {
    return KzConfig::get_stanza("default", KZ_MACHINE_GROUP_STANZA) != nullptr ? 1 : 0;
}

void KzMachine::init(const string&) {
    config_count_.store(KzConfig::global_config_count.load());
}

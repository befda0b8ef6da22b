// The configuration side of the model's machine (KzMachine::reInit, default_is_initialized, init,
// runpolicyFromConfig, getMyRegion): defined
// here, in the configuration module, so that the model depends on nothing above it.
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/model/KzRunpolicy.h"

#include <cstdlib>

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

int KzMachine::get_submit_only() const {
    auto stanza = Ref<KzStanza>::adopt(KzConfig::find_stanza(name(), KZ_MACHINE_STANZA),
                                       "int KzMachine::get_submit_only() const");
    return stanza && stanza->get_bool(KW_SUBMIT_ONLY) ? 1 : 0;
}

int KzMachine::default_is_initialized() {
    return KzConfig::get_stanza("default", KZ_MACHINE_GROUP_STANZA) != nullptr ? 1 : 0;
}

void KzMachine::init(const string& name) {
    // The machine's stanza (null when the configuration has none for this host name).
    auto stanza = Ref<KzStanza>::adopt(KzConfig::find_stanza(name, KZ_MACHINE_STANZA),
                                       "virtual void KzMachine::init(const string&)");
    if (stanza) {
        machine_group_name_ = stanza->get_string(KW_MACHINE_GROUP);
        region_name_ = stanza->get_string(KW_REGION);
        resources_.clear();
        stanza->get_list(KW_RESOURCES, resources_);
    } else {
        machine_group_name_ = string();
        region_name_ = string();
    }
    config_count_.store(KzConfig::global_config_count.load());
}

KzRunpolicy* KzMachine::runpolicyFromConfig() const {
    static const char* label = "KzRunpolicy* KzMachine::runpolicyFromConfig() const";
    Ref<KzRunpolicy> policy(new KzRunpolicy(), label);
    auto stanza = Ref<KzStanza>::adopt(KzConfig::find_stanza(name(), KZ_MACHINE_STANZA), label);
    if (!stanza) {
        return policy.release();
    }
    Vector<string> classes(0, 5);
    stanza->get_list(KW_CLASS, classes);
    int slots = 0;
    for (int i = 0; i < classes.size(); ++i) {
        // NAME or NAME(count); a count that is not a number counts one slot.
        string text = classes[i];
        int count = 1;
        int open = -1;
        for (int k = 0; k < text.length(); ++k) {
            if (text[k] == '(') {
                open = k;
                break;
            }
        }
        string class_name = text;
        if (open > 0) {
            class_name = string(text.data(), open);
            char* end = nullptr;
            long n = std::strtol(text.data() + open + 1, &end, 10);
            if (end != nullptr && *end == ')' && n >= 0) {
                count = static_cast<int>(n);
            }
        }
        if (KzRunclass* c = policy->get_runclass(class_name)) {
            c->maxStarters(c->maxStarters() + count);
        } else {
            auto* made = new KzRunclass(class_name, count);
            policy->addRunclass(made);
        }
        slots += count;
    }
    int max = stanza->get_int(KW_MAX_STARTERS);
    policy->maxStarters(max < 0 ? slots : max);
    policy->dstgMaxStarters(stanza->get_int(KW_DSTG_MAX_STARTERS));
    policy->prestartedStarters(stanza->get_int(KW_PRESTARTED_STARTERS));
    policy->expressions(stanza->get_string(KW_START), stanza->get_string(KW_SUSPEND),
                        stanza->get_string(KW_CONTINUE), stanza->get_string(KW_VACATE),
                        stanza->get_string(KW_KILL));
    return policy.release();
}

KzRegion* KzMachine::getMyRegion() {
    KzRegion* region = KzRegion::find(region_name_);
    if (region == nullptr) {
        return nullptr;
    }
    Vector<string> managers(0, 5);
    auto stanza = Ref<KzStanza>::adopt(KzConfig::find_stanza(region_name_, KZ_REGION_STANZA),
                                       "KzRegion* KzMachine::getMyRegion()");
    if (stanza) {
        stanza->get_list(KW_REGION_MGR_LIST, managers);
    }
    region->set_region_mgr_list(managers);
    return region;
}

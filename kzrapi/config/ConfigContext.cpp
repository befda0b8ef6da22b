/*
 * Gives configuration objects a Context interface that takes in and hands out no data, and keeps
 * their configuration count behind a semaphore. isCurrent() compares that count with the
 * process-wide one in KzConfig.
 */
#include "kzrapi/config/ConfigContext.h"

#include "kzrapi/config/KzConfig.h"

ConfigContext::ConfigContext() : config_count_lock_(1, 0, 0) {}

ConfigContext::ConfigContext(const string& name) : name_(name), config_count_lock_(1, 0, 0) {}

ConfigContext::~ConfigContext() = default;

int ConfigContext::do_insert(KZ_Specification, Element*) {
    return 1;
}

int ConfigContext::insert(KZ_Specification, Element* value) {
    if (value != nullptr) {
        // The value comes in with the call and is not kept, so it is released here.
        value->deallocate();
    }
    return 0;
}

int ConfigContext::encode(KzStream&) {
    return 0;
}

Element* ConfigContext::fetch(KZ_Specification) {
    return nullptr;
}

int ConfigContext::isCurrent() {
    static const char* fn = "int KzConfig::isCurrent()";
    config_count_lock_.lock_read(fn, "config_count_lock");
    int count = config_count_;
    config_count_lock_.release(fn, "config_count_lock");
    // A count that was never set is 0, so such an object is current only while the global count is
    // 0 as well.
    return count == KzConfig::global_config_count ? 1 : 0;
}

void ConfigContext::set_config_count(int count) {
    static const char* fn = "void KzConfig::set_config_count(int)";
    config_count_lock_.lock_write(fn, "config_count_lock");
    config_count_ = count;
    config_count_lock_.release(fn, "config_count_lock");
}

int ConfigContext::config_count() {
    config_count_lock_.pr();
    int count = config_count_;
    config_count_lock_.v();
    return count;
}

/*
 * Copies configuration values into members that other threads can read while the daemon runs.
 * Numbers and the region flag are atomics; names and lists sit behind one mutex, and their getters
 * return copies so that no reference escapes the lock. The setters overwrite the same members, so
 * a later refresh that finds a configuration replaces what they stored.
 */
#include "regmgr/RegionSettings.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Element.h"

namespace {

int builtin_int(KzKw kw, int fallback) {
    const Element* e = KzStanza::builtin_default(kw);
    // The fallback is returned when the keyword has no built-in default element.
    int v = fallback;
    if (e != nullptr) {
        e->to_int(v);
    }
    return v;
}

}  // namespace

RegionSettings::RegionSettings() = default;

void RegionSettings::refresh() {
    const KzStanza* v = KzConfig::local_values();
    string host = KzConfig::local_host_name();
    std::lock_guard<std::mutex> lock(texts_lock_);
    // The host name is updated even when there are no local values; the other settings then stay
    // as they were.
    machine_name_ = host;
    if (v == nullptr) {
        return;
    }
    port_.store(v->get_int(KW_ADAPTER_HEARTBEAT_PORT));
    machine_update_interval_.store(v->get_int(KW_MACHINE_UPDATE_INTERVAL));
    startd_port_.store(v->get_int(KW_STARTD_STREAM_PORT));
    master_port_.store(v->get_int(KW_MASTER_STREAM_PORT));
    administrators_.clear();
    v->get_list(KW_KELDA_ADMIN, administrators_);
    mail_program_ = v->get_string(KW_MAIL);
    const KzStanza* machine = KzConfig::local_machine();
    region_ = machine != nullptr ? machine->get_string(KW_REGION) : string();
    // A host without a region skips the lookup and ends up with has_region_ false and the default
    // heartbeat values.
    const KzStanza* region = region_.empty() ? nullptr : KzConfig::get_stanza(region_, KZ_REGION_STANZA);
    has_region_.store(region != nullptr);
    // Cleared in both cases, so a region dropped from the configuration leaves no old managers
    // behind.
    region_managers_.clear();
    if (region != nullptr) {
        interval_.store(region->get_int(KW_ADAPTER_HEARTBEAT_INTERVAL));
        retries_.store(region->get_int(KW_ADAPTER_HEARTBEAT_RETRIES));
        region->get_list(KW_REGION_MGR_LIST, region_managers_);
    } else {
        // With no built-in defaults either, the result is an interval of 10 and 3 retries.
        interval_.store(builtin_int(KW_ADAPTER_HEARTBEAT_INTERVAL, 10));
        retries_.store(builtin_int(KW_ADAPTER_HEARTBEAT_RETRIES, 3));
    }
}

string RegionSettings::regionName() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return region_;
}

Vector<string> RegionSettings::regionManagerList() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return region_managers_;
}

Vector<string> RegionSettings::administrators() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return administrators_;
}

string RegionSettings::machineName() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return machine_name_;
}

string RegionSettings::mailProgram() const {
    std::lock_guard<std::mutex> lock(texts_lock_);
    return mail_program_;
}

void RegionSettings::setHeartbeat(int interval, int retries, int port) {
    interval_.store(interval);
    retries_.store(retries);
    port_.store(port);
}

void RegionSettings::setAdministrators(const Vector<string>& names) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    administrators_ = names;
}

void RegionSettings::setMachineName(const string& name) {
    std::lock_guard<std::mutex> lock(texts_lock_);
    machine_name_ = name;
}

// KzNetworkUsage: one use of a network by a step: from the job command file's "network" keyword (a
// requested usage), or one adapter window as the external scheduler's start order placed it
// (RmJobStepStartCmd 217). Its values: the network id (64-bit; 0 in a request stands for the network of
// each aggregate adapter of the node), a 16-bit value (the number of network tables, instances, of a
// request), the text (the adapter's name in a placement), the pair of exclusive/shared markers (the usage's
// flag: 1 shared), the window mode (0, 1 or 2) and the usage's index in the step's list, the usage value
// handed to the adapter, the class of the usage's tables and the adapter family (1 the "eth" adapters, 2 the
// "ml" adapters, 0 the switch adapters of the network). A step owns its usages (Step::networkUsages) and
// drops the placed ones with its dispatch data; requested ones stay with the step.
//
// Tagged form (type 319): 319001 network (int64), 319002 16-bit value (int), 319003 adapter (string),
// 319004 exclusive (int), 319005 shared (int), 319006 window mode (int), 319007 index (int), 319008 usage
// value (int), 319009 class (int), 319010 family (int), 319011 requested (int, 0 or 1).
#pragma once

#include <cstdint>

#include "kzrapi/model/Context.h"

class KzNetworkUsage : public Context {
public:
    KzNetworkUsage() = default;

    int sub_type() const override { return KZ_NETWORK_USAGE; }
    const char* type_name() const override { return "KzNetworkUsage"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    long long network() const { return network_; }
    void network(long long v) { network_ = v; }
    int value16() const { return value16_; }
    void value16(int v) { value16_ = v & 0xffff; }
    const string& adapter() const { return adapter_; }
    void adapter(const string& v) { adapter_ = v; }
    int exclusive() const { return exclusive_; }
    int shared() const { return shared_; }
    // The order's shared flag: 1 marks the window shared, any other value exclusive.
    void sharedFlag(int flag) {
        shared_ = flag == 1 ? 1 : 0;
        exclusive_ = flag == 1 ? 0 : 1;
    }
    int windowMode() const { return window_mode_; }
    // 0 and 2 stay; every other mode is stored as 1.
    void windowMode(int mode) { window_mode_ = mode == 0 || mode == 2 ? mode : 1; }
    int index() const { return index_; }
    void index(int v) { index_ = v; }

    // The names the execution daemon's network tables use for the same values.
    uint64_t networkId() const { return static_cast<uint64_t>(network_); }
    void networkId(uint64_t id) { network_ = static_cast<long long>(id); }
    unsigned instances() const { return static_cast<unsigned>(value16_); }
    const string& usageText() const { return adapter_; }
    int usageFlag() const { return shared_; }
    int usageValue() const { return usage_value_; }
    void usageValue(int v) { usage_value_ = v; }
    int tableClass() const { return table_class_; }
    void tableClass(int v) { table_class_ = v; }
    // 1 "eth", 2 "ml", 0 switch.
    int adapterFamily() const { return adapter_family_; }
    void adapterFamily(int v) { adapter_family_ = v; }
    static const char* familyName(int family) { return family == 1 ? "eth" : family == 2 ? "ml" : "switch"; }
    // 1 for a usage the job command file asked for.
    int requested() const { return requested_; }
    void requested(int v) { requested_ = v != 0 ? 1 : 0; }
    // "network 7 shared instances 2 class 0 switch".
    string& to_string(string& out) const override;

private:
    long long network_ = 0;
    int value16_ = 0;
    string adapter_;
    int exclusive_ = 0;
    int shared_ = 0;
    int window_mode_ = 0;
    int index_ = 0;
    int usage_value_ = 0;
    int table_class_ = 0;
    int adapter_family_ = 0;
    int requested_ = 0;
};

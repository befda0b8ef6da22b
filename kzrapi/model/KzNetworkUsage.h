// KzNetworkUsage: one adapter window a step uses, as the external scheduler's start order placed it
// (RmJobStepStartCmd 217): the network value (64-bit), a 16-bit value, the adapter's name, the pair of
// exclusive/shared markers, the window mode (0, 1 or 2) and the usage's index in the step's list. A step
// owns its usages (Step::networkUsages) and drops them with its dispatch data.
//
// Tagged form (type 319): 319001 network (int64), 319002 16-bit value (int), 319003 adapter (string),
// 319004 exclusive (int), 319005 shared (int), 319006 window mode (int), 319007 index (int).
#pragma once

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

private:
    long long network_ = 0;
    int value16_ = 0;
    string adapter_;
    int exclusive_ = 0;
    int shared_ = 0;
    int window_mode_ = 0;
    int index_ = 0;
};

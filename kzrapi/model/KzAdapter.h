// KzAdapter: one network adapter (interface) of a machine, and KzAdapterList, the list a machine keeps of
// its adapters.
//
// An adapter is shared by reference count like every Context; the machine's list holds one reference on
// each of its adapters and records itself as their machine. The heartbeat state is the region manager's
// view of the interface; the connection state follows from the configuration state and the heartbeat
// state (evaluateAdapterConnectionStatus).
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/thread/Semaphore.h"

class KzMachine;

// Type code of the framework's plain adapter (the kinds of switch adapters have their own codes).

// Heartbeat state of an adapter or of a machine.
enum HeartbeatStatus_t : int {
    HB_UNKNOWN = 0,
    HB_UP = 1,
    HB_DOWN = 2,
    HB_REGION_DOWN = 3,
};

// "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN"; "UNKNOWN" for any other value.
const char* heartbeat_status_name(int state);

// Specification numbers of an adapter's items.
constexpr KZ_Specification KZ_ADAPTER_NAME = 66001;
constexpr KZ_Specification KZ_ADAPTER_INTERFACE_NAME = 66002;
constexpr KZ_Specification KZ_ADAPTER_INTERFACE_ADDRESS = 66003;
constexpr KZ_Specification KZ_ADAPTER_INTERFACE_NETMASK = 66004;
constexpr KZ_Specification KZ_ADAPTER_NETWORK_TYPE = 66005;
constexpr KZ_Specification KZ_ADAPTER_CONFIG_STATE = 66006;
constexpr KZ_Specification KZ_ADAPTER_CONNECTION_STATE = 66007;
constexpr KZ_Specification KZ_ADAPTER_HEARTBEAT_STATUS = 66008;

class KzAdapter : public Context {
public:
    // Configuration and connection states of an adapter; adapter_status_name gives their texts.
    enum AdapterStatus_t : int {
        ADAPTER_READY = 0,
        ADAPTER_ERR_NOT_CONNECTED = 1,
        ADAPTER_ERR_DOWN = 11,
        ADAPTER_NOT_READY = 16,
    };

    KzAdapter() = default;
    explicit KzAdapter(const string& adapter_name) : adapter_name_(adapter_name) {}
    // A copy of the adapter's values and machine (a record of another daemon built from a received one);
    // the copy starts without references.
    KzAdapter(const KzAdapter& other);
    ~KzAdapter() override;

    int sub_type() const override { return KZ_ADAPTER; }
    const char* type_name() const override { return "KzAdapter"; }
    // 1 when the adapter is of that framework type: a plain adapter is only of its own.
    virtual int isKindOf(int type) const { return type == KZ_ADAPTER; }

    const string& adapterName() const { return adapter_name_; }
    void set_adapterName(const string& name) { adapter_name_ = name; }
    const string& interfaceName() const { return interface_name_; }
    void set_interfaceName(const string& name) { interface_name_ = name; }
    const string& interfaceAddress() const { return interface_address_; }
    void set_interfaceAddress(const string& address) { interface_address_ = address; }
    const string& interfaceNetmask() const { return interface_netmask_; }
    void set_interfaceNetmask(const string& netmask) { interface_netmask_ = netmask; }
    const string& networkType() const { return network_type_; }
    void set_networkType(const string& type) { network_type_ = type; }

    int configState() const { return config_state_; }
    // Stores the configuration state and evaluates the connection state again.
    void set_configState(int state);
    int connectionState() const { return connection_state_; }

    // The heartbeat state (with debug category 0x20000 on, logged under 0x2000000).
    HeartbeatStatus_t adapterHeartbeatStatusValue() const;
    // Stores a new heartbeat state and evaluates the connection state; nothing when the state is the same.
    void setAdapterHeartbeatStatusValue(HeartbeatStatus_t state);
    // The connection state from the other states: down while the heartbeat state is HB_DOWN, else the
    // configuration state.
    virtual void evaluateAdapterConnectionStatus();

    // The configuration count the adapter belongs to, under its "config_count_lock" (written exclusive). A
    // received adapter takes the count of the configuration in force (takeCurrentConfigCount); a holder
    // marks adapters stale by setting the count below it, and drops those a report did not name again.
    void set_config_count(int count);
    int config_count() const;
    // The configuration module, above the model, defines these two (kzrapi/config/KzAdapterConfig.cpp):
    // 1 when the adapter's count is KzConfig::global_config_count; and the count set to that one.
    int isCurrent() const;
    void takeCurrentConfigCount();

    // The machine whose adapter list holds the adapter (no reference), null outside a list.
    KzMachine* machine() const { return machine_; }
    void set_machine(KzMachine* machine) { machine_ = machine; }

    // List hooks: the key is the adapter name.
    Element* key() const { return Element::allocate_string(adapter_name_); }
    int matches(Element* key) const { return Element::is_string_with(key, adapter_name_.data()); }
    static bool indexText(const Element* key, string& text) { return Element::string_key_text(key, text); }
    int enableRoute() const { return 1; }

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // The text of a configuration or connection state ("READY", "ErrDown" ...).
    static const char* adapter_status_name(int state);

private:
    string adapter_name_;
    string interface_name_;
    string interface_address_;
    string interface_netmask_;
    string network_type_;
    int config_state_ = ADAPTER_READY;
    int connection_state_ = ADAPTER_READY;
    HeartbeatStatus_t heartbeat_ = HB_UNKNOWN;
    KzMachine* machine_ = nullptr;
    mutable Semaphore config_count_lock_{1, 0, 0};
    int config_count_ = 0;
};

// The adapters of one machine: a reference-counted list that does not own its adapters and makes its
// machine the machine of every adapter it holds.
class KzAdapterList : public ContextList<KzAdapter> {
public:
    explicit KzAdapterList(KzMachine* owner) : owner_(owner) { ownsElements = 0; }
    KzAdapterList(const KzAdapterList&) = delete;
    KzAdapterList& operator=(const KzAdapterList&) = delete;

    void actionOnInsert(KzAdapter* adapter) override { adapter->set_machine(owner_); }
    void actionOnDelete(KzAdapter* adapter) override {
        if (adapter->machine() == owner_) {
            adapter->set_machine(nullptr);
        }
    }

private:
    KzMachine* owner_;
};

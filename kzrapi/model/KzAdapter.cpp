/*
 * Holds an adapter's values, derives its connection state and moves its items over a stream in two
 * forms. In the tagged form encode names the items by specification number, fetch supplies a value
 * for a number and do_insert stores a received one. The positional form routes the same eight
 * values in a fixed order. The setters of the configuration and heartbeat states finish by
 * deriving the connection state again, while received states are stored as they were sent. The
 * configuration count is the one value here read and written under a lock.
 */
#include "kzrapi/model/KzAdapter.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/ItemValue.h"
#include "kzrapi/stream/KzStream.h"

const char* heartbeat_status_name(int state) {
    switch (state) {
        case HB_UNKNOWN:
            return "HB_UNKNOWN";
        case HB_UP:
            return "HB_UP";
        case HB_DOWN:
            return "HB_DOWN";
        case HB_REGION_DOWN:
            return "HB_REGION_DOWN";
        default:
            return "UNKNOWN";
    }
}

// Several codes share one text, for instance 3 and 4 both give "ErrNTBL". ADAPTER_NOT_READY (16)
// has no case of its own and gets "NOT READY" from the default, as does a code that is not listed.
const char* KzAdapter::adapter_status_name(int state) {
    switch (state) {
        case 0:
            return "READY";
        case 1:
            return "ErrNotConnected";
        case 2:
            return "ErrNotInitialized";
        case 3:
        case 4:
            return "ErrNTBL";
        case 5:
        case 12:
            return "ErrAdapter";
        case 6:
        case 9:
        case 10:
        case 13:
            return "ErrInternal";
        case 7:
            return "ErrPerm";
        case 8:
            return "ErrVRTD";
        case 11:
        case 20:
            return "ErrDown";
        case 14:
            return "ErrType";
        case 15:
            return "ErrNTBLVersion";
        case 17:
        case 18:
            return "ErrNRT";
        case 19:
            return "ErrNRTVersion";
        case 21:
            return "ErrNotConfigured";
        default:
            return "NOT READY";
    }
}

// Context is built afresh instead of copied, and the copy has its own semaphore. The count is read
// through config_count(), so the other adapter's lock covers that read. The machine pointer is
// copied although this constructor puts the copy in no adapter list.
KzAdapter::KzAdapter(const KzAdapter& other)
    : Context(),
      adapter_name_(other.adapter_name_),
      interface_name_(other.interface_name_),
      interface_address_(other.interface_address_),
      interface_netmask_(other.interface_netmask_),
      network_type_(other.network_type_),
      config_state_(other.config_state_),
      connection_state_(other.connection_state_),
      heartbeat_(other.heartbeat_),
      machine_(other.machine_),
      config_count_(other.config_count()) {}

KzAdapter::~KzAdapter() = default;

void KzAdapter::set_config_count(int count) {
    static const char* fn = "void KzConfig::set_config_count(int)";
    config_count_lock_.lock_write(fn, "config_count_lock");
    config_count_ = count;
    config_count_lock_.release(fn, "config_count_lock");
}

int KzAdapter::config_count() const {
    static const char* fn = "int KzConfig::config_count()";
    config_count_lock_.lock_read(fn, "config_count_lock");
    // Copied to a local while the lock is held, so the value returned after the release cannot be
    // changed by a writer.
    int count = config_count_;
    config_count_lock_.release(fn, "config_count_lock");
    return count;
}

void KzAdapter::set_configState(int state) {
    // The store must come first, because the evaluation reads config_state_. Setting 0 while the
    // heartbeat is HB_DOWN still leaves the connection state at 11.
    config_state_ = state;
    evaluateAdapterConnectionStatus();
}

HeartbeatStatus_t KzAdapter::adapterHeartbeatStatusValue() const {
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %s\n",
                 "HeartbeatStatus_t KzAdapter::adapterHeartbeatStatusValue() const", adapter_name_.data(),
                 heartbeat_status_name(heartbeat_));
    }
    return heartbeat_;
}

void KzAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t state) {
    // An unchanged state is neither logged nor evaluated again.
    if (state == heartbeat_) {
        return;
    }
    // Logged before the store, while heartbeat_ still has the old state for the message.
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is being changed from %s to %s\n",
                 "void KzAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t)", adapter_name_.data(),
                 heartbeat_status_name(heartbeat_), heartbeat_status_name(state));
    }
    heartbeat_ = state;
    evaluateAdapterConnectionStatus();
}

void KzAdapter::evaluateAdapterConnectionStatus() {
    // HB_UNKNOWN and HB_REGION_DOWN do not count as down here. Configuration state 7 with HB_DOWN
    // gives 11, and gives 7 again once the heartbeat is HB_UP, because config_state_ itself is
    // left alone.
    connection_state_ = heartbeat_ == HB_DOWN ? ADAPTER_ERR_DOWN : config_state_;
}

int KzAdapter::encode(KzStream& stream) {
    // The loop relies on the specification numbers being consecutive, 66001 to 66008, with the
    // name lowest so that it is sent first. An item numbered outside this range would not be sent.
    // The first failure ends the encoding.
    for (int spec = KZ_ADAPTER_NAME; spec <= KZ_ADAPTER_HEARTBEAT_STATUS; ++spec) {
        if (!route_variable(stream, spec)) {
            return 0;
        }
    }
    return 1;
}

Element* KzAdapter::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_ADAPTER_NAME:
            return Element::allocate_string(adapter_name_);
        case KZ_ADAPTER_INTERFACE_NAME:
            return Element::allocate_string(interface_name_);
        case KZ_ADAPTER_INTERFACE_ADDRESS:
            return Element::allocate_string(interface_address_);
        case KZ_ADAPTER_INTERFACE_NETMASK:
            return Element::allocate_string(interface_netmask_);
        case KZ_ADAPTER_NETWORK_TYPE:
            return Element::allocate_string(network_type_);
        case KZ_ADAPTER_CONFIG_STATE:
            return Element::allocate_int(config_state_);
        case KZ_ADAPTER_CONNECTION_STATE:
            return Element::allocate_int(connection_state_);
        case KZ_ADAPTER_HEARTBEAT_STATUS:
            return Element::allocate_int(heartbeat_);
        default:
            // Null says that this class has no item of that number.
            return nullptr;
    }
}

int KzAdapter::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr) {
        return 0;
    }
    int number = 0;
    switch (specification) {
        case KZ_ADAPTER_NAME:
            // The name comes first in every encoding: a received adapter belongs to the configuration in
            // force.
            takeCurrentConfigCount();
            return kz_item::take(value, adapter_name_);
        case KZ_ADAPTER_INTERFACE_NAME:
            return kz_item::take(value, interface_name_);
        case KZ_ADAPTER_INTERFACE_ADDRESS:
            return kz_item::take(value, interface_address_);
        case KZ_ADAPTER_INTERFACE_NETMASK:
            return kz_item::take(value, interface_netmask_);
        case KZ_ADAPTER_NETWORK_TYPE:
            return kz_item::take(value, network_type_);
        case KZ_ADAPTER_CONFIG_STATE:
            return value->to_int(config_state_);
        case KZ_ADAPTER_CONNECTION_STATE:
            return value->to_int(connection_state_);
        case KZ_ADAPTER_HEARTBEAT_STATUS:
            // Goes through an int because heartbeat_ is an enum; a value that does not convert
            // leaves the old state in place. The connection state is not derived here, since it
            // arrives as an item of its own.
            if (!value->to_int(number)) {
                return 0;
            }
            heartbeat_ = static_cast<HeartbeatStatus_t>(number);
            return 1;
        default:
            // An item of a newer sender: read and ignored.
            return 1;
    }
}

int KzAdapter::routeFastPath(KzStream& stream) {
    // The stream routes an int, so the enum passes through a local in both directions.
    int heartbeat = heartbeat_;
    // The order of these calls is the wire layout, so sender and receiver must agree on it. A
    // failure part way through a decode can leave the earlier fields already replaced while
    // heartbeat_ keeps its old value.
    if (!(stream.route(adapter_name_) && stream.route(interface_name_) && stream.route(interface_address_) &&
          stream.route(interface_netmask_) && stream.route(network_type_) && stream.route(config_state_) &&
          stream.route(connection_state_) && stream.route(heartbeat))) {
        return 0;
    }
    heartbeat_ = static_cast<HeartbeatStatus_t>(heartbeat);
    // Sending must not touch the count, or a stale adapter would become current just by being
    // encoded.
    if (stream.decoding()) {
        takeCurrentConfigCount();
    }
    return 1;
}

// SendAllAdaptersOutboundTransaction (120, "SendAllAdapters"): the machine record of this node with its
// adapter list, to the central manager's collector (KIND_CENTRAL_MANAGER), the resource manager
// (KIND_RESOURCE_MANAGER) or the region manager of the node's region (KIND_REGION_MANAGER). The daemon
// makes one for each at start, after a reconfiguration, and when the master names a new manager.
//
// The record is encoded once, when the report is made, under the machine's read lock, into a memory
// buffer (the route word of the report selects the whole record); a retry sends the same bytes. The body
// is that buffer as one counted byte string; nothing is answered. A record that cannot be encoded leaves
// encoded() false and the report is not queued. After a failed attempt reInit allows three more.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/datum.h"

class StartdMachine;

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
public:
    SendAllAdaptersOutboundTransaction(int destination, StartdMachine* machine);
    ~SendAllAdaptersOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempts) override;

    bool encoded() const { return buffer_.dptr != nullptr; }
    const datum& buffer() const { return buffer_; }
    // "Central Manager", "Resource Manager" or "Region Manager".
    const char* destinationName() const;
    // The text of an adapter connection state ("READY", "ErrDown" ...; "NOT READY" beyond the table).
    static const char* connectionStateName(int state);

private:
    datum buffer_{nullptr, 0};
    MemoryStream buffer_stream_;
    int retry_count_ = 0;
    static constexpr int kRetryLimit = 3;
};

// The road of an answer to a command of another cluster (or of this one) that waits on its listener:
// return data goes to the relaying job manager of the command's cluster, over the link when that cluster is
// another one, and that job manager delivers it to the command's listener (RemoteReturnInboundTransaction).
// Return data is delivered only to machines of this cluster's configuration.
#pragma once

#include "kzrapi/base/kzstring.h"

class RemoteCmdParms;
class ReturnData;

// Delivers return data to the command's listener, a machine of this cluster (the "API" queue at its
// socket port); false (logged) when the host is no machine of this cluster or nothing could be queued.
bool deliver_return_data(ReturnData* data);
// Sends return data towards its command: delivered here when cluster is this one, else queued over the
// link to host, the relaying job manager of cluster; false (logged) when nothing could be queued.
bool send_return_data(ReturnData* data, const string& cluster, const string& host);
// Return data built from a command's routing (its origin host and socket port): rc, the data kind, the
// return kind and the answered command, flags 1 and the text; sent to the routing's issuing cluster and
// its local inbound job manager.
bool send_cmd_return_data(const RemoteCmdParms* routing, int return_kind, int data_kind, int command, int rc,
                          const string& text);

// ScheddMasterPort: the master-port notice of a parallel step (the port its master task listens on and
// the master task's machine), sent down the step's execution daemons once every machine is starting.
// Installed as the framework's HierMasterPort hook. A notice that cannot be delivered rejects the step on
// the first machine that surely did not get it.
#pragma once

#include "kzrapi/net/TreePayloads.h"

class ScheddMasterPort : public HierMasterPort {
public:
    ScheddMasterPort() = default;
    ScheddMasterPort(const string& step_id, int port, const string& host)
        : HierMasterPort(step_id, port, host) {}
    ~ScheddMasterPort() override = default;

    void reportFailure() override;

    static HierMasterPort* allocScheddMasterPort();
};

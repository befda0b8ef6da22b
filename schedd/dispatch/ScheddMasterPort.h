// ScheddMasterPort: the master-port notice of a parallel step (the port its master task listens on and
// the master task's machine), sent down the step's execution daemons once every machine is starting.
// Made by Dispatch, which installs the framework's HierMasterPort hook to make these too
// (Dispatch::installTreePayloads). A notice that cannot be delivered rejects the step on the first machine
// that surely did not get it.
#pragma once

#include "kzrapi/net/TreePayloads.h"

class Dispatch;

class ScheddMasterPort : public HierMasterPort {
public:
    explicit ScheddMasterPort(Dispatch& dispatch) : dispatch_(dispatch) {}
    ScheddMasterPort(Dispatch& dispatch, const string& step_id, int port, const string& host)
        : HierMasterPort(step_id, port, host), dispatch_(dispatch) {}
    ~ScheddMasterPort() override = default;

    void reportFailure() override;

private:
    Dispatch& dispatch_;
};

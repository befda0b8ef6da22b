// StartdSpecific: the execution daemon's data of each thread: the error number of the thread's last failed
// process-tracking operation (-1 until one is stored), which the starter's start-up checks read.
#pragma once

#include "kzrapi/net/KzNetProcessSpecific.h"

class StartdSpecific : public KzNetProcessSpecific {
public:
    StartdSpecific() = default;

    static KzNetProcessSpecific* allocStartdSpecific() { return new StartdSpecific(); }

    int cfgErrno() const { return cfg_errno_; }
    void cfgErrno(int value) { cfg_errno_ = value; }

private:
    int cfg_errno_ = -1;
};

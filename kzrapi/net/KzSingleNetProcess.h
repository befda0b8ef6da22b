// KzSingleNetProcess: the frame of a helper program that does its whole work on its main thread, inside
// startThreads, and ends through exit(code): it serves no socket (no stream, datagram or Unix listener) and
// points no manager queue anywhere. The rest of the frame stays: the options, the configuration, the log
// and the signal thread (a registered signal's handler runs beside the main thread, so a SIGTERM can end
// the helper while it waits on a pipe).
#pragma once

#include "kzrapi/net/KzNetProcess.h"

class KzSingleNetProcess : public KzNetProcess {
public:
    explicit KzSingleNetProcess(int flag = 0) : KzNetProcess(flag) {}

    int netprocessStreamPort() override { return 0; }
    int netprocessDgramPort() override { return 0; }
    const char* netprocessUnixPath() override { return nullptr; }
    const char* netprocessUnixDgramPath() override { return nullptr; }
    void init_queues() override {}
};

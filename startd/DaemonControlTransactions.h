// The local master's control of the whole execution daemon, on an administrator's request: drain
// (DrainStartd 45), resume (ResumeStartd 46), flush (FlushStartd 47), suspend (SuspendStartd 48), and the
// drain and resume of single job classes (DrainClass 85, ResumeClass 86, with the request's CtlParms and
// its class list; "allclasses" first means every class). None is answered.
//
// Sender: only the local master (root on this host, speaking as the master), which checked the
// administrator's request; anyone else is refused and nothing changes.
#pragma once

#include "startd/InboundStartd.h"

class StarterTable;

class DaemonControlCommand : public InboundStartd {
public:
    using Component = StarterTable;
    DaemonControlCommand(int code, NetRecordStream* stream, Machine* peer)
        : InboundStartd(code, stream, peer) {}
    void do_command() override;
};

class DrainInboundTransaction : public DaemonControlCommand {
public:
    DrainInboundTransaction(NetRecordStream* s, Machine* m) : DaemonControlCommand(45, s, m) {}
};

class ResumeInboundTransaction : public DaemonControlCommand {
public:
    ResumeInboundTransaction(NetRecordStream* s, Machine* m) : DaemonControlCommand(46, s, m) {}
};

class FlushInboundTransaction : public DaemonControlCommand {
public:
    FlushInboundTransaction(NetRecordStream* s, Machine* m) : DaemonControlCommand(47, s, m) {}
};

class SuspendInboundTransaction : public DaemonControlCommand {
public:
    SuspendInboundTransaction(NetRecordStream* s, Machine* m) : DaemonControlCommand(48, s, m) {}
};

class DrainClassInboundTransaction : public DaemonControlCommand {
public:
    DrainClassInboundTransaction(NetRecordStream* s, Machine* m) : DaemonControlCommand(85, s, m) {}
};

class ResumeClassInboundTransaction : public DaemonControlCommand {
public:
    ResumeClassInboundTransaction(NetRecordStream* s, Machine* m) : DaemonControlCommand(86, s, m) {}
};

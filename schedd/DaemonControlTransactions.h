// The daemon control commands that stop the job manager from taking new work and resume it: DrainSchedd
// (45), ResumeSchedd (46) and FlushSchedd (47) from the local master, and the drain and resume the job
// manager queues to itself when its spool fails and recovers. Their work runs holding the configuration
// lock for writing.
#pragma once

#include "kzrapi/net/TransAction.h"

class DrainControl;

// The common part of the three inbound commands: the sender rule and the configuration write lock.
class DaemonControlInboundTransaction : public InboundTransAction {
public:
    DaemonControlInboundTransaction(int code, NetRecordStream* stream, Machine* peer)
        : InboundTransAction(code, stream, peer) {}
    // The drain control it sets (and whose configuration lock it holds).
    using Component = DrainControl;
    void log_trans_start() override;
    void log_trans_end() override;

protected:
    DrainControl& drain() const;
};

class DrainInboundTransaction : public DaemonControlInboundTransaction {
public:
    DrainInboundTransaction(NetRecordStream* stream, Machine* peer)
        : DaemonControlInboundTransaction(45, stream, peer) {}
    void do_command() override;
};

class ResumeInboundTransaction : public DaemonControlInboundTransaction {
public:
    ResumeInboundTransaction(NetRecordStream* stream, Machine* peer)
        : DaemonControlInboundTransaction(46, stream, peer) {}
    void do_command() override;
};

class FlushInboundTransaction : public DaemonControlInboundTransaction {
public:
    FlushInboundTransaction(NetRecordStream* stream, Machine* peer)
        : DaemonControlInboundTransaction(47, stream, peer) {}
    void do_command() override;
};

// The drain (45) and resume (46) the job manager gives itself when its spool fails and recovers: queued on
// the in-process queue of its own machine, so they need no connection to itself; their work is the
// daemon's drain and resume, under the configuration write lock.
class DrainLocalScheddCommand : public OutboundTransAction {
public:
    explicit DrainLocalScheddCommand(DrainControl& drain)
        : OutboundTransAction(45, SOCKET_STREAM), drain_(drain) {}
    void do_command() override;

private:
    DrainControl& drain_;
};

class ResumeLocalScheddCommand : public OutboundTransAction {
public:
    explicit ResumeLocalScheddCommand(DrainControl& drain)
        : OutboundTransAction(46, SOCKET_STREAM), drain_(drain) {}
    void do_command() override;

private:
    DrainControl& drain_;
};

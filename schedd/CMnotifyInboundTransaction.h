// CMnotifyInboundTransaction: CM_Notify (67) from the master of this node: a new central manager has
// taken over. The body is its name; nothing is answered. The daemon switches its central manager and its
// queues to it and sends it the machine report at once. The notice runs under the configuration lock
// held for writing, so that no other transaction reads the configuration while the manager changes.
//
// The notice redirects everything the job manager sends to the central manager, so only the master of
// this node may send it: root on this host with the master's daemon kind, as the connection's credential
// proved it; any other sender is refused by its command-table entry's rule.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class ManagerLinks;
class SemaphoreConfig;

class CMnotifyInboundTransaction : public InboundTransAction {
public:
    CMnotifyInboundTransaction(NetRecordStream* stream, Machine* peer);
    // The links to the managers switch and report.
    using Component = ManagerLinks;

    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

    // The notices' hold on the configuration lock: the frame's shared hold is given up for the write
    // lock at the start, and taken back at the end.
    static void lockConfigurationForWrite(SemaphoreConfig& lock, const char* fn);
    static void lockConfigurationForRead(SemaphoreConfig& lock, const char* fn);

    const string& name() const { return name_; }

private:
    string name_;
};

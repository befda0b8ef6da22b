// RESDnotifyInboundTransaction: RESD_Notify (193) from the master of this node: a new resource manager has
// taken over. The body is its name; nothing is answered. The daemon switches its resource manager queue
// to it and sends it the machine report at once, under the configuration lock held for writing. Only the
// master of this node may send it (its command-table entry's rule).
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class ManagerLinks;

class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    RESDnotifyInboundTransaction(NetRecordStream* stream, Machine* peer);
    // The links to the managers switch and report.
    using Component = ManagerLinks;

    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

    const string& name() const { return name_; }

private:
    string name_;
};

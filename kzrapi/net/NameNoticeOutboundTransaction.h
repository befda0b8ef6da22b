// NameNoticeOutboundTransaction: a notice whose whole body is one name, an XDR string, followed by the end
// of the record; nothing is answered. The daemons' reports to their local master that a manager went
// silent (the central manager 66, the region manager 197) are notices of this kind.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class NameNoticeOutboundTransaction : public OutboundTransAction {
public:
    NameNoticeOutboundTransaction(int code, const string& name, int destination);

    // Writes the name and ends the record; the status is the result of the last step.
    void do_command() override;
    const string& noticeName() const { return name_; }

private:
    string name_;
};

// ManagerNoticeCommand: the base of the local master's notices of a new manager: the central manager
// (CMnotifyCommand, 67), the resource manager (RESDnotifyCommand, 193) and the region manager
// (RegMgrNotifyCommand, 189). Each body is one string, the new manager's host name; nothing is answered.
//
// Only the local master (root on this host, daemon kind master) may send them. A notice switches the
// daemon to the new manager with the configuration lock held for writing: the connection's thread gives
// up its shared hold, takes the lock for writing, makes the change, then goes back to its shared hold.
// The central and resource manager notices also bring the next machine report forward, so that the new
// manager hears of this machine at once.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "startd/InboundStartd.h"

class Startd;

class ManagerNoticeCommand : public InboundStartd {
public:
    // The managers' changes are the daemon object's own frame hooks (cmChange, resdChange, regmgrChange).
    using Component = Startd;
    struct Texts {
        const char* cannot_receive;  // the name could not be read
        const char* trace;           // "@@@ ..." with the name
        const char* received;        // "...: Received new ... %s.\n"
    };

    ManagerNoticeCommand(int code, NetRecordStream* stream, Machine* peer, const Texts& texts)
        : InboundStartd(code, stream, peer), texts_(texts) {}

    void do_command() override;
    const string& managerName() const { return name_; }
    // The change itself (cmChange, resdChange, regmgrChange).
    virtual void change(Startd& daemon, const string& name) = 0;
    // Whether the next poll reports the machine at once.
    virtual bool forcesReport() const { return true; }

private:
    Texts texts_;
    string name_;
};

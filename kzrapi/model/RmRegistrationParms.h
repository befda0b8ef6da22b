// RmRegistrationParms: the parameters of a scheduler's registration request to the resource manager
// (RegisterScheduler 202): the CmdParms items (the user name and uid are the request's own claim; the
// resource manager decides on the identity the connection proved) and the unregister flag (non-zero: the
// registration is taken back). Tagged form: type 44, the CmdParms items, 44001 unregister flag (int), 0.
#pragma once

#include "kzrapi/model/CmdParms.h"

constexpr int KZ_RM_REGISTRATION_PARMS = 44;
constexpr KZ_Specification KZ_RMREGPARMS_UNREGISTER = 44001;

class RmRegistrationParms : public CmdParms {
public:
    RmRegistrationParms() : CmdParms(0) {}
    int sub_type() const override { return KZ_RM_REGISTRATION_PARMS; }
    const char* type_name() const override { return "RmRegistrationParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    int unregister() const { return unregister_; }
    void unregister(int v) { unregister_ = v; }

protected:
    int encodeOwn(KzStream& stream) override;

private:
    int unregister_ = 0;
};

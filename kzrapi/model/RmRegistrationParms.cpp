/*
 * Carries the unregister flag of a registration request as one tagged item beside those of
 * CmdParms. Any other specification falls through to CmdParms, so a further item needs a place in
 * the specs list, fetch and do_insert alike.
 */
#include "kzrapi/model/RmRegistrationParms.h"

#include "kzrapi/model/JobRoute.h"

int RmRegistrationParms::encodeOwn(KzStream& stream) {
    static const KZ_Specification specs[] = {KZ_RMREGPARMS_UNREGISTER};
    return route_variables(*this, stream, specs, 1, "virtual int RmRegistrationParms::encode(KzStream&)");
}

Element* RmRegistrationParms::fetch(KZ_Specification specification) {
    if (specification == KZ_RMREGPARMS_UNREGISTER) {
        return Element::allocate_int(unregister_);
    }
    return CmdParms::fetch(specification);
}

int RmRegistrationParms::do_insert(KZ_Specification specification, Element* value) {
    if (specification == KZ_RMREGPARMS_UNREGISTER) {
        return element_int(value, unregister_);
    }
    return CmdParms::do_insert(specification, value);
}

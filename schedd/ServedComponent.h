// The component an inbound transaction of the job manager is handed: the data pointer of its command-table
// entry (ScheddCommands.cpp), which names for each class the component of its Component type.
#pragma once

#include "kzrapi/net/TransAction.h"

template <class C>
C& served(const InboundTransAction& t) {
    return *static_cast<C*>(t.data());
}

#include "schedd/ScheddHost.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"

KzMachine* own_machine() {
    string name = KzConfig::local_host_name();
    Machine* m = Machine::find_machine(name.data(), 1);
    if (m == nullptr) {
        return nullptr;
    }
    // The machine table keeps the record; the caller gets it without a reference of its own.
    m->rel_ref("KzMachine* KwDaemon::ownMachine()");
    return dynamic_cast<KzMachine*>(m);
}

// The job manager's database connection pool, set up again at each reconfiguration when the configuration
// lives in a database.
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/DBLibrary.h"
#include "kzrdbapi/DBTrace.h"
#include "schedd/KwDaemon.h"

void KwDaemon::reinitDBConnectionPool() {
    static const char* fn = "void KwDaemon::reinitDBConnectionPool()";
    KzMasterConfig* m = KzConfig::masterConfig();
    if (m == nullptr || !(m->source_flags & KZ_SOURCE_DATABASE)) {
        return;
    }
    if (m->data_source_name.empty()) {
        dprintfx(D_STEP, "%s: odbc stanza was empty when trying to reinit db connection pool\n", fn);
        return;
    }
    dbtrace_config(1);
    dbtrace_register(vvdprintf);
    if ((DBLibrary::init("libodbc.so") & 0xff) != 0) {
        DBConnectionPool::init(m->data_source_name.data(), nullptr, nullptr, nullptr, 10, 15, nullptr,
                               nullptr);
        // The library holds itself while the pool exists.
        DBLibrary::release();
    }
    dprintfx(D_ALWAYS, "Re-initialized DBConnectionPool.\n");
}

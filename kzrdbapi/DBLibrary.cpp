#include "kzrdbapi/DBLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "kzrdbapi/DBTrace.h"

#if defined(__SANITIZE_ADDRESS__)
// The PostgreSQL ODBC driver keeps a few allocations of its own until the process ends; the leak checker
// of the sanitizer build is told not to count them in any program that loads it through this library
// (they are not ours).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:psqlodbca.so\nleak:psqlodbcw.so\n";
}
#endif

namespace {

std::mutex g_mutex;
void* g_handle = nullptr;
int g_holds = 0;
OdbcApi g_api{};
std::string g_error;
// The driver manager is never unloaded: it keeps process-wide state (its ini and driver caches) that an
// unload would strand; a later init finds it loaded again.
void* g_retained = nullptr;

template <class F>
bool resolve(void* handle, const char* symbol, F& slot) {
    void* p = ::dlsym(handle, symbol);
    if (p == nullptr) {
        g_error = std::string("the function ") + symbol + " is missing";
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

bool resolve_all(void* h) {
    return resolve(h, "SQLAllocHandle", g_api.AllocHandle) && resolve(h, "SQLFreeHandle", g_api.FreeHandle) &&
           resolve(h, "SQLSetEnvAttr", g_api.SetEnvAttr) &&
           resolve(h, "SQLSetConnectAttr", g_api.SetConnectAttr) && resolve(h, "SQLConnect", g_api.Connect) &&
           resolve(h, "SQLDriverConnect", g_api.DriverConnect) &&
           resolve(h, "SQLDisconnect", g_api.Disconnect) && resolve(h, "SQLDataSources", g_api.DataSources) &&
           resolve(h, "SQLGetInfo", g_api.GetInfo) && resolve(h, "SQLPrepare", g_api.Prepare) &&
           resolve(h, "SQLExecute", g_api.Execute) && resolve(h, "SQLExecDirect", g_api.ExecDirect) &&
           resolve(h, "SQLBindParameter", g_api.BindParameter) && resolve(h, "SQLFetch", g_api.Fetch) &&
           resolve(h, "SQLGetData", g_api.GetData) && resolve(h, "SQLNumResultCols", g_api.NumResultCols) &&
           resolve(h, "SQLRowCount", g_api.RowCount) && resolve(h, "SQLFreeStmt", g_api.FreeStmt) &&
           resolve(h, "SQLCloseCursor", g_api.CloseCursor) && resolve(h, "SQLEndTran", g_api.EndTran) &&
           resolve(h, "SQLGetDiagRec", g_api.GetDiagRec);
}

}  // namespace

int DBLibrary::init(const char* name) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_handle != nullptr) {
        ++g_holds;
        return 1;
    }
    if (name == nullptr || *name == '\0') {
        g_error = "no library name";
        return 0;
    }
    std::string file = name;
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        g_error = ::dlerror();
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0) {
            h = ::dlopen((file + ".2").c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    if (h == nullptr) {
        dbtrace(DB_TRACE_ERROR, "DBLibrary: cannot load %s: %s\n", name, g_error.c_str());
        return 0;
    }
    if (!resolve_all(h)) {
        dbtrace(DB_TRACE_ERROR, "DBLibrary: %s is not an ODBC driver manager: %s\n", name, g_error.c_str());
        ::dlclose(h);
        g_api = OdbcApi{};
        return 0;
    }
    if (h == g_retained) {
        // Loaded before: give back the loader's extra count of this dlopen.
        ::dlclose(h);
    }
    g_retained = h;
    g_handle = h;
    g_holds = 1;
    g_error.clear();
    dbtrace(DB_TRACE_SQL, "DBLibrary: %s loaded\n", name);
    return 1;
}

void DBLibrary::release() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_handle == nullptr || --g_holds > 0) {
        return;
    }
    g_handle = nullptr;
    g_holds = 0;
    g_api = OdbcApi{};
}

bool DBLibrary::loaded() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_handle != nullptr;
}

const OdbcApi& DBLibrary::odbc() {
    if (g_api.AllocHandle == nullptr) {
        // A caller without a hold: a programming fault, never the database's.
        dbtrace(DB_TRACE_ERROR, "DBLibrary: the ODBC driver manager is used before it was loaded\n");
        std::abort();
    }
    return g_api;
}

std::string DBLibrary::loadError() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_error;
}

// DBLibrary: the ODBC driver manager (unixODBC), loaded at run time by its library name, so that programs
// start and work without it as long as their configuration does not live in a database.
//
//     if ((DBLibrary::init("libodbc.so") & 0xff) == 0) { ... DBLibrary::loadError() ... }
//     ... DBConnectionPool, TxObject ...
//     DBLibrary::release();
//
// init and release count: each successful init holds the library once, release gives one hold back, and
// the library counts as unloaded when the last hold goes (it stays mapped, since the driver manager keeps
// process-wide state of its own). A connection pool holds the library while it exists.
// The functions of the driver manager are reached through DBLibrary::odbc() while a hold exists.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

// The functions of the driver manager that the library calls.
struct OdbcApi {
    decltype(&::SQLAllocHandle) AllocHandle;
    decltype(&::SQLFreeHandle) FreeHandle;
    decltype(&::SQLSetEnvAttr) SetEnvAttr;
    decltype(&::SQLSetConnectAttr) SetConnectAttr;
    decltype(&::SQLConnect) Connect;
    decltype(&::SQLDriverConnect) DriverConnect;
    decltype(&::SQLDisconnect) Disconnect;
    decltype(&::SQLDataSources) DataSources;
    decltype(&::SQLGetInfo) GetInfo;
    decltype(&::SQLPrepare) Prepare;
    decltype(&::SQLExecute) Execute;
    decltype(&::SQLExecDirect) ExecDirect;
    decltype(&::SQLBindParameter) BindParameter;
    decltype(&::SQLFetch) Fetch;
    decltype(&::SQLGetData) GetData;
    decltype(&::SQLNumResultCols) NumResultCols;
    decltype(&::SQLRowCount) RowCount;
    decltype(&::SQLFreeStmt) FreeStmt;
    decltype(&::SQLCloseCursor) CloseCursor;
    decltype(&::SQLEndTran) EndTran;
    decltype(&::SQLGetDiagRec) GetDiagRec;
};

class DBLibrary {
public:
    // Loads the driver manager by name (the dynamic loader's search). When a bare "libxxx.so" name cannot
    // be found, its run-time name "libxxx.so.2" (unixODBC's library version) is tried as well, so that a
    // machine with the run-time package alone works. Returns 1 when loaded (or already loaded), 0 when the
    // library or one of its functions cannot be found (loadError() tells why).
    static int init(const char* name);
    // Gives back one hold; the last unloads the library.
    static void release();
    // Whether the library is loaded.
    static bool loaded();
    // The driver manager's functions; only while loaded.
    static const OdbcApi& odbc();
    // Why the last init failed.
    static std::string loadError();
};

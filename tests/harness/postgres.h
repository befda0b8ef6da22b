// A private PostgreSQL server for a test: a new cluster (initdb) in the test's directory, run as the
// unprivileged postgres user (nobody where there is none) on a free port of 127.0.0.1 with trust
// authentication, and stopped when the object goes (the server also dies with the test process). Where
// the server programs are missing (/usr/lib/postgresql/*/bin) the object is not running and says why, so
// that the test can skip with that text.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

class PrivatePostgres {
public:
    // dir: an existing directory others may enter (TempDir with mode 0755); the cluster goes below it.
    explicit PrivatePostgres(const std::string& dir);
    ~PrivatePostgres();
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    bool running() const { return pid_ > 0; }
    // Why the server does not run (for GTEST_SKIP), empty when it runs.
    const std::string& reason() const { return reason_; }
    int port() const { return port_; }

    // Makes a database of that name: true on success.
    bool createDatabase(const std::string& name);
    // An odbc.ini section naming the server's database through the PostgreSQL ODBC driver.
    std::string odbcIniSection(const std::string& dsn, const std::string& database) const;

    // The directory of the server programs, empty when they are not installed.
    static std::string programDirectory();

private:
    int run_as_server_user(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log);

    std::string dir_;
    std::string bin_;
    std::string reason_;
    int port_ = -1;
    pid_t pid_ = -1;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace harness

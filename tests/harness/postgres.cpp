/*
 * Sets up a throwaway PostgreSQL cluster in the constructor and shuts its server down in the
 * destructor. The constructor finds the programs, picks the user, runs initdb and then starts
 * postgres, trying up to five ports. Every early return leaves pid_ negative and a text in
 * reason_, which is how callers learn that there is no server. Short-lived tools and the server
 * itself all start through start_as() and append to the same postgres.log.
 */
#include "tests/harness/postgres.h"

#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/harness/harness.h"

namespace harness {

namespace {

// Forks and execs program as the given user and returns the pid without waiting; the caller must
// reap it. The child reports its own failures by exit code: 126 when the user could not be
// changed, 125 when the parent was already gone, 127 when execv failed.
pid_t start_as(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& args,
               const std::string& log) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened while the child is still root, then given to the server user. O_APPEND keeps what
        // earlier programs wrote.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::fchown(fd, uid, gid);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        // After the change of user: a change of credentials clears the parent-death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(125);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

std::string PrivatePostgres::programDirectory() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        // glob sorts its matches by name and the last one is taken: with 14 and 15 installed,
        // /usr/lib/postgresql/15/bin. A directory without an executable initdb counts as not
        // installed.
        found = g.gl_pathv[g.gl_pathc - 1];
        found = found.substr(0, found.rfind('/'));
        if (::access((found + "/initdb").c_str(), X_OK) != 0) {
            found.clear();
        }
    }
    ::globfree(&g);
    return found;
}

// Waits for the program without a time limit. The result is its exit code, or -1 when fork failed
// or a signal ended it, so only 0 means success.
int PrivatePostgres::run_as_server_user(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& log) {
    pid_t pid = start_as(uid_, gid_, program, args, log);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivatePostgres::PrivatePostgres(const std::string& dir) : dir_(dir) {
    bin_ = programDirectory();
    if (bin_.empty()) {
        reason_ =
            "the PostgreSQL server programs (/usr/lib/postgresql/*/bin: initdb, postgres) are not "
            "installed";
        return;
    }
    if (::geteuid() != 0) {
        reason_ = "starting a private PostgreSQL server needs root (it runs as the postgres user)";
        return;
    }
    struct passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
        pw = ::getpwnam("nobody");
    }
    if (pw == nullptr) {
        reason_ = "there is neither a postgres nor a nobody user to run the server as";
        return;
    }
    // Must be set before the first run_as_server_user(), which takes the user from these fields.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    std::string data = dir_ + "/pgdata";
    std::string sockets = dir_ + "/pgsocket";
    ::mkdir(data.c_str(), 0700);
    ::mkdir(sockets.c_str(), 0700);
    if (::chown(data.c_str(), uid_, gid_) != 0 || ::chown(sockets.c_str(), uid_, gid_) != 0) {
        reason_ = "cannot give the server's directories to its user";
        return;
    }
    std::string log = dir_ + "/postgres.log";
    if (run_as_server_user(
            bin_ + "/initdb",
            {"-D", data, "-U", "kelda", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"}, log) != 0) {
        reason_ = "initdb failed (see " + log + ")";
        return;
    }
    // Each attempt asks for another port, so a server that could not bind its port does not end
    // the set-up. The loop stops once pid_ is set.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = free_port(SOCK_STREAM);
        // The log already holds initdb's output and that of earlier attempts. If it is 1200 bytes
        // long now, the search starts at byte 1200, so an old ready line cannot be taken for this
        // server's.
        std::size_t before = read_file(log).size();
        pid_t pid = start_as(
            uid_, gid_, bin_ + "/postgres",
            {"-D", data, "-p", std::to_string(port_), "-k", sockets, "-c", "listen_addresses=127.0.0.1", "-c",
             "fsync=off", "-c", "shared_buffers=16MB", "-c", "max_connections=40"},
            log);
        // Also true when the server has ended, so that a failed start does not use up the 60
        // seconds. ready alone therefore does not prove success.
        bool ready = eventually(
            [&] {
                std::string text = read_file(log);
                if (text.size() > before &&
                    text.find("ready to accept connections", before) != std::string::npos) {
                    return true;
                }
                int status = 0;
                return ::waitpid(pid, &status, WNOHANG) == pid;
            },
            60000, 20);
        // Read again to tell the two outcomes apart: only the ready line in this attempt's part of
        // the log makes pid the running server.
        std::string text = read_file(log);
        if (ready && text.find("ready to accept connections", before) != std::string::npos) {
            pid_ = pid;
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) {
        reason_ = "the private PostgreSQL server did not start (see " + log + ")";
    }
}

PrivatePostgres::~PrivatePostgres() {
    if (pid_ <= 0) {
        return;
    }
    // A fast shutdown: sessions are ended and the server stops cleanly.
    ::kill(pid_, SIGINT);
    // The check itself reaps the server, so SIGKILL and the blocking wait are needed only after 30
    // seconds without an end.
    bool gone = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30000, 20);
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool PrivatePostgres::createDatabase(const std::string& name) {
    if (!running()) {
        return false;
    }
    // createdb connects over TCP as kelda, the superuser initdb created; trust authentication
    // means no password is asked for. A name that already exists makes createdb fail, so the
    // answer is false.
    return run_as_server_user(bin_ + "/createdb",
                              {"-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "kelda", name},
                              dir_ + "/postgres.log") == 0;
}

// Only builds text and does not check that the server runs or the database exists. The blank line
// at the end lets several sections be joined into one file.
std::string PrivatePostgres::odbcIniSection(const std::string& dsn, const std::string& database) const {
    return "[" + dsn +
           "]\nDriver = PostgreSQL ANSI\nServername = 127.0.0.1\nPort = " + std::to_string(port_) +
           "\nDatabase = " + database + "\nUsername = kelda\n\n";
}

}  // namespace harness

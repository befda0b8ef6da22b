/*
 * Turns the calling process into a program run for an account the process already is. kzsetpenv
 * looks the account up, checks the process's three uids against it, builds the environment in
 * strings of its own, optionally changes directory and then calls execve, so success does not come
 * back to the caller. The checks come before any change to the process, so a refusal leaves it as
 * it was.
 */
#include "kzrapi/process/UserEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kLoginEnvironment = "USRENVIRON:";
constexpr const char* kLoginPath = "/usr/local/bin:/usr/bin:/bin";

// Whether entries holds a "NAME=" entry.
bool has_name(const std::vector<std::string>& entries, const std::string& name) {
    for (const std::string& e : entries) {
        // Comparing one character more than the name takes in the '=', so HOME matches "HOME=/x"
        // but not "HOMEDIR=/x".
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int kzsetpenv(const char* user, int flags, char* const* env, char* const* argv) {
    if (user == nullptr || argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int rc = ::getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
        errno = rc != 0 ? rc : ESRCH;
        return -1;
    }
    uid_t ru, eu, su;
    if (::getresuid(&ru, &eu, &su) != 0 || ru != pw.pw_uid || eu != pw.pw_uid || su != pw.pw_uid) {
        errno = EPERM;
        return -1;
    }

    std::vector<std::string> given;
    bool login = false;
    for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
        if ((flags & KZ_SETPENV_LOGIN_ENV) != 0 && std::strcmp(*e, kLoginEnvironment) == 0) {
            login = true;
            continue;
        }
        given.emplace_back(*e);
    }
    std::vector<std::string> entries;
    if (login) {
        const std::pair<const char*, const char*> account[] = {
            {"HOME", pw.pw_dir},
            {"USER", pw.pw_name},
            {"LOGNAME", pw.pw_name},
            {"SHELL", pw.pw_shell != nullptr && *pw.pw_shell != '\0' ? pw.pw_shell : "/bin/sh"},
            {"PATH", kLoginPath}};
        for (const auto& [name, value] : account) {
            if (value != nullptr && !has_name(given, name)) {
                entries.push_back(std::string(name) + "=" + value);
            }
        }
    }
    // The marker's place in env does not matter: given USRENVIRON: and PATH=/x, the result is
    // HOME, USER, LOGNAME and SHELL from the account, then PATH=/x.
    entries.insert(entries.end(), given.begin(), given.end());
    // envp borrows the buffers of entries, so entries must not change from here to execve.
    std::vector<char*> envp;
    for (std::string& e : entries) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    if ((flags & KZ_SETPENV_HOME) != 0) {
        if (pw.pw_dir == nullptr || ::chdir(pw.pw_dir) != 0) {
            if (::chdir("/") != 0) {
                return -1;
            }
        }
    }
    ::execve(argv[0], argv, envp.data());
    return -1;
}

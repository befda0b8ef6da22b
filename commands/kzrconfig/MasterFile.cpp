/*
 * Settles which database the initialisation uses and makes the master configuration file name it,
 * in a way that can be undone. The DSN location file is asked first and the master file's own
 * KeldaDB second. The new text is built in memory from the old bytes and written only when it
 * differs from them. MasterFileState carries the old bytes, the mode and the former KeldaConfig
 * target out of prepare_master_file, and the caller hands the same object to file_rollback when a
 * later step fails. Both directions write through replace_file.
 */
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/kzrconfig/kzrconfig.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MasterConfig.h"

namespace {

constexpr unsigned long long kDebug = 0x1000000;

bool read_bytes(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The loop ends on 0 at the end of the file and on -1 for a read error, so a partly read file
    // is reported as a failure and not as a shorter text.
    return n == 0;
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The file's lines with "#" put before each active line whose lower-cased text holds word (and not
// unless); the other lines stay byte for byte.
std::string comment_lines(const std::string& text, const char* word, const char* unless) {
    // The word is looked for anywhere in the line, value included, and must be given in lower case
    // because only the line is lowered. With "keldadb", the line "KeldaDB = old" becomes "#KeldaDB
    // = old".
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // The end includes the newline, so a last line without one is copied without one too.
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(start, end - start);
        std::string bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
        std::string low = lower(bare);
        bool active = !ckcommentln(bare.c_str()) && !blankline(bare.c_str()) && bare[0] != '#';
        if (active && low.find(word) != std::string::npos &&
            (unless == nullptr || low.find(unless) == std::string::npos)) {
            out += "#";
        }
        out += line;
        start = end;
    }
    return out;
}

[[noreturn]] void cannot_write(const std::string& path) {
    dprintfx(0x83, 1, 55, "%1$s: 8393-409 unable to create file %2$s.\n", dprintf_command(), path.c_str());
    std::exit(1);
}

}  // namespace

int replace_file(const std::string& path, const std::string& text, unsigned mode) {
    // The temporary file lies in the directory of path, because rename replaces a file in one step
    // only within one file system.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        return -1;
    }
    // mkstemp creates the file for its owner alone, so the wanted permissions are set before the
    // file takes its final name.
    bool ok = ::fchmod(fd, mode & 07777) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write may take fewer bytes than asked; done moves on by what was taken and the loop
        // sends the rest.
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The bytes are forced to disk before the rename, so that the name does not come to point at
    // content that was not yet stored.
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    // close stands first in the condition so that the descriptor is released even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        // unlink may set errno itself, so the value of the failed step is put back for the
        // caller's message.
        errno = saved;
        return -1;
    }
    return 0;
}

std::string defcfgloc() {
    KzMasterConfig probe;
    probe.path = KzMasterConfig::defaultPath();
    return std::string(probe.directory().data()) + "/Kelda.dsn";
}

std::string get_dsn(const char* path) {
    char* v = get_config_value(path, "DSN", 0);
    std::string dsn = v != nullptr ? v : "";
    std::free(v);
    return dsn;
}

std::string prepare_master_file(MasterFileState& state) {
    std::string location = defcfgloc();
    dprintfx(kDebug, "DEBUG - Extract DSN from file %s ...\n", location.c_str());
    std::string dsn = get_dsn(location.c_str());
    if (dsn.empty()) {
        dprintfx(kDebug, "DEBUG - No DSN found in cfglog file.\n");
    } else {
        dprintfx(kDebug, "DEBUG - %s is configured in cfgloc file.\n", dsn.c_str());
    }
    char* found = get_kelda_cfg();
    // found is copied into state.path before it is freed; without an existing file the default
    // path is where one will be created.
    state.path = found != nullptr ? found : KzMasterConfig::defaultPath().data();
    state.existed = found != nullptr;
    std::free(found);
    dprintfx(kDebug, "DEBUG - The Keldane master configuration file %s.\n",
             state.existed ? "exists" : "does not exist");
    state.mode = 0644;
    if (state.existed) {
        struct stat st {};
        if (::stat(state.path.c_str(), &st) != 0) {
            dprintfx(0x83, 1, 22, "%1$s: 8393-030 Cannot stat file %2$s.\n", dprintf_command(),
                     state.path.c_str());
            std::exit(1);
        }
        state.mode = st.st_mode & 07777;
    }

    char* db = state.existed ? get_config_value(state.path.c_str(), "KeldaDB", 0) : nullptr;
    std::string old_db = db != nullptr ? db : "";
    bool has_db = db != nullptr;
    std::free(db);
    char* cfg = state.existed ? get_config_value(state.path.c_str(), "KeldaConfig", 0) : nullptr;
    std::string config_value = cfg != nullptr ? cfg : "";
    bool has_config = cfg != nullptr;
    std::free(cfg);
    if (!config_value.empty()) {
        KzMasterConfig m;
        m.path = state.path.c_str();
        m.config_file = config_value.c_str();
        // Resolved now, while the KeldaConfig line is still active: the line is commented out
        // below, and main later loads this file when no -f was given.
        state.config_file = m.configFilePath().data();
    }

    if (dsn.empty()) {
        if (state.existed) {
            dprintfx(kDebug, "DEBUG - Checking if KeldaDB is configured in %s ...\n", state.path.c_str());
        }
        // With no DSN in the location file, KeldaDB is the last source; a missing file, a missing
        // or empty value and "none" in any case all end the command.
        if (!state.existed || !has_db || old_db.empty() || strcasecmp(old_db.c_str(), "none") == 0) {
            if (state.existed) {
                dprintfx(kDebug, "DEBUG - KeldaDB is not configured or configured to none.\n");
            }
            dprintfx(
                0x83, 59, 11,
                "%1$s: 8396-011 No Data Source Name (DSN) was provided to identify the database which will "
                "contain Keldane database tables.\n",
                dprintf_command());
            std::exit(1);
        }
        dprintfx(kDebug, "DEBUG - KeldaDB is configured.\n");
        dsn = old_db;
    } else if (!state.existed) {
        dprintfx(kDebug, "DEBUG - Creating /etc/Kelda.cfg ...\n");
        std::string text = "KeldaUserid = kelda\nKeldaGroupid = kelda\nKeldaDB = " + dsn + "\n";
        if (replace_file(state.path, text, 0644) != 0) {
            cannot_write(state.path);
        }
        dprintfx(kDebug, "DEBUG - /etc/Kelda.cfg is created.\n");
        // A file just created holds no older KeldaDB or KeldaConfig lines, so the editing below is
        // not needed.
        return dsn;
    }

    // The file exists: its bytes as they are now, once; a file that cannot be read is never rewritten.
    std::string text;
    if (!read_bytes(state.path, text)) {
        dprintfx(0x83, 26, 115, "%1$s: 8394-355 Error processing configuration file. %2$s\n",
                 dprintf_command(), (state.path + ": " + std::strerror(errno)).c_str());
        std::exit(1);
    }
    std::string current = text;
    // A DSN that was taken from KeldaDB itself compares equal here, so its line stays as it is.
    // Names that differ only in case count as equal.
    if (!has_db || strcasecmp(old_db.c_str(), dsn.c_str()) != 0) {
        dprintfx(kDebug, "DEBUG - extract configure value of KeldaDB from %s ...\n", state.path.c_str());
        if (!has_db) {
            dprintfx(kDebug, "DEBUG - KeldaDB is not configured, and will be configured to %s in %s.\n",
                     dsn.c_str(), state.path.c_str());
        } else {
            dprintfx(kDebug, "DEBUG - KeldaDB is configured to %s, and will be changed to %s.\n",
                     old_db.c_str(), dsn.c_str());
        }
        current = comment_lines(current, "keldadb", nullptr);
        // Without this newline the new assignment would be glued to an unfinished last line. "A =
        // 1\nKeldaDB = old" becomes "A = 1\n#KeldaDB = old\nKeldaDB = new\n".
        if (!current.empty() && current.back() != '\n') {
            current += '\n';
        }
        current += "KeldaDB = " + dsn + "\n";
    } else {
        dprintfx(kDebug, "DEBUG - KeldaDB is configured to %s, and match with the configuration in %s.\n",
                 old_db.c_str(), location.c_str());
    }
    if (has_config) {
        // The search for "keldaconfig" would also hit lines with the longer word
        // keldaconfigshmkey, so those are exempted.
        current = comment_lines(current, "keldaconfig", "keldaconfigshmkey");
    }
    if (current != text) {
        if (replace_file(state.path, current, state.mode) != 0) {
            cannot_write(state.path);
        }
        state.changed = true;
        // The old bytes are kept only after the write succeeded; changed and before are set
        // together, and file_rollback relies on that.
        state.before = text;
        if (has_config) {
            dprintfx(kDebug, "DEBUG - configure KeldaConfig = %s is commented in %s.\n", config_value.c_str(),
                     state.path.c_str());
        }
    }
    return dsn;
}

void file_rollback(const MasterFileState& state) {
    // An untouched file is not rewritten, but the closing message is printed in either case.
    if (state.changed && !state.path.empty()) {
        if (replace_file(state.path, state.before, state.mode) == 0) {
            dprintfx(kDebug, "DEBUG - %s is roll-back.\n", state.path.c_str());
        }
    }
    dprintfx(0x83, 61, 2, "%1$s: The database was not initialized.\n", dprintf_command());
}

/*
 * Turns the text of the master file into a KzMasterConfig record, writes a new segment key back
 * into the file, and answers single look-ups for tools. The text comes in through read_master and
 * is walked as logical lines; comments and blank lines drop out, and split_line cuts the rest at
 * '='. read passes its text to parse, whose record keeps the path from which configFilePath and
 * directory later work. saveShmKey works on the file instead of a record, and hashes what it wrote
 * the way parse hashes what it read, so the two values can be compared.
 */
#include "kzrapi/config/MasterConfig.h"

#include "kzrapi/config/ConfigFile.h"
#include "kzrapi/config/KzConfigStats.h"

#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Counting '\r' as blank lets strip-like scans treat a line from a CRLF file as blank or as a
// comment just as its LF twin.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits "Key = value": the key and the value, both stripped. False for a line without '='.
bool split_line(const std::string& line, string& key, string& value) {
    // The first '=' divides the line, so a value may hold more of them: "A = b=c" gives key "A"
    // and value "b=c".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    key = string(line.substr(0, eq).c_str());
    value = string(line.substr(eq + 1).c_str());
    key.strip();
    value.strip();
    // A line such as "= x" is refused for its empty key, but key and value have been overwritten
    // by then; use them only after true.
    return !key.empty();
}

// Reads the master configuration file under the process's rule; false with "path: reason".
bool read_master(const char* path, std::string& out, string* error) {
    std::string why;
    if (!kz_read_config_file(path, KZ_MASTER_FILE_LIMIT, out, why)) {
        if (error != nullptr) {
            *error = string(path) + ": " + why.c_str();
        }
        return false;
    }
    return true;
}

// Callers ask this before split_line, because "# a = b" also holds an '=' and would come back as a
// setting with the key "# a".
bool comment_or_blank(const std::string& line) {
    return ckcommentln(line.c_str()) || blankline(line.c_str());
}

// A line that sets KeldaConfigShmKey (any case, blanks before the key and around '=').
bool is_key_line(const std::string& line) {
    if (comment_or_blank(line)) {
        return false;
    }
    string key, value;
    return split_line(line, key, value) && strcasecmp(key.data(), "KeldaConfigShmKey") == 0;
}

// write may take fewer bytes than asked: with 60 of 100 taken, data moves on by 60 and the loop
// offers the other 40. On failure errno is left as write set it, for the caller's message.
bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Null is no comment here but counts as blank in blankline, so comment_or_blank is true for it.
int ckcommentln(const char* line) {
    if (line == nullptr) {
        return 0;
    }
    while (*line != '\0' && is_blank(*line)) {
        ++line;
    }
    return *line == '#' ? 1 : 0;
}

int blankline(const char* line) {
    if (line == nullptr) {
        return 1;
    }
    for (; *line != '\0'; ++line) {
        if (!is_blank(*line)) {
            return 0;
        }
    }
    return 1;
}

// An empty line comes back as "" and null is kept for the end: "a\n\nb" gives "a", "", "b", then
// null. A '\r' before the newline stays in the line.
char* kz_getline(FILE* fp) {
    static thread_local std::string line;
    line.clear();
    // An int, not a char, so that the byte 0xFF is not mistaken for EOF.
    int c;
    bool any = false;
    while ((c = std::fgetc(fp)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!any) {
        return nullptr;
    }
    return line.data();
}

string KzMasterConfig::defaultPath() {
    const char* env = std::getenv("KELDA_CONFIG");
    if (env != nullptr && *env != '\0') {
        return string(env);
    }
    return string(KZ_MASTER_CONFIG_PATH);
}

string KzMasterConfig::configFilePath() const {
    if (config_file.empty() || config_file[0] == '/') {
        return config_file;
    }
    // Finds the last '/'. With path "/etc/Kelda.cfg" it is at 4, so the first 5 characters,
    // "/etc/", go before a config_file of "kelda.conf". Without a slash the name is returned as
    // written.
    int slash = -1;
    for (int i = 0; i < path.length(); ++i) {
        if (path[i] == '/') {
            slash = i;
        }
    }
    return slash < 0 ? config_file : path.substr(0, slash + 1) + config_file;
}

string KzMasterConfig::directory() const {
    int slash = -1;
    for (int i = 0; i < path.length(); ++i) {
        if (path[i] == '/') {
            slash = i;
        }
    }
    if (slash < 0) {
        return string(".");
    }
    // For "/Kelda.cfg" the slash is at 0 and cutting before it would leave nothing, hence the root
    // case.
    return slash == 0 ? string("/") : path.substr(0, slash);
}

KzMasterConfig* KzMasterConfig::read(const char* path, string* error) {
    std::string text;
    if (!read_master(path, text, error)) {
        return nullptr;
    }
    return parse(text, path);
}

// The record is made with new and belongs to the caller. No text is refused: lines without '=' and
// unknown keys are passed over, and a key that is missing leaves its field at the default.
KzMasterConfig* KzMasterConfig::parse(const std::string& text, const char* path) {
    KzMasterConfig* m = new KzMasterConfig;
    m->path = path;
    // The hash covers the raw text, so a changed comment or blank changes it too.
    m->content_hash = KzConfigStats::bytes_hash(text.data(), text.size());
    string servers;
    // These follow the last line of their key and become flags after the scan. "KeldaDB = dsn"
    // followed by "KeldaDB = none" therefore ends without the database flag.
    bool have_key = false, have_db = false, have_files = false;
    kz_for_each_logical_line(text, [&](const KzLogicalLine& line) {
        string key, value;
        if (comment_or_blank(line.text) || !split_line(line.text, key, value)) {
            return;
        }
        const char* k = key.data();
        if (strcasecmp(k, "KeldaDB") == 0) {
            m->data_source_name = value;
            have_db = !value.empty() && strcasecmp(value.data(), "none") != 0;
        } else if (strcasecmp(k, "KeldaConfig") == 0) {
            m->config_file = value;
            have_files = !value.empty();
        } else if (strcasecmp(k, "KeldaConfigServers") == 0) {
            // Kept as text until the scan is over, so a later line replaces the whole list instead
            // of adding to it.
            servers = value;
        } else if (strcasecmp(k, "KeldaConfigShmKey") == 0) {
            // Base 0 reads "0x10" as 16 and "010" as 8. The value is narrowed to int, so
            // 0xFFFFFFFF becomes -1, the form that the %d in saveShmKey writes.
            m->shm_key = static_cast<int>(std::strtoll(value.data(), nullptr, 0));
            have_key = true;
        } else if (strcasecmp(k, "KeldaUserid") == 0) {
            m->user_id = value;
        } else if (strcasecmp(k, "KeldaGroupid") == 0) {
            m->group_id = value;
        } else if (strcasecmp(k, "KeldaMasterProgram") == 0) {
            m->master_program = value;
        } else if (strcasecmp(k, "KeldaConfiguratorProgram") == 0) {
            m->configurator_program = value;
        }
    });
    m->config_servers.clear();
    string word;
    // Runs one step past the last character so that the terminator closes the last word. In "cm1,
    // cm2" the comma stores cm1, the blank finds an empty word and stores nothing, and the
    // terminator stores cm2.
    for (int i = 0; i <= servers.length(); ++i) {
        char c = servers[i];
        if (c == '\0' || c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) {
                m->config_servers.insert(word);
            }
            word = "";
        } else {
            word += c;
        }
    }
    if (have_db) {
        m->source_flags |= KZ_SOURCE_DATABASE;
    }
    if (have_files) {
        m->source_flags |= KZ_SOURCE_FILES;
    }
    if (m->config_servers.size() > 0) {
        m->source_flags |= KZ_SOURCE_SERVERS;
    }
    if (have_key) {
        m->source_flags |= KZ_SOURCE_SHM_KEY;
    }
    return m;
}

// The old file is left alone until the rename; each failure before that returns with the target
// unchanged.
int KzMasterConfig::saveShmKey(int key, const string& path, string* error, unsigned long long* written_hash) {
    auto fail = [&](const string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return -1;
    };
    // A link stays a link: the file it names is the one rewritten.
    char real[PATH_MAX];
    // realpath fails for a missing file, so this function does not create one.
    if (::realpath(path.data(), real) == nullptr) {
        return fail(path + ": cannot open the file: " + std::strerror(errno));
    }
    std::string target = real;
    std::string old;
    // read_master has already filled error, so this returns directly instead of through fail.
    if (!read_master(path.data(), old, error)) {
        return -1;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        return fail(string("cannot stat ") + target.c_str() + ": " + std::strerror(errno));
    }

    // Whole logical lines go, so a key line continued over several physical lines goes entirely, and a
    // key text that continues a comment stays (it is part of the comment).
    std::string text;
    text.reserve(old.size() + 40);
    kz_for_each_logical_line(old, [&](const KzLogicalLine& line) {
        if (!is_key_line(line.text)) {
            // Copies the original bytes by offset, not line.text, which keeps continuations and
            // line ends as they were.
            text.append(old, line.begin, line.end - line.begin);
        }
    });
    // Without its own line end the last line would run into the key line.
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    // A last line ending in a backslash would continue into the key line: an empty line ends it first.
    std::size_t last = text.size() >= 2 ? text.size() - 2 : 0;
    // In a CRLF file the '\r' stands between the backslash and the newline: for "a\\\r\n" last
    // goes from 2 to 1, where the backslash is.
    if (!text.empty() && text[last] == '\r' && last > 0) {
        --last;
    }
    if (!text.empty() && text[last] == '\\') {
        text += '\n';
    }
    char line[64];
    std::snprintf(line, sizeof line, "KeldaConfigShmKey = %d\n", key);
    text += line;

    // mkstemp replaces the six X in place, so tmp holds the real name afterwards. Being in the
    // target's directory keeps the rename within one file system, which rename requires.
    std::string tmp = target + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        return fail(string("cannot create a file beside ") + target.c_str() + ": " + std::strerror(errno));
    }
    // mkstemp creates the file with mode 0600; without this other accounts could lose their access
    // to the configuration.
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    if (ok && ::geteuid() == 0) {
        // Keep the owner as well; only root can give the file away.
        ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
    }
    // The data is synced before the rename, so that the name does not come to point at content
    // that a crash could still lose.
    ok = ok && write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // close and unlink may overwrite errno; the message needs the value of the step that failed.
    int saved = errno;
    // close stands first in the expression so that it runs even when ok is already false.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(string("cannot write ") + target.c_str() + ": " + std::strerror(saved));
    }
    std::size_t slash = target.rfind('/');
    std::string dir = slash == 0 ? std::string("/") : target.substr(0, slash);
    // Syncing the directory makes the rename itself durable. The new file is already in place, so
    // a failure here does not change the result.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (written_hash != nullptr) {
        *written_hash = KzConfigStats::bytes_hash(text.data(), text.size());
    }
    return 0;
}

// Tests existence, not read permission, so a path can be returned that the caller cannot open. The
// caller frees the copy.
char* get_kelda_cfg() {
    string p = KzMasterConfig::defaultPath();
    if (::access(p.data(), F_OK) != 0) {
        return nullptr;
    }
    return ::strdup(p.data());
}

char* get_config_value(const char* path, const char* key, int) {
    std::string text;
    if (path == nullptr || key == nullptr || !read_master(path, text, nullptr)) {
        return nullptr;
    }
    char* found = nullptr;
    kz_for_each_logical_line(text, [&](const KzLogicalLine& line) {
        string k, v;
        if (comment_or_blank(line.text) || !split_line(line.text, k, v) || strcasecmp(k.data(), key) != 0) {
            return;
        }
        // A later line replaces the earlier copy; freeing null on the first match does nothing.
        std::free(found);
        found = ::strdup(v.data());
    });
    return found;
}

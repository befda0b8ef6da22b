#include "kzrapi/config/MasterConfig.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits "Key = value": the key and the value, both stripped. False for a line without '='.
bool split_line(const std::string& line, string& key, string& value) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    key = string(line.substr(0, eq).c_str());
    value = string(line.substr(eq + 1).c_str());
    key.strip();
    value.strip();
    return !key.empty();
}

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const char* path, std::string& out, string* error) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) {
            *error = string("cannot open ") + path + ": " + std::strerror(errno);
        }
        return false;
    }
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error != nullptr) {
                *error = string("cannot read ") + path + ": " + std::strerror(errno);
            }
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// The lines of a text, each without its line end.
template <class F>
void for_each_line(const std::string& text, F fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        fn(text.substr(start, end - start));
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }
}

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

char* kz_getline(FILE* fp) {
    static thread_local std::string line;
    line.clear();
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
    return slash == 0 ? string("/") : path.substr(0, slash);
}

KzMasterConfig* KzMasterConfig::read(const char* path, string* error) {
    std::string text;
    if (!read_file(path, text, error)) {
        return nullptr;
    }
    KzMasterConfig* m = new KzMasterConfig;
    m->path = path;
    string servers;
    bool have_key = false, have_db = false, have_files = false;
    for_each_line(text, [&](const std::string& line) {
        string key, value;
        if (comment_or_blank(line) || !split_line(line, key, value)) {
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
            servers = value;
        } else if (strcasecmp(k, "KeldaConfigShmKey") == 0) {
            m->shm_key = static_cast<int>(std::strtoll(value.data(), nullptr, 0));
            have_key = true;
        } else if (strcasecmp(k, "KeldaUserid") == 0) {
            m->user_id = value;
        } else if (strcasecmp(k, "KeldaGroupid") == 0) {
            m->group_id = value;
        }
    });
    m->config_servers.clear();
    string word;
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

int KzMasterConfig::saveShmKey(int key, const string& path, string* error) {
    std::string old;
    if (!read_file(path.data(), old, error)) {
        return -1;
    }
    struct stat st {};
    if (::stat(path.data(), &st) != 0) {
        if (error != nullptr) {
            *error = string("cannot stat ") + path + ": " + std::strerror(errno);
        }
        return -1;
    }

    std::string text;
    text.reserve(old.size() + 40);
    std::size_t start = 0;
    while (start < old.size()) {
        std::size_t nl = old.find('\n', start);
        std::size_t end = nl == std::string::npos ? old.size() : nl + 1;
        std::string line = old.substr(start, end - start);
        std::string bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
        if (!is_key_line(bare)) {
            text += line;
        }
        start = end;
    }
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    char line[64];
    std::snprintf(line, sizeof line, "KeldaConfigShmKey = %d\n", key);
    text += line;

    std::string tmp = std::string(path.data()) + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        if (error != nullptr) {
            *error = string("cannot create a file beside ") + path + ": " + std::strerror(errno);
        }
        return -1;
    }
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    if (ok && ::geteuid() == 0) {
        // Keep the owner as well; only root can give the file away.
        ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
    }
    ok = ok && write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.data()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        if (error != nullptr) {
            *error = string("cannot write ") + path + ": " + std::strerror(saved);
        }
        return -1;
    }
    std::string dir = path.data();
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

char* get_kelda_cfg() {
    string p = KzMasterConfig::defaultPath();
    if (::access(p.data(), F_OK) != 0) {
        return nullptr;
    }
    return ::strdup(p.data());
}

char* get_config_value(const char* path, const char* key, int) {
    std::string text;
    if (path == nullptr || key == nullptr || !read_file(path, text, nullptr)) {
        return nullptr;
    }
    char* found = nullptr;
    for_each_line(text, [&](const std::string& line) {
        string k, v;
        if (comment_or_blank(line) || !split_line(line, k, v) || strcasecmp(k.data(), key) != 0) {
            return;
        }
        std::free(found);
        found = ::strdup(v.data());
    });
    return found;
}

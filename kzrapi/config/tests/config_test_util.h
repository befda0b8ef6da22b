// Helpers of the configuration tests: the example of docs/configuration.md, temporary files, and a dump of
// a whole configuration for comparisons.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanzaSet.h"

namespace cfgtest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything that can be read from fd up to its end.
inline std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The configuration of the "small-cluster" example in docs/configuration.md.
inline std::string example_config() {
    std::string doc = read_file(std::string(KELDA_SOURCE_DIR) + "/docs/configuration.md");
    std::size_t mark = doc.find("<!-- example: small-cluster -->");
    std::size_t start = doc.find("```\n", mark);
    std::size_t end = doc.find("```\n", start + 4);
    if (mark == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return std::string();
    }
    return doc.substr(start + 4, end - start - 4);
}

// A directory of its own under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kelda-config-test.XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::perror("rm");
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True when path and every directory above it are root's and writable by no group and no other user.
inline bool root_only_chain(std::string path) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        if (path == "/") {
            return true;
        }
        std::size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

// A directory of its own that only root could have written (/tmp is everybody's, so it lies elsewhere:
// under the first of /run, /var/lib and /var/cache whose directories are root's own), with the given
// mode, removed with everything in it at the end. made() is false when the machine has no such place.
class RootOnlyDir {
public:
    explicit RootOnlyDir(mode_t mode = 0755) {
        for (const char* base : {"/run", "/var/lib", "/var/cache"}) {
            if (!root_only_chain(base)) {
                continue;
            }
            std::string name = std::string(base) + "/kelda-config-test.XXXXXX";
            if (::mkdtemp(name.data()) != nullptr) {
                path_ = name;
                ::chmod(path_.c_str(), mode);
                return;
            }
        }
    }
    ~RootOnlyDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::perror("rm");
            }
        }
    }
    RootOnlyDir(const RootOnlyDir&) = delete;
    RootOnlyDir& operator=(const RootOnlyDir&) = delete;
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Every stanza of a configuration with every value as a stanza of its kind sees it, one line each.
inline std::string dump(const std::function<const KzStanzaTree*(int)>& tree_of) {
    std::string out;
    for (int kind : KzStanzaSet::kKinds) {
        const KzStanzaTree* t = tree_of(kind);
        BT_Path cursor(const_cast<BTree*>(&t->tree));
        BT_Path::PathVector path;
        for (void* e = cursor.locate_first(path); e != nullptr; e = cursor.locate_next(path)) {
            KzStanza* s = static_cast<KzStanza*>(e);
            out += std::string(KzKeywords::kind_word(kind)) + " " + s->name().data() +
                   " children=" + std::to_string(s->child_count()) + "\n";
            unsigned scope = KzKeywords::scope_of_kind(kind);
            for (int i = 0; i < KW_COUNT; ++i) {
                const KzKeyword& k = KzKeywords::get(static_cast<KzKw>(i));
                if (k.scopes & scope) {
                    out += std::string("  ") + k.name + " = " + s->value_text(k.id).data() + "\n";
                }
            }
        }
    }
    return out;
}

inline std::string dump(KzStanzaSet& set) {
    return dump([&](int kind) -> const KzStanzaTree* { return set.tree(kind); });
}

inline std::string dump_process() {
    return dump([](int kind) -> const KzStanzaTree* { return KzConfig::select_tree(kind); });
}

}  // namespace cfgtest

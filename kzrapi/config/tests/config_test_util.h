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

/*
 * Splits a topology file into two temporary files that the initialisation can load. Each label
 * line chooses where the lines after it go: into the configuration text, into the administration
 * file, or nowhere. The configuration text is gathered in memory and written last, because it must
 * name the administration file if that received anything. The two global names tell the cleanup
 * code what to remove.
 */
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/kzrconfig/kzrconfig.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MasterConfig.h"

// Plain arrays, so that the signal handler in main.cpp can read them; an empty first character
// means there is no file to remove.
char topology_config[4096];
char topology_admin[4096];

namespace {

// The label of a label line and the text after the character that ends it.
void split_label(const char* line, std::string& label, std::string& trailing) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    const char* end = p;
    while (*end != '\0' && *end != ' ' && *end != '\t' && *end != ':') {
        ++end;
    }
    label.assign(p, static_cast<std::size_t>(end - p));
    // For "kz-config: A = 1" the label is "kz-config" and the trailing text is " A = 1".
    trailing = *end != '\0' ? std::string(end + 1) : std::string();
}

}  // namespace

int is_label_line(const char* line) {
    if (line == nullptr || ckcommentln(line) || line[0] == '#' || blankline(line)) {
        return 0;
    }
    // The colon may stand anywhere in the line, so a line with a colon inside a stanza ends that
    // stanza.
    return std::strchr(line, ':') != nullptr ? 1 : 0;
}

int gen_tmp_configs(const char* topology, const char* config, const char* admin) {
    static const char* fn = "int gen_tmp_configs(const char*, const char*, const char*)";
    FILE* in = std::fopen(topology, "r");
    if (in == nullptr) {
        // A topology file that was asked for and cannot be read stops the initialisation.
        dprintfx(D_ALWAYS, "%s: Cannot read the topology file %s: %s\n", dprintf_command(), topology,
                 std::strerror(errno));
        return -1;
    }
    std::string text;
    int count = 0;
    int regions = 0;
    enum { NONE, CONFIG, ADMIN } target = NONE;
    FILE* out = nullptr;
    char* line;
    while ((line = kz_getline(in)) != nullptr) {
        if (!is_label_line(line)) {
            if (target == CONFIG) {
                text += line;
                text += "\n";
            } else if (target == ADMIN) {
                // out is open exactly while target is ADMIN: a label line closes it, and only the
                // kz-regions branch opens it again.
                std::fprintf(out, "%s\n", line);
            }
            continue;
        }
        if (out != nullptr) {
            std::fclose(out);
            out = nullptr;
        }
        std::string label, trailing;
        split_label(line, label, trailing);
        if (strcasecmp(label.c_str(), "kz-config") == 0 || strcasecmp(label.c_str(), "kz-setup") == 0) {
            text += "# Automatically generated from stanza " + label + " of file " + topology + ".\n";
            // kz-setup text is copied but not counted, so a topology file with nothing else gives
            // 0 and main does not load the result.
            if (strcasecmp(label.c_str(), "kz-config") == 0) {
                ++count;
            }
            text += "# " + label + ":\n";
            if (!trailing.empty()) {
                text += trailing + "\n";
            }
            target = CONFIG;
        } else if (strcasecmp(label.c_str(), "kz-regions") == 0) {
            // Append mode lets a second kz-regions stanza follow the first in the same file.
            out = std::fopen(admin, "a+");
            if (out == nullptr) {
                dprintfx(0x83, 1, 55, "%1$s: 8393-409 unable to create file %2$s.\n", fn, admin);
                std::fclose(in);
                return -1;
            }
            std::fprintf(out, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(),
                         topology);
            ++count;
            ++regions;
            std::fprintf(out, "%s: ", label.c_str());
            if (!trailing.empty()) {
                std::fputs(trailing.c_str(), out);
            }
            std::fputs("\n", out);
            target = ADMIN;
        } else {
            target = NONE;
        }
    }
    if (out != nullptr) {
        std::fclose(out);
    }
    std::fclose(in);
    // The administration file is named whenever it received a stanza, and only then.
    if (regions > 0) {
        text += std::string("ADMIN_FILE = ") + admin + "\n";
    }
    FILE* cfg = std::fopen(config, "a+");
    if (cfg != nullptr) {
        std::fwrite(text.data(), 1, text.size(), cfg);
        std::fclose(cfg);
    }
    return count;
}

void atexit_cleanup_tmp_config() {
    if (topology_config[0] != '\0') {
        ::unlink(topology_config);
        // Emptying the name makes a second call, or a signal arriving afterwards, leave the path
        // alone.
        topology_config[0] = '\0';
    }
    if (topology_admin[0] != '\0') {
        ::unlink(topology_admin);
        topology_admin[0] = '\0';
    }
}

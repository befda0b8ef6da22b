/*
 * Finds a catalog file, parses it into a map keyed by (set, number) and serves lookups from it.
 * MsgCatalog::open tries the paths from candidates in order and gives the first readable file to
 * parse, which joins continued lines, follows the $set directives and stores each unescaped
 * message with put. kz_catgets puts the caller's default text in place of a null catalog or an
 * absent entry.
 */
#include "kzrapi/base/MsgCatalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes are appended to out, which may hold part of the file when a read error gives false; open
// therefore uses a fresh string for each path.
bool read_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The text of a message line after its number: escapes resolved.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A backslash with nothing after it stands for itself.
        if (c != '\\' || i + 1 == s.size()) {
            out += c;
            continue;
        }
        char e = s[++i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, so "\d" stays "\d".
                out += '\\';
                out += e;
                break;
        }
    }
    return out;
}

// The order is the search order: NLSPATH templates first, then the two fixed directories. A name
// with a '/' is its own only candidate.
std::vector<std::string> candidates(const char* name) {
    std::vector<std::string> out;
    if (std::strchr(name, '/') != nullptr) {
        out.emplace_back(name);
        return out;
    }
    const char* lang = std::getenv("LANG");
    if (lang == nullptr || *lang == '\0') {
        lang = "C";
    }
    if (const char* nlspath = std::getenv("NLSPATH")) {
        std::string all(nlspath);
        size_t start = 0;
        // With NLSPATH "/a/%N:/b/%L/%N", LANG unset and the name x.cat, this gives /a/x.cat and
        // /b/C/x.cat. Empty templates give no path.
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) {
                end = all.size();
            }
            std::string tmpl = all.substr(start, end - start);
            std::string path;
            for (size_t i = 0; i < tmpl.size(); ++i) {
                // Any other letter after '%' is dropped together with the '%'; a '%' at the very
                // end is kept.
                if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
                    char k = tmpl[++i];
                    if (k == 'N') {
                        path += name;
                    } else if (k == 'L') {
                        path += lang;
                    } else if (k == '%') {
                        path += '%';
                    }
                } else {
                    path += tmpl[i];
                }
            }
            if (!path.empty()) {
                out.push_back(path);
            }
            start = end + 1;
        }
    }
    out.push_back(std::string("/etc/kelda/nls/") + name);
    out.push_back(std::string("/usr/share/kelda/nls/") + name);
    return out;
}

}  // namespace

// The caller owns the result. Messages before the first valid $set belong to set 1.
MsgCatalog* MsgCatalog::parse(const char* text, int length) {
    MsgCatalog* cat = new MsgCatalog();
    std::string all(text, length);
    int set = 1;
    size_t pos = 0;
    std::string line;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string part = all.substr(pos, end - pos);
        pos = end + 1;
        // The carriage return goes first, or it would hide a continuation backslash in a file with
        // CR LF line ends.
        if (!part.empty() && part.back() == '\r') {
            part.pop_back();
        }
        // A line ending in one backslash continues on the next line.
        size_t backslashes = 0;
        // Only an odd count continues the line: two backslashes are one escaped backslash, while
        // with three the last one joins the next line.
        while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 1) {
            part.pop_back();
            line += part;
            // On the last line there is nothing to join, so what has been gathered is used as it
            // is.
            if (pos < all.size()) {
                continue;
            }
        } else {
            line += part;
        }
        std::string l;
        // The swap also empties line for the next message.
        l.swap(line);
        size_t i = 0;
        while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) {
            ++i;
        }
        if (i == l.size() || l[i] == '#') {
            continue;
        }
        if (l.compare(i, 4, "$set") == 0) {
            char* stop;
            long v = std::strtol(l.c_str() + i + 4, &stop, 10);
            // "$set 31" applies to the messages that follow; a missing number or one outside 1 to
            // 99999 leaves the current set in force.
            if (stop != l.c_str() + i + 4 && v > 0 && v < 100000) {
                set = static_cast<int>(v);
            }
            continue;
        }
        if (l[i] == '$') {
            continue;  // other directives are comments
        }
        if (l[i] < '0' || l[i] > '9') {
            continue;
        }
        char* stop;
        long number = std::strtol(l.c_str() + i, &stop, 10);
        size_t after = stop - l.c_str();
        // The number must be 1 to 999999 and end at a blank or the line end, so "12abc" is
        // skipped.
        if (number <= 0 || number >= 1000000 || (after < l.size() && l[after] != ' ' && l[after] != '\t')) {
            continue;
        }
        if (after < l.size()) {
            // "5  text" thus keeps one leading blank, and a bare "5" stores an empty text.
            ++after;  // one separating blank; the rest belongs to the text
        }
        std::string msg = unescape(l.substr(after));
        cat->put(set, static_cast<int>(number), msg.c_str());
    }
    return cat;
}

MsgCatalog* MsgCatalog::open(const char* name, const char* program) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    // The first file that can be read wins; later ones are not merged into it.
    for (const std::string& path : candidates(name)) {
        std::string text;
        if (!read_file(path, text)) {
            continue;
        }
        MsgCatalog* cat = parse(text.data(), static_cast<int>(text.size()));
        cat->path_ = path.c_str();
        cat->program_ = program ? program : "";
        return cat;
    }
    return nullptr;
}

// The pointer leads into the map entry: it lasts until put changes that entry or the catalog is
// deleted.
const char* MsgCatalog::get(int set, int number) const {
    auto it = texts_.find({set, number});
    return it == texts_.end() ? nullptr : it->second.c_str();
}

void MsgCatalog::put(int set, int number, const char* text) {
    // A repeated (set, number) replaces the earlier text.
    texts_[{set, number}] = text;
}

const char* kz_catgets(const MsgCatalog* catalog, int set, int number, const char* default_text) {
    if (catalog == nullptr) {
        return default_text;
    }
    const char* t = catalog->get(set, number);
    // An empty catalog text counts as found and replaces the default.
    return t ? t : default_text;
}

// A message catalog: texts by (set, number) that replace the default texts built into the programs.
//
// Catalog files are plain text (format in README.md):
//     # comment
//     $set 31
//     2 %1$s: Failed to route %2$s (%3$ld) in %4$s\n
// A catalog name without a '/' is looked up through NLSPATH (its templates with %N for the name, %L for
// LANG) and then in the directories /etc/kelda/nls and /usr/share/kelda/nls.
#pragma once

#include <map>
#include <utility>

#include "kzrapi/base/kzstring.h"

class MsgCatalog {
public:
    MsgCatalog() = default;

    // Reads a catalog file; null when it cannot be found or read (the defaults then stand).
    static MsgCatalog* open(const char* name, const char* program = nullptr);
    // Parses catalog text; lines it cannot use are skipped.
    static MsgCatalog* parse(const char* text, int length);

    // The text of (set, number), or null.
    const char* get(int set, int number) const;
    void put(int set, int number, const char* text);
    int size() const { return static_cast<int>(texts_.size()); }

    const string& path() const { return path_; }
    const string& program() const { return program_; }

private:
    std::map<std::pair<int, int>, string> texts_;
    string path_;
    string program_;
};

// The catalog text of (set, number), or default_text when the catalog is null or lacks it.
const char* kz_catgets(const MsgCatalog* catalog, int set, int number, const char* default_text);

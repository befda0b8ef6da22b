// The reader of Kelda's configuration files (the format is docs/configuration.md).
//
// A file holds top-level "KEYWORD = value" lines (the cluster's settings) and stanza blocks:
//     class small {
//         WALL_CLOCK_LIMIT = 1:00:00
//     }
//     machine node1 {
//         adapter eth0 {
//             INTERFACE_ADDRESS = 10.0.0.11
//         }
//     }
// The reader checks everything (keywords, values, stanza kinds and names, references between stanzas) and
// reports every fault with its file, line and reason; a configuration with any fault is refused as a
// whole: parse() fills the set only when there is none. Values are resolved when read: a stanza without a
// setting takes its kind's "default" stanza's (classes, users, groups, adapters, regions,
// multiclusters), a machine its machine group's and then the top level's, and then the built-in default;
// $(NAME) in a value stands for the value of keyword NAME in the same stanza (or where it inherits it
// from).
#pragma once

#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/config/ConfigStringContainer.h"
#include "kzrapi/config/KzStanzaSet.h"

struct KzConfigError {
    string file;
    int line = 0;  // 0: the fault concerns the whole file
    string reason;
    // "file:line: reason", or "file: reason".
    string text() const;
};

// One stanza of a configuration as it was written: what the configuration database keeps. The top level is
// the stanza of kind KZ_CLUSTER_STANZA with an empty name; an adapter names its machine by that machine's
// index in the same list.
struct KzRawStanza {
    int kind = 0;
    string name;
    int parent = -1;
    // (keyword name, value text as written, $(...) unexpanded), in keyword order.
    std::vector<std::pair<string, string>> values;
};

class KzConfigParser {
public:
    // At most this many faults are reported; the reading stops after them.
    static constexpr int kMaxErrors = 100;

    KzConfigParser();
    ~KzConfigParser();
    KzConfigParser(const KzConfigParser&) = delete;
    KzConfigParser& operator=(const KzConfigParser&) = delete;

    // Reads the configuration file at path (and the ADMIN_FILE it names). Returns the number of faults;
    // when it is 0 the stanzas are in out (which must be empty) and the assignments, as written, in the
    // two records (when given).
    int parse(const string& path, KzStanzaSet& out, ConfigStringContainer* non_expandable = nullptr,
              ConfigStringContainer* expandable = nullptr);
    // The same for a text (name stands for the file in messages; ADMIN_FILE is read from disk).
    int parseText(const string& text, const string& name, KzStanzaSet& out,
                  ConfigStringContainer* non_expandable = nullptr,
                  ConfigStringContainer* expandable = nullptr);

    // The same for several files read as one configuration, in order (kzrconfig -i -f); an ADMIN_FILE
    // that is one of them is not read twice.
    int parseFiles(const std::vector<string>& paths, KzStanzaSet& out,
                   ConfigStringContainer* non_expandable = nullptr,
                   ConfigStringContainer* expandable = nullptr);
    // The same for a configuration kept as raw stanzas (read from the configuration database); name stands
    // for the source in messages. ADMIN_FILE is kept as a value but not read: the stanzas of that file
    // are in the list already.
    int parseRaw(const std::vector<KzRawStanza>& stanzas, const string& name, KzStanzaSet& out,
                 ConfigStringContainer* non_expandable = nullptr,
                 ConfigStringContainer* expandable = nullptr);
    // After a reading without faults: every stanza as written (the top level first, then by kind and
    // name, each machine's adapters after it), as a configuration database keeps it.
    const std::vector<KzRawStanza>& rawStanzas() const { return raw_; }

    const std::vector<KzConfigError>& errors() const { return errors_; }
    // Every fault, one per line.
    string errorText() const;
    // The files read, in order, and the hash (KzConfigStats::bytes_hash) of the content read from each.
    const std::vector<string>& files() const { return files_; }
    const std::vector<unsigned long long>& hashes() const { return hashes_; }

private:
    struct Impl;
    // One reading: a fresh state, the reading step (a file or a text), the checks, and on any fault
    // nothing kept.
    int run(const string& name, const std::function<void(Impl&)>& read, KzStanzaSet& out,
            ConfigStringContainer* non_expandable, ConfigStringContainer* expandable);

    Impl* impl_;
    std::vector<KzConfigError> errors_;
    std::vector<string> files_;
    std::vector<unsigned long long> hashes_;
    std::vector<KzRawStanza> raw_;
};

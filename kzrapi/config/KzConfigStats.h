// KzConfigStats: where a configuration came from, so that a later run can tell whether it is still the
// one in force: the source (the master configuration file's source flags), the master configuration
// file's path and a hash of its content, for configuration files each file's path and content hash, and
// for a configuration read from the configuration database the generation it had (raised by every change).
//
// Reference counted (a Context). Wire form: type KZ_CONTEXT (17), then the items 43001 source flags
// (int), 43002 master file path (string), 43003 master file hash (64-bit), 43004 file paths (array),
// 43005 file hashes (array of hex texts), 43006 time taken (64-bit seconds), 43007 database generation
// (64-bit, -1 for a configuration that is not from the database), then 0.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

constexpr KZ_Specification KZ_CFG_STATS_FIRST = 43001;

class KzConfigStats : public Context {
public:
    KzConfigStats();
    ~KzConfigStats() override;

    const char* type_name() const override { return "KzConfigStats"; }

    int source_flags = 0;
    string master_path;
    unsigned long long master_hash = 0;
    Vector<string> files;
    Vector<string> file_hashes;
    long long taken = 0;
    long long generation = -1;

    // The path text that names the master configuration file.
    const string& path() const { return master_path; }
    // Adds a configuration file with the hash of its present content.
    void add_file(const string& path);
    // 1 when the master configuration file's content is no longer the one recorded.
    int isMasterFileChanged() const;
    // 1 when the two records differ in source, master file, configuration files or database generation.
    int differs(const KzConfigStats& other) const;

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

    // FNV-1a 64 of a file's content; 0 when it cannot be read (under the process's file rule).
    static unsigned long long file_hash(const char* path);
    static unsigned long long bytes_hash(const void* data, unsigned long long length);
};

// The master configuration file: /etc/Kelda.cfg, or the file that KELDA_CONFIG names. It tells every
// program where the configuration lives and which shared-memory key holds it.
//
// Format: lines "Key = value"; keys are matched without regard to case; lines whose first non-blank
// character is '#' and blank lines carry nothing; unknown keys are left to other tools. When a key stands
// twice the last line counts. A line that ends in a backslash continues on the next one, as in the
// configuration files (ConfigFile.h): both readers see the same logical lines.
//
//   KeldaConfig = /etc/kelda/kelda.conf      configuration file (source flag 2)
//   KeldaDB = kelda_dsn                      configuration database, by its ODBC data source name
//                                            (source flag 1; "none" means no database)
//   KeldaConfigServers = cm1 cm2             masters whose configuration service serves it (flag 4)
//   KeldaConfigShmKey = 1262833153           key of the configuration segment (flag 8)
//   KeldaUserid = kelda                      administrator account
//   KeldaGroupid = kelda                     its group
//   KeldaMasterProgram = /opt/kelda/bin/Kelda_master   the master daemon's program (the configurator's -u)
//   KeldaConfiguratorProgram = /usr/bin/Kelda_configurator   the configurator that kzrctl runs (rmshm, and
//                                            the registered hosts' -u); empty: that default
#pragma once

#include <cstdio>
#include <string>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

// Source flags of the master configuration record.
constexpr int KZ_SOURCE_DATABASE = 1;
constexpr int KZ_SOURCE_FILES = 2;
constexpr int KZ_SOURCE_SERVERS = 4;
constexpr int KZ_SOURCE_SHM_KEY = 8;

// The default path of the master configuration file.
constexpr const char* KZ_MASTER_CONFIG_PATH = "/etc/Kelda.cfg";

struct KzMasterConfig {
    KzMasterConfig() : config_servers(0, 5) {}

    int source_flags = 0;
    string data_source_name;  // KeldaDB
    string config_file;       // KeldaConfig, as written
    Vector<string> config_servers;
    int shm_key = 0;
    string user_id;               // KeldaUserid
    string group_id;              // KeldaGroupid
    string master_program;        // KeldaMasterProgram
    string configurator_program;  // KeldaConfiguratorProgram
    // The master configuration file that was read, and the hash (KzConfigStats::bytes_hash) of the text
    // this record was read from.
    string path;
    unsigned long long content_hash = 0;

    // The configuration file's path: as written when absolute, else relative to the master file's
    // directory.
    string configFilePath() const;

    // The directory of the master configuration file ("." for a bare name).
    string directory() const;

    // Reads a master configuration file under the process's file rule (ConfigFile.h); null (with the
    // reason in error) when it cannot be read.
    static KzMasterConfig* read(const char* path, string* error = nullptr);
    // The record of a master configuration file's text.
    static KzMasterConfig* parse(const std::string& text, const char* path);
    // The path of the master configuration file of this process: KELDA_CONFIG when set and not empty,
    // else /etc/Kelda.cfg.
    static string defaultPath();

    // Records a new segment key in the master configuration file at path: every "KeldaConfigShmKey = ..."
    // line is removed, the other lines stay byte for byte, and "KeldaConfigShmKey = <key>" becomes the
    // last line. The new content is written to a temporary file beside the old one and renamed over it
    // (keeping the old file's permissions), so a crash leaves the old or the new file, never a torn one;
    // when path is a symbolic link, the file it names is rewritten and the link stays. When the file
    // cannot be read nothing is written. 0 on success, -1 on failure (reason in error); written_hash
    // (when given) receives the hash of the text written.
    static int saveShmKey(int key, const string& path, string* error = nullptr,
                          unsigned long long* written_hash = nullptr);
};

// Helpers of the tools that edit the master configuration file.
// A heap copy (malloc) of the master configuration file's path when the file exists, else null.
char* get_kelda_cfg();
// A heap copy (malloc) of the value of key in the file at path (the last line that sets it), else null.
char* get_config_value(const char* path, const char* key, int unused);
// Non-zero for a line whose first non-blank character is '#', and for a line of white space only.
int ckcommentln(const char* line);
int blankline(const char* line);
// The next line of fp without its line end (a buffer of the caller's thread, overwritten by the next
// call), or null at the end.
char* kz_getline(FILE* fp);

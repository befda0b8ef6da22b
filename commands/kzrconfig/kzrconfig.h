// kzrconfig's parts: the option words, the assignments of -c, the topology file and its temporary files,
// and the master configuration file's update with its rollback.
#pragma once

#include <string>
#include <vector>

// ---- Assignments.

// Turns the -c words into one "keyword=value" entry per assignment, so that a value may hold blanks and
// the operators !=, >= and <= (the words "a=1" and "2" give "a=1 2 "); null when the words hold no sound
// list of assignments. A new NULL-terminated array of new texts (malloc).
char** strings_convert(char** words, char separator);

// ---- The yes-or-no question.

// Reads the administrator's answer from standard input: 1 for y, 0 for n. Other answers ask again ("Enter
// y or n: "); the end of the input is a no.
int ask_yes_no();

// ---- The topology file.

// Names of the temporary configuration and administration files (empty when none).
extern char topology_config[4096];
extern char topology_admin[4096];

// 1 for a label line of a topology file: not a comment, not blank, holding a colon.
int is_label_line(const char* line);
// Converts the kz-config and kz-setup stanzas of the topology file into the configuration file config
// and the kz-regions stanzas into the administration file admin. The number of kz-config and kz-regions
// stanzas; -1 when the topology file cannot be read or the administration file cannot be opened (the
// message printed; the configuration file is then left empty).
int gen_tmp_configs(const char* topology, const char* config, const char* admin);
// Removes the temporary files and empties their names.
void atexit_cleanup_tmp_config();

// ---- The master configuration file.

// The data source name that the DSN location file at path names ("DSN = name"), empty when none.
std::string get_dsn(const char* path);
// The DSN location file: Kelda.dsn beside the master configuration file.
std::string defcfgloc();

// What was there before this run changed the master configuration file, to put back after a failure.
struct MasterFileState {
    std::string path;
    bool existed = false;
    bool changed = false;
    std::string before;  // the file's bytes before the first change
    unsigned mode = 0644;
    // The configuration file that KeldaConfig named before the change (relative to the file's
    // directory), empty when none.
    std::string config_file;
};

// Finds the data source name and brings the master configuration file to name it (KeldaDB), with any
// KeldaConfig line commented out; the former content is kept in state. Prints the reason and exits (1)
// when there is no data source name or the file cannot be read, created or written.
std::string prepare_master_file(MasterFileState& state);
// Puts the former content back (byte for byte, with its mode) when this run changed the file, and prints
// "The database was not initialized.".
void file_rollback(const MasterFileState& state);
// Writes text to path through a temporary file renamed over it, with the given mode: 0, or -1 (errno).
int replace_file(const std::string& path, const std::string& text, unsigned mode);

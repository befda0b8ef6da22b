// Reading the files of the configuration: the master configuration file, the configuration file and the
// ADMIN_FILE it names. Each file is read once, whole, into memory, and the reader of the master file and
// the reader of the configuration files split its text into the same logical lines, so that no text means
// one thing to one reader and another to the other.
//
// Every program reads only a regular file (no device, FIFO, socket or directory; opening never blocks)
// of at most a size bound. A process may demand more (KzFileRule::root_only): that only root could have
// written the file. The file is then owned by root and writable by no group and no other user, every
// directory above it likewise, and it lies on no file system whose files hold what another process or a
// user chose while showing root as their owner (/proc, /sys, FUSE ...). The configurator sets that rule
// when its caller is not root, since that caller names the master file through KELDA_CONFIG.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct KzFileRule {
    bool root_only = false;

    // The rule of this process for the configuration's files (at first not root_only).
    static KzFileRule process();
    static void setProcess(const KzFileRule& rule);
};

// Size bounds of the two kinds of file.
constexpr std::size_t KZ_MASTER_FILE_LIMIT = 1024 * 1024;
constexpr std::size_t KZ_CONFIG_FILE_LIMIT = 64 * 1024 * 1024;

// Reads the whole file at path under the rule (by default the process's). False with the reason, which
// does not name the path ("cannot open the file: No such file or directory", "it is not a regular file",
// "it is owned by uid 1000, not by root" ...).
bool kz_read_config_file(const char* path, std::size_t limit, std::string& text, std::string& why);
bool kz_read_config_file(const char* path, std::size_t limit, std::string& text, std::string& why,
                         const KzFileRule& rule);

// One logical line: the physical lines it was joined from, where each but the last ended in a backslash
// (the backslash becomes a blank; a backslash on the last line of the text continues nothing), without
// carriage returns before the line ends. begin and end are the offsets of its first byte and of the byte
// after its last line end in the text; first is the number of its first physical line (from 1).
struct KzLogicalLine {
    std::string text;
    int first = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};
void kz_for_each_logical_line(const std::string& text, const std::function<void(const KzLogicalLine&)>& fn);

// The command line of kzuserproxy: the mode word its options set, the fields of -p, and the mode argument
// that the first stage hands to the second, rebuilt from what it accepted.
//
//     kzuserproxy -i|-f MODE        MODE: -d, -r, -w, -rw, or "-p DIR JOBID HOST STEPS NAME CODE [-w|-rw]"
//
// -p takes its fields from the second argument after the program name, whatever place -p itself has: one
// text of blank-separated words, the option word first. No field may hold a blank or be longer than
// kMaxField characters, the three numbers must be numbers, and a trailing word other than -w and -rw adds
// nothing; a text that does not fit is refused with a message rather than read into the wrong fields.
#pragma once

#include <string>
#include <vector>

namespace userproxy {

// Mode word bits.
enum ModeBits : unsigned int {
    MODE_IDENTIFY = 0x01,    // -i: first stage, become the owner and start again
    MODE_OWNER = 0x02,       // -f: second stage, running as the owner
    COPY_FILE_READ = 0x04,   // -r, -rw: files of the read list are read
    COPY_FILE_WRITE = 0x08,  // -w, -rw: files of the write list are written
    MODE_DELETE = 0x10,      // -d
    MODE_PARSE = 0x20,       // -p
};

// Longest text of a -p field.
constexpr std::size_t kMaxField = 1023;

struct ProxyArguments {
    unsigned int mode = 0;
    // The fields of -p.
    std::string submit_dir;
    int job_id = 0;
    std::string schedd_host;
    int step_count = 0;
    std::string executable;
    int routing_code = 0;
    // Why the command line was refused, beyond the usage lines (empty for a plain usage fault).
    std::string fault;
};

enum ParseOutcome { ARGS_OK = 0, ARGS_USAGE = 1, ARGS_VERSION = 2 };

// Reads the command line (argv[0] the program) into out, logging each argument. ARGS_VERSION for -v,
// ARGS_USAGE for a command line to refuse.
ParseOutcome parse_proxy_arguments(int argc, char** argv, ProxyArguments& out);

// The mode argument of the second stage: "-p" and the six fields (each after one blank) when -p is set,
// then, after one blank when the text is not empty, the first that applies of "-rw", "-r", "-w", "-d".
std::string build_mode_argument(const ProxyArguments& args);

}  // namespace userproxy

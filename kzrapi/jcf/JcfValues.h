// Readers of the values of the job command file's keywords (docs/job-command-file.md), used by the parser.
// Each answers true with the value, or false with the reason that follows "bad value for KEYWORD: ".
#pragma once

#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

namespace jcf {

// Blanks (spaces and tabs) and carriage returns removed at both ends.
std::string trim(const std::string& text);

// A time: seconds, minutes:seconds or hours:minutes:seconds (minutes and seconds below 60 after a larger
// unit), more than 0 seconds; "unlimited" is -1.
bool read_time(const std::string& text, long long& seconds, std::string& why);
// "hard" or "hard, soft": soft defaults to hard and may not exceed it (an unlimited hard limit allows any
// soft one).
bool read_time_limit(const std::string& text, long long& hard, long long& soft, std::string& why);
// A count of at least 1.
bool read_count(const std::string& text, int& count, std::string& why);
// "N" (exactly N nodes) or "MIN,MAX".
bool read_node_count(const std::string& text, int& min, int& max, std::string& why);

// Letters, digits, '_', '.' and '-', at least one.
bool is_name(const std::string& text);
// A name whose first character is a letter or '_' (names that start with a digit are the default names
// of steps).
bool is_step_name(const std::string& text);

// Entries separated by ';': NAME=value, $NAME (copied from the submitting environment when it has it) and
// COPY_ALL (the whole submitting environment). Later entries replace earlier ones of the same name; the
// result is "NAME=value" entries in the order the names first appeared.
bool read_environment(const std::string& text, const Vector<string>& submitting,
                      std::vector<std::string>& out, std::string& why);

// A dependency: conditions "STEP OP VALUE" (OP one of == != < <= > >=, VALUE an exit value 0..255) joined
// by && and || (&& binds closer), with parentheses. steps gets the steps named, each once, in order.
bool read_dependency(const std::string& text, std::vector<std::string>& steps, std::string& why);

// "~" and "~/..." made absolute with the home directory; any other text unchanged. False when the text
// needs a home directory and home is empty.
bool expand_home(const std::string& text, const std::string& home, std::string& out, std::string& why);
// The path made absolute against dir (an absolute path is kept) and cleaned of empty and "." parts.
std::string resolve_path(const std::string& dir, const std::string& path);

}  // namespace jcf

// The last lines of a log file, read by the daemon itself for the excerpts of its mails: no shell, no file
// beside the log, so that any number of excerpts can be taken at once.
#pragma once

#include <string>
#include <vector>

// Appends up to `lines` last lines of the regular file at path to out (each with its line end; a line
// longer than 8191 bytes is cut there). True when the file could be read; false with the reason in error
// (a missing file, a file that is not a regular file, a read error).
bool read_log_tail(const std::string& path, int lines, std::vector<std::string>& out, std::string& error);

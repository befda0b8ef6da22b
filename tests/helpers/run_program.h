// Runs a program to its end for the helpers' tests: its arguments, extra environment entries, and its
// standard output and error collected apart.
#pragma once

#include <string>
#include <vector>

namespace proxytest {

struct Outcome {
    int code = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs words[0] with the arguments words[1...]; env entries "NAME=value" are set, "-NAME" removed. With a
// uid of 0 or more the program runs as that user (its gid the same number, no supplementary groups). Killed
// after timeout_s seconds.
Outcome run_program(const std::vector<std::string>& words, const std::vector<std::string>& env, int uid = -1,
                    int timeout_s = 60);

}  // namespace proxytest

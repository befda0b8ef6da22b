/*
 * Splits an identifier word at its dots and reads it from the right, since only the numbers that
 * end it can be job and step, and what stands before them is the host. ConvertToProcId judges the
 * tokens with is_number and falls back on this_host when no host part is left. The record is
 * allocated only once job and host have passed their checks, so a refused word yields null and
 * leaves nothing to free.
 */
#include "kzrapi/model/ProcId.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_number(const std::string& token, int& value) {
    // More than ten digits cannot fit an int, while ten always fit the long long below, so strtoll
    // cannot overflow before the INT_MAX test.
    if (token.empty() || token.size() > 10) {
        return false;
    }
    for (char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    long long v = std::strtoll(token.c_str(), nullptr, 10);
    if (v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

std::string this_host() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::string();
    }
    return name;
}

}  // namespace

PROC_ID* ConvertToProcId(char* word) {
    if (word == nullptr || *word == '\0') {
        return nullptr;
    }
    std::vector<std::string> tokens;
    std::string rest(word);
    for (size_t at = 0;;) {
        size_t dot = rest.find('.', at);
        tokens.push_back(rest.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) {
            break;
        }
        at = dot + 1;
    }
    // How many numbers end the word (at most the two of job and step).
    std::vector<int> numbers(tokens.size(), 0);
    size_t trailing = 0;
    // For node.5.0 this counts 2 and leaves one host token; for node.5 it stops at 1, and the step
    // stays -1.
    while (trailing < tokens.size() && trailing < 2 &&
           is_number(tokens[tokens.size() - 1 - trailing], numbers[tokens.size() - 1 - trailing])) {
        ++trailing;
    }
    if (trailing == 0) {
        return nullptr;
    }
    bool all_numbers = true;
    for (size_t i = 0; i < tokens.size(); ++i) {
        int ignored = 0;
        if (!is_number(tokens[i], ignored)) {
            all_numbers = false;
            break;
        }
    }
    // Only numbers, at most two: job (and step) of this host.
    size_t host_tokens = tokens.size() - trailing;
    int job = 0;
    int step = -1;
    if (trailing == 2) {
        job = numbers[tokens.size() - 2];
        step = numbers[tokens.size() - 1];
    } else {
        job = numbers[tokens.size() - 1];
    }
    if (all_numbers && tokens.size() > 2) {
        host_tokens = tokens.size() - 2;
        job = numbers[tokens.size() - 2];
        step = numbers[tokens.size() - 1];
    }
    std::string host;
    for (size_t i = 0; i < host_tokens; ++i) {
        // An empty token comes from a leading or doubled dot, as in .5.0 or node..5, and makes the
        // whole word invalid.
        if (tokens[i].empty()) {
            return nullptr;
        }
        host += (i > 0 ? "." : "") + tokens[i];
    }
    if (host_tokens == 0) {
        host = this_host();
    }
    // A failed lookup of this host's name also ends here, as an empty host.
    if (job <= 0 || host.empty() || host.size() > 255) {
        return nullptr;
    }
    auto* id = static_cast<PROC_ID*>(std::calloc(1, sizeof(PROC_ID)));
    if (id == nullptr) {
        return nullptr;
    }
    id->job_number = job;
    id->step_number = step;
    // The host is a heap block of its own, to be freed before the record that points to it.
    id->host = ::strdup(host.c_str());
    if (id->host == nullptr) {
        std::free(id);
        return nullptr;
    }
    return id;
}

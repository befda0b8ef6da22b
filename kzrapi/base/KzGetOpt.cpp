/*
 * Copies the arguments without the program name, then steps through them with next(). Two cursors
 * hold the position: word_ picks the argument and letter_ the place inside a cluster, with 0
 * meaning that a new word starts. Each next() call refills current_, which list() copies out, so
 * list() must be called before the following next().
 */
#include "kzrapi/base/KzGetOpt.h"

#include <cstdlib>
#include <cstring>

KzGetOpt::KzGetOpt(int argc, char** argv, const char* options) : spec_(options != nullptr ? options : "") {
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        args_.emplace_back(argv[i]);
    }
}

KzGetOpt::Takes KzGetOpt::takes(char letter) const {
    for (size_t i = 0; i < spec_.size(); ++i) {
        // Marker characters are skipped, so they can never match as option letters themselves.
        if (spec_[i] == '^' || spec_[i] == '!' || spec_[i] == '%') {
            continue;
        }
        if (spec_[i] != letter) {
            continue;
        }
        if (i + 1 < spec_.size() && spec_[i + 1] == '^') {
            return WORDS;
        }
        if (i + 2 < spec_.size() && spec_[i + 1] == '!' && spec_[i + 2] == '%') {
            return PERCENT_WORDS;
        }
        return NONE;
    }
    return UNKNOWN;
}

int KzGetOpt::check_valid_optlist() const {
    for (size_t i = 0; i < args_.size(); ++i) {
        const std::string& w = args_[i];
        if (w.size() > 1 && w[0] == '-') {
            for (size_t k = 1; k < w.size(); ++k) {
                if (takes(w[k]) == UNKNOWN) {
                    // args_ starts at argv[1], so index + 1 is the position in argv.
                    return static_cast<int>(i) + 1;
                }
            }
        }
    }
    return 0;
}

int KzGetOpt::next(char* letter) {
    current_.clear();
    // A lone "-" counts as a plain word, not an option.
    auto is_option = [](const std::string& w) { return w.size() > 1 && w[0] == '-'; };
    if (letter_ == 0 && word_ < args_.size() && !is_option(args_[word_])) {
        // Words of no option.
        while (word_ < args_.size() && !is_option(args_[word_])) {
            current_.push_back(args_[word_++]);
        }
        *letter = '@';
        return '@';
    }
    if (word_ >= args_.size()) {
        return -1;
    }
    const std::string& w = args_[word_];
    if (letter_ == 0) {
        letter_ = 1;
    }
    // With options "lW^" and the arguments "-lW a b", the first call returns 'l' and leaves
    // letter_ at 2; the second returns 'W', resets letter_ to 0 and collects "a" and "b".
    char c = w[letter_++];
    bool last = letter_ >= w.size();
    if (last) {
        letter_ = 0;
        ++word_;
    }
    *letter = c;
    Takes t = takes(c);
    // The words of an option follow the last letter of its cluster.
    if (last && (t == WORDS || t == PERCENT_WORDS)) {
        // A percent option stops at the first word without "%"; that word then comes out in an '@'
        // group.
        while (word_ < args_.size() && !is_option(args_[word_]) && (t == WORDS || args_[word_][0] == '%')) {
            current_.push_back(args_[word_++]);
        }
    }
    return static_cast<unsigned char>(c);
}

char** KzGetOpt::list() const {
    if (current_.empty()) {
        return nullptr;
    }
    // The extra zeroed slot is the NULL terminator that freelist() stops at.
    auto** out = static_cast<char**>(std::calloc(current_.size() + 1, sizeof(char*)));
    if (out == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < current_.size(); ++i) {
        out[i] = strdup(current_[i].c_str());
    }
    return out;
}

void KzGetOpt::freelist(char*** list) {
    if (list == nullptr || *list == nullptr) {
        return;
    }
    for (char** p = *list; *p != nullptr; ++p) {
        std::free(*p);
    }
    std::free(*list);
    *list = nullptr;
}

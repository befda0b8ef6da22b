// KzGetOpt: the commands' option reader. It walks a command line by a string of option letters: a letter
// alone is an option without words; a letter followed by "^" takes the words that follow it, up to the next
// option; a letter followed by "!%" takes the following words that begin with "%". Words that belong to no
// option form groups of their own, handed out as the letter "@". Options may be clustered ("-lW"); a
// letter the option string does not name is handed out as it is, for the caller to refuse.
//
//     KzGetOpt opt(argc, argv, "lW^j!%f");
//     char c;
//     while (opt.next(&c) != -1) { char** words = opt.list(); ... opt.freelist(&words); }
#pragma once

#include <string>
#include <vector>

class KzGetOpt {
public:
    KzGetOpt(int argc, char** argv, const char* options);

    // 0 when every word is an option the option string names or a word that belongs somewhere, else the
    // number of the first word that is not (1-based).
    int check_valid_optlist() const;
    // The next option letter (or '@' for a group of words of no option) into *letter; -1 at the end.
    int next(char* letter);
    // A NULL-terminated copy of the words of the current option or group (malloc'ed); NULL when it has none.
    char** list() const;
    // Frees a list and sets it to NULL.
    static void freelist(char*** list);

private:
    enum Takes { NONE, WORDS, PERCENT_WORDS, UNKNOWN };
    Takes takes(char letter) const;

    std::vector<std::string> args_;
    std::string spec_;
    size_t word_ = 0;    // the next argument to look at
    size_t letter_ = 0;  // inside a cluster: the next letter of args_[word_]
    std::vector<std::string> current_;
};

// ArgList: an argument vector for a child program, built word by word.
//
// The vector owns a copy of every word. argv() is the NUL-terminated array that execv takes (entry 0 is the
// program name by convention); it stays valid until the list is changed or destroyed.
//
//     ArgList args;
//     args.add(program);
//     args.add("-s");
//     args.addf("%d", count);
//     process->spawnv(&event, 0, nullptr, program, args.argv());
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"

class ArgList {
public:
    ArgList();
    ~ArgList();
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;

    // Appends one word: the first length bytes of text (the whole text when length is negative; a NUL before
    // length ends the word). 0, or -1 (nothing added) for a null text.
    int add(const char* text, int length = -1);
    int add(const string& text) { return add(text.data(), text.length()); }
    // Appends one word formatted like printf. 0, or -1 for a null format.
    int addf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Replaces the list by the words of a command line: runs of blanks, tabs and newlines separate words;
    // nothing quotes. 0, or -1 (the list is left empty) for a null text or one without any word.
    int make(const char* command_line);

    // Removes every word.
    void clear();

    int count() const { return static_cast<int>(words_.size()) - 1; }
    // Word i (0 <= i < count()), else null.
    const char* operator[](int i) const;
    // The words followed by a null pointer.
    char* const* argv() const { return words_.data(); }

private:
    // The words, always followed by one null entry.
    std::vector<char*> words_;
};

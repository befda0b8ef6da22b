/*
 * Stores words as heap copies in an array whose last entry is a null pointer, so argv() can be
 * passed to execv without a finishing step. Words enter through add(), which addf() and make()
 * also use; clear() frees them and puts the lone terminator back.
 */
#include "kzrapi/process/ArgList.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/kzformat.h"

ArgList::ArgList() {
    words_.push_back(nullptr);
}

ArgList::~ArgList() {
    clear();
}

int ArgList::add(const char* text, int length) {
    if (text == nullptr) {
        return -1;
    }
    char* word = length < 0 ? ::strdup(text) : ::strndup(text, static_cast<size_t>(length));
    if (word == nullptr) {
        return -1;
    }
    // The old terminator slot takes the word and a new null goes behind it: {a, null} becomes {a,
    // b, null}.
    words_.back() = word;
    words_.push_back(nullptr);
    return 0;
}

int ArgList::addf(const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    string word = kz_vformat(format, ap);
    va_end(ap);
    return add(word.data(), word.length());
}

int ArgList::make(const char* command_line) {
    clear();
    if (command_line == nullptr) {
        return -1;
    }
    const char* separators = " \t\n";
    const char* p = command_line;
    for (;;) {
        p += std::strspn(p, separators);
        if (*p == '\0') {
            break;
        }
        size_t n = std::strcspn(p, separators);
        if (add(p, static_cast<int>(n)) != 0) {
            clear();
            return -1;
        }
        p += n;
    }
    return count() > 0 ? 0 : -1;
}

void ArgList::clear() {
    // The terminator is passed to free() too, which ignores null.
    for (char* word : words_) {
        std::free(word);
    }
    words_.assign(1, nullptr);
}

const char* ArgList::operator[](int i) const {
    return i >= 0 && i < count() ? words_[i] : nullptr;
}

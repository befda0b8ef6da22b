/*
 * Implements the framework's text as a pointer, a length and a capacity, where the pointer refers
 * either to the buffer inside the object or to one malloc block that the object owns. New text
 * enters through assign or append, which call reserve when it outgrows the capacity. A NUL is kept
 * after the last character, so the buffer can go straight to C functions. Free helpers for C
 * strings, number text and hashing follow the class.
 */
#include "kzrapi/base/kzstring.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

string::string() : rep_(buf_), len_(0), cap_(kInlineCapacity) {
    buf_[0] = '\0';
}

string::string(const char* text) : string() {
    if (text != nullptr) {
        assign(text, static_cast<int>(std::strlen(text)));
    }
}

string::string(const char* text, int length) : string() {
    if (text != nullptr && length > 0) {
        assign(text, length);
    }
}

string::string(const string& other) : string() {
    assign(other.rep_, other.len_);
}

string::string(string&& other) noexcept : string() {
    // Only a heap block can change hands by pointer; inline text sits inside other and has to be
    // copied. Other goes back to its inline buffer, so its destructor frees nothing.
    if (other.on_heap()) {
        rep_ = other.rep_;
        len_ = other.len_;
        cap_ = other.cap_;
        other.rep_ = other.buf_;
        other.len_ = 0;
        other.cap_ = kInlineCapacity;
        other.buf_[0] = '\0';
    } else {
        assign(other.rep_, other.len_);
        other.clear();
    }
}

string::~string() {
    // A heap buffer exists only when the capacity is above the inline size.
    release();
}

// After freeing, rep_ is null and cap_ is 0, so the caller must install a new buffer before the
// string is used again. Inline strings pass through unchanged.
void string::release() {
    if (cap_ > kInlineCapacity) {
        std::free(rep_);
        rep_ = nullptr;
        cap_ = 0;
    }
}

string& string::operator=(const string& other) {
    if (this != &other) {
        assign(other.rep_, other.len_);
    }
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (other.on_heap()) {
        release();
        rep_ = other.rep_;
        len_ = other.len_;
        cap_ = other.cap_;
        other.rep_ = other.buf_;
        other.len_ = 0;
        other.cap_ = kInlineCapacity;
        other.buf_[0] = '\0';
    } else {
        // At most 23 characters arrive here and the capacity is never below that, so assign cannot
        // allocate and noexcept holds. A heap buffer already owned is kept.
        assign(other.rep_, other.len_);
        other.clear();
    }
    return *this;
}

string& string::operator=(const char* text) {
    if (text == nullptr) {
        clear();
    } else if (text >= rep_ && text <= rep_ + len_) {
        // Assigning a tail of our own text.
        string copy(text);
        *this = std::move(copy);
    } else {
        assign(text, static_cast<int>(std::strlen(text)));
    }
    return *this;
}

// Never shrinks. The new block is obtained before the old one is freed, so a bad_alloc leaves the
// text as it was.
void string::reserve(int n) {
    if (n <= cap_) {
        return;
    }
    char* grown = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    // The extra byte carries the terminating NUL along.
    std::memcpy(grown, rep_, static_cast<std::size_t>(len_) + 1);
    if (cap_ > kInlineCapacity) {
        std::free(rep_);
    }
    rep_ = grown;
    cap_ = n;
}

void string::assign(const char* text, int length) {
    if (length > cap_) {
        // Drop the old text before growing: nothing of it is kept.
        len_ = 0;
        rep_[0] = '\0';
        reserve(length);
    }
    // memmove because text may overlap rep_. A part of the string's own text always fits the
    // capacity, so it never reaches the growing branch above.
    std::memmove(rep_, text, static_cast<std::size_t>(length));
    len_ = length;
    rep_[len_] = '\0';
}

void string::append(const char* text, int length) {
    if (length <= 0) {
        return;
    }
    int needed = len_ + length;
    if (needed > cap_) {
        // Keep the source alive if it is our own buffer.
        if (text >= rep_ && text < rep_ + cap_ + 1) {
            string copy(text, length);
            // Capacity at least doubles, so repeated short appends seldom reallocate: at 23,
            // needing 24 gives 46, while needing 60 gives exactly 60.
            reserve(needed > 2 * cap_ ? needed : 2 * cap_);
            std::memcpy(rep_ + len_, copy.rep_, static_cast<std::size_t>(length));
        } else {
            reserve(needed > 2 * cap_ ? needed : 2 * cap_);
            std::memcpy(rep_ + len_, text, static_cast<std::size_t>(length));
        }
    } else {
        std::memmove(rep_ + len_, text, static_cast<std::size_t>(length));
    }
    len_ = needed;
    rep_[len_] = '\0';
}

string& string::operator+=(const string& other) {
    append(other.rep_, other.len_);
    return *this;
}

string& string::operator+=(const char* text) {
    if (text != nullptr) {
        append(text, static_cast<int>(std::strlen(text)));
    }
    return *this;
}

string& string::operator+=(char c) {
    // The one character is passed by address with its length, so it needs no NUL after it.
    append(&c, 1);
    return *this;
}

void string::clear() {
    len_ = 0;
    if (rep_ != nullptr) {
        rep_[0] = '\0';
    }
}

int string::find(char c, int start) const {
    // A negative start is taken as 0 here, whereas the text search below answers -1 for it.
    if (start < 0) {
        start = 0;
    }
    for (int i = start; i < len_; ++i) {
        if (rep_[i] == c) {
            return i;
        }
    }
    return -1;
}

int string::find(const char* text, int start) const {
    if (text == nullptr || start < 0 || start > len_) {
        return -1;
    }
    const char* hit = std::strstr(rep_ + start, text);
    return hit == nullptr ? -1 : static_cast<int>(hit - rep_);
}

string string::substr(int pos, int count) const {
    if (pos < 0) {
        pos = 0;
    }
    if (pos >= len_) {
        return string();
    }
    // A negative count, or one reaching past the end, means the rest of the text: substr(2, 10) of
    // "hello" gives "llo".
    if (count < 0 || pos + count > len_) {
        count = len_ - pos;
    }
    return string(rep_ + pos, count);
}

string string::strtrunc(const char* separator) const {
    int at = find(separator);
    return at < 0 ? *this : substr(0, at);
}

string& string::strip() {
    int begin = 0;
    int end = len_;
    // The cast matters because isspace is undefined for negative char values, which bytes from
    // 0x80 up can be.
    while (begin < end && std::isspace(static_cast<unsigned char>(rep_[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(rep_[end - 1]))) {
        --end;
    }
    if (begin > 0 || end < len_) {
        std::memmove(rep_, rep_ + begin, static_cast<std::size_t>(end - begin));
        len_ = end - begin;
        rep_[len_] = '\0';
    }
    return *this;
}

string operator+(const string& a, const string& b) {
    string r;
    // Reserving the sum first means neither append has to reallocate.
    r.reserve(a.len_ + b.len_);
    r.append(a.rep_, a.len_);
    r.append(b.rep_, b.len_);
    return r;
}

string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}

char* strdupx(const char* text) {
    return text != nullptr ? ::strdup(text) : nullptr;
}

char* strtok_rx(char* s, const char* delim, char** save) {
    return ::strtok_r(s, delim, save);
}

int nls_verify_string(const char*, const char* text) {
    if (text == nullptr) {
        return 0;
    }
    for (int i = 0; text[i] != '\0'; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            // Counting from 1 keeps an offending first byte distinct from the 0 that means
            // success.
            return i + 1;
        }
    }
    return 0;
}

int strcmpx(const char* a, const char* b) {
    // Also settles two nulls, so the tests below meet at most one.
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return std::strcmp(a, b);
}

string to_string(long long value) {
    // The longest value, -9223372036854775808, takes 20 characters and the NUL.
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    return string(text);
}

std::size_t std::hash<string>::operator()(const string& s) const noexcept {
    // FNV-1a over the text.
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < s.length(); ++i) {
        // The unsigned cast stops a byte above 0x7F from being sign-extended into the upper bits
        // of h.
        h ^= static_cast<unsigned char>(s.data()[i]);
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

// The framework's own text class, used for all text that crosses the framework's interfaces. Up to 23
// characters live inside the object; longer texts live in a heap buffer that the string owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class string {
public:
    static constexpr int kInlineCapacity = 23;

    string();
    string(const char* text);  // NOLINT: implicit, texts are written as literals everywhere
    string(const char* text, int length);
    string(const string& other);
    string(string&& other) noexcept;
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* text);

    string& operator+=(const string& other);
    string& operator+=(const char* text);
    string& operator+=(char c);

    const char* data() const { return rep_; }
    const char* c_str() const { return rep_; }
    int length() const { return len_; }
    bool empty() const { return len_ == 0; }
    // Bytes available for text (not counting the terminating NUL).
    int capacity() const { return cap_; }
    bool on_heap() const { return rep_ != buf_; }
    char operator[](int i) const { return (i >= 0 && i < len_) ? rep_[i] : '\0'; }

    // Index of the first occurrence of c at or after start, -1 when there is none.
    int find(char c, int start = 0) const;
    // Index of the first occurrence of text at or after start, -1 when there is none.
    int find(const char* text, int start = 0) const;
    string substr(int pos, int count = -1) const;
    // The text before the first occurrence of separator (the whole text when it does not occur).
    string strtrunc(const char* separator) const;
    // Removes leading and trailing white space.
    string& strip();

    void clear();
    // Makes room for at least n characters without changing the text.
    void reserve(int n);

    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);

private:
    void assign(const char* text, int length);
    void append(const char* text, int length);
    void release();

    char* rep_;
    int len_;
    int cap_;
    char buf_[kInlineCapacity + 1];
};

// strcmp that accepts null pointers: a null text sorts before every other text and equals only another null.
int strcmpx(const char* a, const char* b);

inline int strcmpx(const string& a, const string& b) {
    return strcmpx(a.data(), b.data());
}
inline bool operator==(const string& a, const string& b) {
    return strcmpx(a, b) == 0;
}
inline bool operator==(const string& a, const char* b) {
    return strcmpx(a.data(), b) == 0;
}
inline bool operator!=(const string& a, const string& b) {
    return !(a == b);
}
inline bool operator!=(const string& a, const char* b) {
    return !(a == b);
}
inline bool operator<(const string& a, const string& b) {
    return strcmpx(a, b) < 0;
}

// Decimal text of a number.
string to_string(long long value);

// C-string helpers of the commands and the daemons.
// A heap copy (malloc) of text; null for a null text, or when memory runs out.
char* strdupx(const char* text);
// strtok_r under the framework's name: re-entrant tokenizing of s (null to go on) at any of delim.
char* strtok_rx(char* s, const char* delim, char** save);
// The command-line text check of the commands: 0 when every byte of text is ASCII (below 0x80), else
// the 1-based position of the first byte that is not. program names the caller (for its messages); a null
// text passes.
int nls_verify_string(const char* program, const char* text);

template <>
struct std::hash<string> {
    std::size_t operator()(const string& s) const noexcept;
};

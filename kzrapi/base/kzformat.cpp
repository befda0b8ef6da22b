/*
 * Formats printf-style text from an argument list it reads itself, so that positions such as
 * "%2$s" work and a catalog text can be rendered from arguments passed for another format. parse
 * splits a format into literal pieces and conversions and notes the kind of argument at each
 * position; fetch reads the list once, in order, by those kinds; render then rebuilds a one-value
 * specification for each conversion and gives it to snprintf. kz_vformat_as fetches by the
 * reference format and uses the other text only when compatible accepts it.
 */
#include "kzrapi/base/kzformat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a conversion reads from the argument list. Types of one size and class on this platform share a
// kind, so that "%ld" and "%lld" read the same way.
enum class ArgKind : unsigned char {
    None,     // position not read by the format
    Int,      // int and everything promoted to int
    Long,     // long, long long, size_t, intmax_t, ptrdiff_t
    Double,   // double (float promotes)
    LDouble,  // long double
    Str,      // const char*
    WStr,     // const wchar_t*
    Ptr,      // void*
};

enum class Length : unsigned char { None, HH, H, L, LL, BigL, J, Z, T };

// Positions count from 1, as in "%1$s". A '*' width or precision has a position of its own because
// it takes an argument too.
struct Conversion {
    std::string flags;
    int width = -1;     // -1: none
    int width_arg = 0;  // argument position of '*' width, 0: none
    int precision = -1;
    int precision_arg = 0;
    Length length = Length::None;
    char conv = 0;
    int arg = 0;  // argument position, 0: reads none ('%', 'm', 'n')
};

struct Piece {
    std::string literal;  // used when conv is empty
    bool is_conversion = false;
    Conversion c;
};

// kinds is indexed by argument position and reaches up to the highest position noted, so it
// doubles as the plan by which fetch walks the list.
struct Parsed {
    std::vector<Piece> pieces;
    std::vector<ArgKind> kinds;  // index 0 unused
};

// None means that the character is no conversion; 'm' also ends up there and parse lets it through
// by name. The h and hh lengths fall to Int, since char and short are promoted to int when passed
// through an ellipsis.
ArgKind kind_of(const Conversion& c) {
    switch (c.conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (c.length) {
                case Length::L:
                case Length::LL:
                case Length::J:
                case Length::Z:
                case Length::T:
                case Length::BigL:
                    return ArgKind::Long;
                default:
                    return ArgKind::Int;
            }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return c.length == Length::BigL ? ArgKind::LDouble : ArgKind::Double;
        case 'c':
        case 'C':
            return ArgKind::Int;
        case 's':
            return c.length == Length::L ? ArgKind::WStr : ArgKind::Str;
        case 'S':
            return ArgKind::WStr;
        case 'p':
            return ArgKind::Ptr;
        case 'n':
            return ArgKind::Ptr;
        default:
            return ArgKind::None;
    }
}

// Leaves p and out untouched when there is no digit, so a width keeps its -1. Further digits are
// skipped once v has reached 100000, which bounds the result at 999999 and avoids overflow.
bool read_number(const char*& p, int& out) {
    if (*p < '0' || *p > '9') {
        return false;
    }
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 100000) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    out = static_cast<int>(v);
    return true;
}

// Reads "n$" at p when present.
bool read_position(const char*& p, int& pos) {
    // Works on a copy of p: in "%10d" the 10 is not followed by '$', so p stays put and 10 is read
    // again as the width.
    const char* q = p;
    int n;
    if (read_number(q, n) && *q == '$' && n > 0) {
        pos = n;
        p = q + 1;
        return true;
    }
    return false;
}

// The first kind noted for a position stands, as an argument can be read from the list just once.
// The limit of 1000 keeps a huge position from growing the vector; such a conversion later finds
// no value and prints nothing.
void note_kind(Parsed& out, int pos, ArgKind kind) {
    if (pos <= 0 || pos > 1000) {
        return;
    }
    if (static_cast<int>(out.kinds.size()) <= pos) {
        out.kinds.resize(pos + 1, ArgKind::None);
    }
    if (out.kinds[pos] == ArgKind::None) {
        out.kinds[pos] = kind;
    }
}

// Arguments without a position are numbered in the order they appear, '*' before its value:
// "%*.*f" reads the width from 1, the precision from 2 and the number from 3.
Parsed parse(const char* format) {
    Parsed out;
    out.kinds.resize(1, ArgKind::None);
    int next_arg = 1;
    std::string lit;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            lit += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            lit += '%';
            ++p;
            continue;
        }
        Conversion c;
        read_position(p, c.arg);
        // The test for the end is needed because strchr also finds the terminating zero. Zeros are
        // taken as flags here, so "%05d" has flag '0' and width 5.
        while (*p && std::strchr("-+ #0'I", *p)) {
            c.flags += *p++;
        }
        if (*p == '*') {
            ++p;
            if (!read_position(p, c.width_arg)) {
                c.width_arg = next_arg++;
            }
        } else {
            read_number(p, c.width);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                if (!read_position(p, c.precision_arg)) {
                    c.precision_arg = next_arg++;
                }
            } else {
                c.precision = 0;
                read_number(p, c.precision);
            }
        }
        switch (*p) {
            case 'h':
                ++p;
                c.length = Length::H;
                if (*p == 'h') {
                    ++p;
                    c.length = Length::HH;
                }
                break;
            case 'l':
                ++p;
                c.length = Length::L;
                if (*p == 'l') {
                    ++p;
                    c.length = Length::LL;
                }
                break;
            case 'q':
                ++p;
                c.length = Length::LL;
                break;
            case 'L':
                ++p;
                c.length = Length::BigL;
                break;
            case 'j':
                ++p;
                c.length = Length::J;
                break;
            case 'z':
                ++p;
                c.length = Length::Z;
                break;
            case 't':
                ++p;
                c.length = Length::T;
                break;
            default:
                break;
        }
        c.conv = *p;
        ArgKind kind = c.conv ? kind_of(c) : ArgKind::None;
        // Also catches a '%' at the very end, where p must not step past the terminator.
        if (kind == ArgKind::None && c.conv != 'm') {
            // Not a conversion: print the text as it stands.
            if (*p) {
                ++p;
            }
            lit.append(start, p - start);
            continue;
        }
        ++p;
        if (!lit.empty()) {
            out.pieces.push_back(Piece{lit, false, {}});
            lit.clear();
        }
        if (c.conv == 'm') {
            c.arg = 0;
        } else if (c.arg == 0) {
            c.arg = next_arg++;
        }
        note_kind(out, c.width_arg, ArgKind::Int);
        note_kind(out, c.precision_arg, ArgKind::Int);
        note_kind(out, c.arg, kind);
        out.pieces.push_back(Piece{std::string(), true, c});
    }
    if (!lit.empty()) {
        out.pieces.push_back(Piece{lit, false, {}});
    }
    return out;
}

// Untagged: the kind at the same position tells which member fetch has set.
union Value {
    int i;
    long long l;
    double d;
    long double ld;
    const void* p;
};

// va_arg cannot skip or go back, so positions are read from 1 upwards, and a wrong kind would
// misread the arguments after it as well. Callers pass a copy, because the list is used up here.
std::vector<Value> fetch(const std::vector<ArgKind>& kinds, va_list ap) {
    std::vector<Value> values(kinds.size());
    for (size_t i = 1; i < kinds.size(); ++i) {
        switch (kinds[i]) {
            case ArgKind::None:  // a position the format skips: read as an int, as the C library does
            case ArgKind::Int:
                values[i].i = va_arg(ap, int);
                break;
            case ArgKind::Long:
                values[i].l = va_arg(ap, long long);
                break;
            case ArgKind::Double:
                values[i].d = va_arg(ap, double);
                break;
            case ArgKind::LDouble:
                values[i].ld = va_arg(ap, long double);
                break;
            case ArgKind::Str:
            case ArgKind::WStr:
            case ArgKind::Ptr:
                values[i].p = va_arg(ap, const void*);
                break;
        }
    }
    return values;
}

// snprintf answers the full length even when the buffer is too small. A result of 255 characters
// still fits with its terminator; one of 256 takes the second pass with an exact buffer.
template <typename T>
void append_one(std::string& out, const char* spec, T value) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, spec, value);
    if (n < 0) {
        return;
    }
    if (n < static_cast<int>(sizeof buf)) {
        out.append(buf, n);
        return;
    }
    std::string big(n + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, value);
    out.append(big.data(), n);
}

const char* length_text(Length l) {
    switch (l) {
        case Length::HH:
            return "hh";
        case Length::H:
            return "h";
        case Length::L:
            return "l";
        case Length::LL:
            return "ll";
        case Length::BigL:
            return "L";
        case Length::J:
            return "j";
        case Length::Z:
            return "z";
        case Length::T:
            return "t";
        default:
            return "";
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string render(const Parsed& parsed, const std::vector<Value>& values, int saved_errno) {
    std::string out;
    auto value_at = [&](int pos) -> const Value* {
        if (pos <= 0 || pos >= static_cast<int>(values.size())) {
            return nullptr;
        }
        return &values[pos];
    };
    for (const Piece& piece : parsed.pieces) {
        if (!piece.is_conversion) {
            out += piece.literal;
            continue;
        }
        const Conversion& c = piece.c;
        std::string flags = c.flags;
        int width = c.width;
        int precision = c.precision;
        if (c.width_arg) {
            const Value* v = value_at(c.width_arg);
            width = v ? v->i : 0;
            // A negative '*' width means left-justified, as in printf: -5 becomes flag '-' and
            // width 5.
            if (width < 0) {
                flags += '-';
                width = -width;
            }
        }
        if (c.precision_arg) {
            const Value* v = value_at(c.precision_arg);
            // A negative precision argument counts as none and is left out of the specification
            // below.
            precision = v ? v->i : -1;
        }
        // The specification is rebuilt without positions and stars, so snprintf needs exactly one
        // value: "%2$*1$d" with 7 as argument 1 becomes "%7d".
        std::string spec = "%" + flags;
        if (width >= 0) {
            spec += std::to_string(width);
        }
        if (precision >= 0) {
            spec += "." + std::to_string(precision);
        }
        // The pointer was still fetched, so the arguments after it keep their places.
        if (c.conv == 'n') {
            continue;  // never write through an argument
        }
        if (c.conv == 'm') {
            spec += 's';
            append_one(out, spec.c_str(), std::strerror(saved_errno));
            continue;
        }
        const Value* v = value_at(c.arg);
        if (v == nullptr) {
            continue;
        }
        spec += length_text(c.length);
        spec += c.conv;
        switch (kind_of(c)) {
            case ArgKind::Int:
                append_one(out, spec.c_str(), v->i);
                break;
            // For example, "%-8zd" is turned into "%-8lld" to match the long long member.
            case ArgKind::Long:
                // Every 64-bit integer kind is passed and read the same way on this platform.
                spec = spec.substr(0, spec.size() - 1 - std::strlen(length_text(c.length))) + "ll" + c.conv;
                append_one(out, spec.c_str(), v->l);
                break;
            case ArgKind::Double:
                append_one(out, spec.c_str(), v->d);
                break;
            case ArgKind::LDouble:
                append_one(out, spec.c_str(), v->ld);
                break;
            case ArgKind::Str:
                append_one(out, spec.c_str(), v->p ? static_cast<const char*>(v->p) : "(null)");
                break;
            case ArgKind::WStr:
                if (v->p) {
                    append_one(out, spec.c_str(), static_cast<const wchar_t*>(v->p));
                } else {
                    spec = spec.substr(0, spec.size() - (c.conv == 'S' ? 1 : 2)) + "s";
                    append_one(out, spec.c_str(), "(null)");
                }
                break;
            case ArgKind::Ptr:
                append_one(out, spec.c_str(), v->p);
                break;
            case ArgKind::None:
                break;
        }
    }
    return out;
}
#pragma GCC diagnostic pop

string to_kz(const std::string& s) {
    return string(s.data(), static_cast<int>(s.size()));
}

// Not symmetric: text may use fewer arguments or another order, but each one it reads must have
// the reference's kind. Against "%1$s %2$d", "%2$d" is accepted and "%2$s" is not.
bool compatible(const Parsed& text, const Parsed& reference) {
    for (size_t i = 1; i < text.kinds.size(); ++i) {
        if (text.kinds[i] == ArgKind::None) {
            continue;
        }
        if (i >= reference.kinds.size() || reference.kinds[i] != text.kinds[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

string kz_vformat(const char* format, va_list ap) {
    // Saved first, because the work that follows may change errno before "%m" is rendered.
    int saved_errno = errno;
    if (format == nullptr) {
        return string();
    }
    Parsed parsed = parse(format);
    va_list copy;
    va_copy(copy, ap);
    std::vector<Value> values = fetch(parsed.kinds, copy);
    va_end(copy);
    return to_kz(render(parsed, values, saved_errno));
}

string kz_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    string s = kz_vformat(format, ap);
    va_end(ap);
    return s;
}

bool kz_format_compatible(const char* text, const char* reference) {
    if (text == nullptr || reference == nullptr) {
        return false;
    }
    return compatible(parse(text), parse(reference));
}

// Arguments are fetched by the reference's kinds alone, as it describes what the caller passed;
// text is just another way to render the same values. A null or incompatible text falls back to
// the reference. ap itself is left unread, so the caller can still use it and has to end it.
string kz_vformat_as(const char* text, const char* reference, va_list ap) {
    int saved_errno = errno;
    if (reference == nullptr) {
        return string();
    }
    Parsed ref = parse(reference);
    va_list copy;
    va_copy(copy, ap);
    std::vector<Value> values = fetch(ref.kinds, copy);
    va_end(copy);
    if (text != nullptr && text != reference) {
        Parsed alt = parse(text);
        if (compatible(alt, ref)) {
            return to_kz(render(alt, values, saved_errno));
        }
    }
    return to_kz(render(ref, values, saved_errno));
}

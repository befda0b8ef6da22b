// printf-style formatting into framework strings, with positional arguments ("%2$s") and a check that a
// replacement text (a message catalog entry) uses its arguments the same way as the built-in text.
//
// The arguments are read once, by the types that the format names, and each conversion is then formatted
// from the stored values; so positional and plain conversions both work, the same argument may be used
// twice, and "%n" is never honoured (it is printed as nothing). "%m" prints the text of errno as it was on
// entry.
#pragma once

#include <cstdarg>

#include "kzrapi/base/kzstring.h"

// Formats like vsnprintf.
string kz_vformat(const char* format, va_list ap);
string kz_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when every conversion of text reads an argument that reference reads too, with the same type; only
// then may text stand in for reference with reference's arguments.
bool kz_format_compatible(const char* text, const char* reference);

// Formats text with the arguments that reference describes (text must be compatible with reference; when it
// is not, or when text is null, reference is formatted instead).
string kz_vformat_as(const char* text, const char* reference, va_list ap);

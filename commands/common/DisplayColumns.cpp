// The category list of -f and -r, and the column primitives of the tabular listings.
#include <cstdlib>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"

namespace {

// While this is null, GetUserFormatList takes each word as refused, as if the checker had answered
// -1.
UserFormatChecker user_format_checker = nullptr;

int magnitude(int width) {
    return width < 0 ? -width : width;
}

}  // namespace

void SetUserFormatChecker(UserFormatChecker checker) {
    user_format_checker = checker;
}

// A refused word does not stop the walk, so one call reports each bad word. The result stays -1
// once set, and a later good word does not clear it.
int GetUserFormatList(char*** cursor, int* codes, int* count) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) {
        *count = 0;
        return -1;
    }
    int result = 0;
    int taken = 0;
    while (**cursor != nullptr && (**cursor)[0] == '%') {
        int code = 0;
        // The checker gets the word without its "%", plus the codes stored so far so that it can
        // spot a repeat.
        int rc = user_format_checker != nullptr ? user_format_checker(**cursor + 1, codes, taken, &code) : -1;
        if (rc == -1) {
            dprintfx(
                0x83, 15, 88,
                "%1$s: 8393-296 An invalid category associated with -f or -r option has been specified.\n",
                MyName);
            result = -1;
        } else if (rc == -2) {
            dprintfx(
                0x83, 15, 85,
                "%1$s: 8393-293 A duplicate category associated with -f or -r option has been specified.\n",
                MyName);
            result = -1;
        }
        // A refused word takes a slot too, so count is the number of words consumed; codes are
        // usable only when the result is 0.
        codes[taken++] = code;
        ++*cursor;
    }
    *count = taken;
    return taken == 0 ? -1 : result;
}

void print_with_width(string& out, DISPLAY_RECORD* column, const char* text, int right) {
    string conversion = "%";
    if (right == 0) {
        conversion += "-";
    }
    // With right 0, width 5 builds "%-5.5s", -5 builds "%-5s" and 0 builds "%-s".
    int w = column->width;
    if (w > 0) {
        conversion += kz_format("%d.%ds", w, w);
    } else if (w < 0) {
        conversion += kz_format("%ds", -w);
    } else {
        conversion += "s";
    }
    // The conversion is built here from a number, never from the text it formats.
    dprintfToBuf(out, 3, conversion.data(), text != nullptr ? text : "");  // NOLINT
}

void print_separator(string& out, DISPLAY_RECORD* column, const char* unit) {
    out = unit;
    // Starts at 1 because the first unit is already in out, so width 0 still gives one unit.
    for (int i = 1; i < magnitude(column->width); ++i) {
        out += unit;
    }
}

// Widens only, and keeps the sign, so a minimum column stays a minimum: -11 with a 14-character
// text becomes -14.
void resize_disp_rec(DISPLAY_RECORD* column, const char* text) {
    int n = text != nullptr ? static_cast<int>(string(text).length()) : 0;
    int m = magnitude(column->width);
    int wide = n > m ? n : m;
    column->width = column->width < 0 ? -wide : wide;
}

void resize_disp_rec(DISPLAY_RECORD* column, int width) {
    int m = magnitude(column->width);
    int w = magnitude(width);
    int wide = w > m ? w : m;
    column->width = column->width < 0 ? -wide : wide;
}

void set_disp_rec(DISPLAY_RECORD* column, const char* header, int set, int number, int width) {
    column->header = header;
    column->catalog_set = set;
    column->message_number = number;
    column->width = width;
}

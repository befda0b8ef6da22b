/*
 * Cleans its own copy of the text; the unsigned cast lets bytes from 0x80 up, such as UTF-8,
 * through unchanged.
 */
#include "kzrapi/base/PrintableText.h"

std::string printable_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (char& c : text) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

/*
 * Regroups words that the shell split apart into one text per assignment. The words are joined
 * with blanks, scanned backwards to turn the borders between assignments into newlines, and then
 * cut at those newlines.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/kzrconfig/kzrconfig.h"

char** strings_convert(char** words, char separator) {
    std::string text;
    for (int i = 0; words != nullptr && words[i] != nullptr; ++i) {
        text += words[i];
        text += ' ';
    }
    if (text.empty()) {
        return nullptr;
    }
    std::string buffer = text;
    const char* operators = separator == '=' ? "!=><" : "";
    // Going backwards, value_pending marks text that still needs a keyword to its left. In "a=1 2
    // b=3 " the blank before b follows a keyword and becomes a newline, while the one before 2
    // stays: the pieces are "a=1 2" and "b=3 ".
    bool separator_seen = false, keyword_seen = false, value_pending = false;
    // From the last character to the first: a blank before a keyword that owns a separator ends the
    // assignment before it.
    for (int i = static_cast<int>(buffer.size()) - 1; i >= 0; --i) {
        char c = buffer[static_cast<std::size_t>(i)];
        if (c == separator) {
            if (*operators != '\0') {
                if (i == 0) {
                    return nullptr;
                }
                // In "a=b>=2" the '=' after '>' belongs to the value: --i and the loop step skip
                // both characters, and the scan goes on to the separator after a.
                if (std::strchr(operators, buffer[static_cast<std::size_t>(i - 1)]) != nullptr) {
                    if (separator_seen) {
                        return nullptr;
                    }
                    value_pending = true;
                    --i;
                    continue;
                }
                if (separator_seen) {
                    if (!keyword_seen) {
                        return nullptr;
                    }
                    // A second separator right before a keyword is itself the border: "a=b=3" is
                    // cut into "a" and "b=3 ", and the first piece gets its '=' back below.
                    buffer[static_cast<std::size_t>(i)] = '\n';
                    keyword_seen = false;
                }
            }
            separator_seen = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (keyword_seen) {
                buffer[static_cast<std::size_t>(i)] = '\n';
                separator_seen = false;
                keyword_seen = false;
            }
        } else if (separator_seen) {
            keyword_seen = true;
            value_pending = false;
        } else {
            value_pending = true;
        }
    }
    // Text left without a keyword and separator, such as a lone "a", refuses the whole list.
    if (value_pending) {
        return nullptr;
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= buffer.size()) {
        std::size_t nl = buffer.find('\n', start);
        std::size_t end = nl == std::string::npos ? buffer.size() : nl;
        if (end > start) {
            std::string piece = buffer.substr(start, end - start);
            if (separator == '=' && piece.find('=') == std::string::npos) {
                piece += '=';
            }
            pieces.push_back(piece);
        }
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }
    // The extra zeroed entry is the terminating null.
    char** out = static_cast<char**>(std::calloc(pieces.size() + 1, sizeof(char*)));
    if (out == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out[i] = ::strdup(pieces[i].c_str());
    }
    return out;
}

/*
 * Turns the text of single values into times, counts, names, environment lists, step conditions
 * and paths. The readers return false with a reason in why, and write their results only once the
 * whole value has passed, so a refusal leaves the caller's earlier values alone. Compound values
 * are cut with split and trim and their pieces given to the simpler readers, as read_time_limit
 * does with read_time. Conditions on steps are first cut into tokens and then read by recursive
 * descent, which checks their form and collects the step names without evaluating anything. No
 * state is kept between calls.
 */
#include "kzrapi/jcf/JcfValues.h"

#include <strings.h>

#include <climits>

namespace jcf {

namespace {

constexpr const char* kTimeForms = "expected seconds, minutes:seconds, hours:minutes:seconds or unlimited";
// Parts of a time longer than this are refused, so that the sum cannot overflow.
constexpr std::size_t kMaxTimeDigits = 12;
// Parentheses nested deeper than this are refused (the reader recurses once per level).
constexpr int kMaxDependencyDepth = 32;

// Plain comparisons do not depend on the locale and, unlike isdigit, are defined for negative char
// values.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '-';
}

// Signs, blanks and empty text are refused, so a later stoi or stoll always finds digits and only
// the length is left to check.
bool all_digits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// The text split at every separator (empty pieces included).
std::vector<std::string> split(const std::string& text, char separator) {
    // There is always at least one piece: empty text gives one empty piece, and "a,,b" gives "a",
    // "" and "b". Callers rely on this when they use parts[0] untested.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return out;
        }
        start = at + 1;
    }
}

// Narrower than is_name_char: no dot or hyphen, and no digit in front.
bool is_variable_name(const std::string& text) {
    if (text.empty() || is_digit(text[0])) {
        return false;
    }
    for (char c : text) {
        if (!is_letter(c) && !is_digit(c) && c != '_') {
            return false;
        }
    }
    return true;
}

// Sets NAME=value in the list, in place when the name is there already.
void set_variable(std::vector<std::string>& list, const std::string& name, const std::string& value) {
    std::string entry = name + "=" + value;
    for (std::string& e : list) {
        // The "=" is part of the comparison, so setting PATH does not replace an entry for PATHX.
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            e = entry;
            return;
        }
    }
    list.push_back(entry);
}

// The tokens of a dependency and a recursive-descent reader over them.
class DependencyReader {
public:
    // Only references to the text, the list and the reason are kept, so all three must outlive the
    // reader. A reader serves for one read, as the tokens and the position are not reset.
    DependencyReader(const std::string& text, std::vector<std::string>& steps, std::string& why)
        : text_(text), steps_(steps), why_(why) {}

    bool read() {
        if (!tokenize()) {
            return false;
        }
        if (tokens_.empty()) {
            why_ = "expected a condition such as \"stepA == 0\"";
            return false;
        }
        if (!expression(0)) {
            return false;
        }
        // An expression ends where no operator follows, so "a == 0 b" gets this far with "b" left
        // over.
        if (at_ < tokens_.size()) {
            why_ = "unexpected \"" + tokens_[at_] + "\"";
            return false;
        }
        return true;
    }

private:
    bool tokenize() {
        std::size_t i = 0;
        while (i < text_.size()) {
            char c = text_[i];
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            std::size_t start = i;
            // Names and numbers come out as the same sort of token; factor tells them apart by
            // their place. "a==0&&(b<=2)" becomes a, ==, 0, &&, (, b, <=, 2 and ).
            if (is_name_char(c)) {
                while (i < text_.size() && is_name_char(text_[i])) {
                    ++i;
                }
            } else if (c == '(' || c == ')') {
                ++i;
            } else if ((c == '&' || c == '|') && i + 1 < text_.size() && text_[i + 1] == c) {
                i += 2;
            } else if ((c == '=' || c == '!') && i + 1 < text_.size() && text_[i + 1] == '=') {
                i += 2;
            } else if (c == '<' || c == '>') {
                // The longer operator is taken first, or "<=" would fall apart into "<" and a
                // stray "=".
                i += (i + 1 < text_.size() && text_[i + 1] == '=') ? 2 : 1;
            } else {
                why_ = std::string("unexpected \"") + c + "\"";
                return false;
            }
            tokens_.push_back(text_.substr(start, i - start));
        }
        return true;
    }

    // False at the end of the tokens as well, so a caller may step over a token that peek has
    // matched.
    bool peek(const char* token) const { return at_ < tokens_.size() && tokens_[at_] == token; }

    // || binds more loosely than &&, because each side is a whole term: "a == 0 || b == 0 && c ==
    // 0" groups the last two conditions.
    bool expression(int depth) {
        if (!term(depth)) {
            return false;
        }
        while (peek("||")) {
            ++at_;
            if (!term(depth)) {
                return false;
            }
        }
        return true;
    }

    bool term(int depth) {
        if (!factor(depth)) {
            return false;
        }
        while (peek("&&")) {
            ++at_;
            if (!factor(depth)) {
                return false;
            }
        }
        return true;
    }

    bool factor(int depth) {
        if (peek("(")) {
            // The depth starts at 0, so 32 nested parentheses are read and the 33rd is refused
            // before the recursion goes deeper.
            if (depth >= kMaxDependencyDepth) {
                why_ = "parentheses nested too deeply";
                return false;
            }
            ++at_;
            if (!expression(depth + 1)) {
                return false;
            }
            if (!peek(")")) {
                why_ = "missing \")\"";
                return false;
            }
            ++at_;
            return true;
        }
        if (at_ >= tokens_.size() || !is_name_char(tokens_[at_][0])) {
            why_ = at_ >= tokens_.size() ? "expected a step name at the end"
                                         : "expected a step name before \"" + tokens_[at_] + "\"";
            return false;
        }
        // The reference stays valid because tokens_ no longer changes once tokenize is done.
        const std::string& step = tokens_[at_++];
        static const char* const kOperators[] = {"==", "!=", "<", "<=", ">", ">="};
        bool is_operator = false;
        for (const char* op : kOperators) {
            // peek compares whole tokens, so "<" does not match "<=" and the order of the
            // operators does not matter.
            is_operator = is_operator || peek(op);
        }
        if (!is_operator) {
            why_ = "expected ==, !=, <, <=, > or >= after \"" + step + "\"";
            return false;
        }
        ++at_;
        // The length is tested before stoi, which therefore sees at most 999 and cannot overflow.
        // "007" passes as 7, while 256 and "0255" are refused.
        if (at_ >= tokens_.size() || !all_digits(tokens_[at_]) || tokens_[at_].size() > 3 ||
            std::stoi(tokens_[at_]) > 255) {
            why_ = "expected an exit value from 0 to 255 in the condition on \"" + step + "\"";
            return false;
        }
        ++at_;
        bool known = false;
        for (const std::string& s : steps_) {
            known = known || s == step;
        }
        // A step named in several conditions is listed once, at the place of its first mention.
        if (!known) {
            steps_.push_back(step);
        }
        return true;
    }

    const std::string& text_;
    std::vector<std::string>& steps_;
    std::string& why_;
    std::vector<std::string> tokens_;
    std::size_t at_ = 0;
};

}  // namespace

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // The carriage return is dropped for lines that end in CR LF.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Each part is added after the total so far is multiplied by 60: "1:30:15" goes through 1 and 90
// to 5415 seconds. The parts are not trimmed, so "1: 30" is refused.
bool read_time(const std::string& text, long long& seconds, std::string& why) {
    if (strcasecmp(text.c_str(), "unlimited") == 0) {
        // -1 stands for no limit and cannot be mistaken for a time, since a total of 0 is refused
        // below and digits alone give no negative number.
        seconds = -1;
        return true;
    }
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() > 3) {
        why = kTimeForms;
        return false;
    }
    long long total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!all_digits(parts[i])) {
            why = kTimeForms;
            return false;
        }
        if (parts[i].size() > kMaxTimeDigits) {
            why = "the time is too long";
            return false;
        }
        long long v = std::stoll(parts[i]);
        // The first part may be 60 or more: "90:00" is 5400 seconds, but "1:75" is refused.
        if (i > 0 && v >= 60) {
            why = "minutes and seconds after a larger unit must be below 60";
            return false;
        }
        total = total * 60 + v;
    }
    if (total == 0) {
        why = "a limit must be more than 0 seconds";
        return false;
    }
    seconds = total;
    return true;
}

bool read_time_limit(const std::string& text, long long& hard, long long& soft, std::string& why) {
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() > 2) {
        why = "expected \"hard\" or \"hard, soft\"";
        return false;
    }
    long long h = 0;
    long long s = 0;
    if (!read_time(trim(parts[0]), h, why)) {
        return false;
    }
    // A hard limit given alone is the soft limit too.
    s = h;
    if (parts.size() == 2 && !read_time(trim(parts[1]), s, why)) {
        return false;
    }
    // An unlimited soft limit is -1 and so needs its own test against a finite hard one. With an
    // unlimited hard limit every soft limit passes. "1:00:00, 50:00" gives 3600 and 3000.
    if (h >= 0 && (s < 0 || s > h)) {
        why = "the soft limit is above the hard limit";
        return false;
    }
    hard = h;
    soft = s;
    return true;
}

bool read_count(const std::string& text, int& count, std::string& why) {
    if (!all_digits(text)) {
        why = "expected a whole number of at least 1";
        return false;
    }
    // Leading zeros are skipped so that they do not count towards the ten digits allowed below:
    // "0012" is 12.
    std::size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) {
        why = "must be at least 1";
        return false;
    }
    // Ten digits always fit a long long, so stoll cannot throw, and the comparison with INT_MAX
    // then makes the stoi below sure to succeed.
    if (text.size() - first > 10 || std::stoll(text.substr(first)) > INT_MAX) {
        why = "the number is too large";
        return false;
    }
    count = std::stoi(text.substr(first));
    return true;
}

bool read_node_count(const std::string& text, int& min, int& max, std::string& why) {
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() > 2) {
        why = "expected \"N\" or \"MIN,MAX\"";
        return false;
    }
    int lo = 0;
    int hi = 0;
    if (!read_count(trim(parts[0]), lo, why)) {
        return false;
    }
    // A single number is both ends of the range: "4" gives 4 and 4, "2,8" gives 2 and 8.
    hi = lo;
    if (parts.size() == 2 && !read_count(trim(parts[1]), hi, why)) {
        return false;
    }
    if (lo > hi) {
        why = "the minimum is above the maximum";
        return false;
    }
    min = lo;
    max = hi;
    return true;
}

bool is_name(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_name_char(c)) {
            return false;
        }
    }
    return true;
}

bool is_step_name(const std::string& text) {
    // is_name comes first because it refuses empty text, which has no first character to test.
    return is_name(text) && (is_letter(text[0]) || text[0] == '_');
}

bool read_environment(const std::string& text, const Vector<string>& submitting,
                      std::vector<std::string>& out, std::string& why) {
    std::vector<std::string> list;
    // Pieces are handled from left to right and a later one replaces an earlier one of the same
    // name: in "COPY_ALL; A=1" A is 1, while in "A=1; COPY_ALL" an A of the submitting environment
    // wins.
    for (const std::string& piece : split(text, ';')) {
        std::string entry = trim(piece);
        if (entry.empty()) {
            continue;
        }
        if (strcasecmp(entry.c_str(), "COPY_ALL") == 0) {
            for (int i = 0; i < submitting.size(); ++i) {
                std::string e(submitting[i].data(), submitting[i].length());
                std::size_t eq = e.find('=');
                // Entries whose name is not a plain variable name, such as "a.b=1", are passed
                // over without an error.
                if (eq != std::string::npos && is_variable_name(e.substr(0, eq))) {
                    set_variable(list, e.substr(0, eq), e.substr(eq + 1));
                }
            }
            continue;
        }
        if (entry[0] == '$') {
            std::string name = entry.substr(1);
            if (!is_variable_name(name)) {
                why = "\"" + entry + "\" does not name a variable";
                return false;
            }
            // A variable that the submitting environment does not have adds nothing and is not an
            // error.
            for (int i = 0; i < submitting.size(); ++i) {
                std::string e(submitting[i].data(), submitting[i].length());
                if (e.compare(0, name.size() + 1, name + "=") == 0) {
                    set_variable(list, name, e.substr(name.size() + 1));
                }
            }
            continue;
        }
        // Only the first "=" separates, so "OPTS=a=b" sets OPTS to "a=b". A value cannot hold a
        // semicolon, as the list was split there already.
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos || !is_variable_name(trim(entry.substr(0, eq)))) {
            why = "\"" + entry + "\" is not NAME=value, $NAME or COPY_ALL";
            return false;
        }
        set_variable(list, trim(entry.substr(0, eq)), trim(entry.substr(eq + 1)));
    }
    out = list;
    return true;
}

bool read_dependency(const std::string& text, std::vector<std::string>& steps, std::string& why) {
    std::vector<std::string> named;
    DependencyReader reader(text, named, why);
    if (!reader.read()) {
        return false;
    }
    // The caller's list is replaced and not added to.
    steps = named;
    return true;
}

bool expand_home(const std::string& text, const std::string& home, std::string& out, std::string& why) {
    if (text.empty() || text[0] != '~') {
        out = text;
        return true;
    }
    if (text.size() > 1 && text[1] != '/') {
        why = "\"~NAME\" is not supported; write the path";
        return false;
    }
    if (home.empty()) {
        why = "the submitting user has no home directory for \"~\"";
        return false;
    }
    // The rest of the text keeps its slash: with home "/u/a", "~" gives "/u/a" and "~/x" gives
    // "/u/a/x".
    out = home + text.substr(1);
    return true;
}

// dir must be absolute, since the result always starts with "/": "x" and "y" would give "/x/y". An
// empty path gives dir itself.
std::string resolve_path(const std::string& dir, const std::string& path) {
    std::string full = (!path.empty() && path[0] == '/') ? path : dir + "/" + path;
    std::string out;
    for (const std::string& part : split(full, '/')) {
        // Empty and "." pieces are dropped, so "/u/a" with "./b//c" gives "/u/a/b/c". A ".."
        // stays, because taking it out as text could name another file where a directory is a
        // symbolic link.
        if (!part.empty() && part != ".") {
            out += "/" + part;
        }
    }
    return out.empty() ? "/" : out;
}

}  // namespace jcf

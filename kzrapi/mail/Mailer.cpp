#include "kzrapi/mail/Mailer.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"

namespace {

bool has_line_break(const string& text) {
    return text.find('\r') >= 0 || text.find('\n') >= 0;
}

// The words of an address list: runs of blanks, tabs and commas separate them.
std::vector<string> words_of(const string& text) {
    std::vector<string> words;
    int start = -1;
    for (int k = 0; k <= text.length(); ++k) {
        char c = text[k];
        bool separator = c == '\0' || c == ' ' || c == '\t' || c == ',';
        if (!separator && start < 0) {
            start = k;
        } else if (separator && start >= 0) {
            words.push_back(text.substr(start, k - start));
            start = -1;
        }
    }
    return words;
}

string joined(const std::vector<string>& words) {
    string text;
    for (size_t k = 0; k < words.size(); ++k) {
        if (k > 0) {
            text += ", ";
        }
        text += words[k];
    }
    return text;
}

}  // namespace

Mailer::Mailer() = default;

Mailer::~Mailer() = default;

int Mailer::initialize(const string& to, const string& second, const string& subject) {
    to_.clear();
    cc_.clear();
    subject_.clear();
    body_.clear();
    ready_ = false;
    error_.clear();

    // The daemons' subject texts end in a line end of their own; only that one is taken off.
    int end = subject.length();
    while (end > 0 && (subject[end - 1] == '\n' || subject[end - 1] == '\r')) {
        --end;
    }
    string line = subject.substr(0, end);
    if (has_line_break(to) || has_line_break(second) || has_line_break(line)) {
        error_ = has_line_break(line) ? "the subject holds a line break" : "an address holds a line break";
        dprintfx(D_ALWAYS, "%s: Refused to send a mail: %s.\n", dprintf_command(), error_.data());
        return -1;
    }

    std::vector<string> recipients = words_of(to);
    std::vector<string> others = words_of(second);
    string host;
    if (others.size() == 1 && others[0].find('@') < 0) {
        host = others[0];
        others.clear();
    }
    for (string& r : recipients) {
        if (!host.empty() && r.find('@') < 0) {
            r += "@" + host;
        }
    }
    to_ = std::move(recipients);
    cc_ = std::move(others);
    subject_ = line;
    ready_ = true;
    return 0;
}

int Mailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = vappend_line(format, ap);
    va_end(ap);
    return rc;
}

int Mailer::vappend_line(const char* format, va_list ap) {
    if (format == nullptr) {
        return -1;
    }
    body_ += kz_vformat(format, ap);
    return 0;
}

string Mailer::message() const {
    string text = "To: " + joined(to_) + "\n";
    if (!cc_.empty()) {
        text += "Cc: " + joined(cc_) + "\n";
    }
    text += "Subject: " + subject_ + "\n\n";
    text += body_;
    if (!body_.empty() && body_[body_.length() - 1] != '\n') {
        text += "\n";
    }
    return text;
}

string Mailer::unsendable() const {
    if (!ready_) {
        return error_.empty() ? string("the mail was not initialized") : error_;
    }
    if (to_.empty()) {
        return "the mail has no recipient";
    }
    return string();
}

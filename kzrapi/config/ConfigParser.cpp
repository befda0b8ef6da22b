/*
 * Turns configuration files, text or stored raw stanzas into a KzStanzaSet in two stages. First
 * header() and assignment() collect the settings as written in RawStanza objects; then finish()
 * reads the administration file, and build_all() resolves the keywords of each stanza from the
 * nearest setting or the built-in default, with $(NAME) expanded. Faults gather in errors_ instead
 * of ending the run at the first one, and references between stanzas are checked only while there
 * are none. run() drives the parse methods and leaves the caller with either a complete
 * configuration or a cleared one.
 */
#include "kzrapi/config/ConfigParser.h"

#include "kzrapi/config/ConfigFile.h"
#include "kzrapi/config/KzConfigStats.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// One setting as written, before any expansion, with its place for fault reports. The set flag
// tells an empty value from a missing one: "KEY =" is set with empty text and so hides an
// inherited value.
struct Raw {
    std::string text;
    std::string file;
    int line = 0;
    bool set = false;
};

// One block as written, with a slot for every keyword, indexed by keyword id. The pointers to
// adapters and to the machine are borrowed; Impl::owned holds the objects.
struct RawStanza {
    int kind = 0;  // 0: a block whose header was refused; its lines are passed over
    std::string name;
    std::string file;
    int line = 0;
    Raw values[KW_COUNT];
    std::vector<RawStanza*> adapters;
    RawStanza* machine = nullptr;  // of an adapter
    bool implicit = false;         // made by the reader (the default machine group), not written
};

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
        --e;
    }
    return s.substr(b, e - b);
}

// Changes ASCII letters only, so machine keys do not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Leaves out '/', which joins machine and adapter names later, as well as blanks and braces, which
// have a meaning in a header line.
bool good_name(const std::string& n) {
    if (n.empty()) {
        return false;
    }
    for (char c : n) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string kind_label(int kind) {
    return kind == KZ_CLUSTER_STANZA ? std::string("the top level")
                                     : std::string(KzKeywords::kind_word(kind)) + " stanza";
}

// "the top level, machine stanzas" for the scopes of a keyword.
std::string where_words(unsigned scopes) {
    std::string out;
    auto add = [&](const char* w) {
        if (!out.empty()) {
            out += ", ";
        }
        out += w;
    };
    if (scopes & S_CLUSTER)
        add("the top level");
    if (scopes & S_MACHINE)
        add("machine and machine_group stanzas");
    if (scopes & S_CLASS)
        add("class stanzas");
    if (scopes & S_USER)
        add("user stanzas");
    if (scopes & S_GROUP)
        add("group stanzas");
    if (scopes & S_ADAPTER)
        add("adapter blocks");
    if (scopes & S_MCLUSTER)
        add("multicluster stanzas");
    if (scopes & S_REGION)
        add("region stanzas");
    return out;
}

// Splits a class entry "name" or "name(count)".
bool class_entry(const std::string& entry, std::string& name, int& count) {
    // For "small(4)" the parenthesis is at 5, so the name is the first 5 characters and the digits
    // are the 8 - 5 - 2 = 1 character after it, giving count 4. A bare "small" counts as 1.
    std::size_t open = entry.find('(');
    if (open == std::string::npos) {
        name = entry;
        count = 1;
        return !name.empty();
    }
    if (entry.back() != ')' || open == 0) {
        return false;
    }
    name = entry.substr(0, open);
    std::string digits = entry.substr(open + 1, entry.size() - open - 2);
    // At most six digits, so atoi stays within an int. "small()" and "small(-1)" end here,
    // "small(0)" at the last test.
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    count = std::atoi(digits.c_str());
    return count > 0;
}

}  // namespace

string KzConfigError::text() const {
    if (line > 0) {
        return file + ":" + to_string(line) + ": " + reason;
    }
    return file + ": " + reason;
}

// The working state of one run: the raw stanzas and what has been reported so far. Errors, file
// names and hashes go straight into the parser, where they outlive the next step.
struct KzConfigParser::Impl {
    explicit Impl(KzConfigParser& p) : parser(p) { top.kind = KZ_CLUSTER_STANZA; }
    ~Impl() {
        for (RawStanza* s : owned) {
            delete s;
        }
    }

    KzConfigParser& parser;
    RawStanza top;
    // Stanzas by kind and name (machines by their name in lower case).
    std::map<int, std::map<std::string, RawStanza*>> stanzas;
    // Sole owner of every RawStanza made by new_stanza(), including the refused ones; the maps and
    // adapter lists only point to them.
    std::vector<RawStanza*> owned;
    // Keys of the faults resolve() has already reported, so that an inherited setting or a loop is
    // reported once.
    std::set<std::string> reported;
    // The keywords of the loop that expand() found last, left here for resolve() to build its key
    // from.
    std::vector<int> loop_;
    // Records of the settings as read, supplied by the caller; either may be null, and then
    // nothing is recorded there.
    ConfigStringContainer* non_expandable = nullptr;
    ConfigStringContainer* expandable = nullptr;
    // A configuration from raw stanzas: ADMIN_FILE names a file whose stanzas are in the list already.
    bool raw_source = false;

    bool full() const { return static_cast<int>(parser.errors_.size()) >= kMaxErrors; }

    void error(const std::string& file, int line, const std::string& reason) {
        if (full()) {
            return;
        }
        KzConfigError e;
        e.file = file.c_str();
        e.line = line;
        e.reason = reason.c_str();
        parser.errors_.push_back(e);
        // The fault that fills the list is followed by one closing note. Later calls return at the
        // top, so the list ends at most one entry above kMaxErrors.
        if (full()) {
            KzConfigError stop;
            stop.file = file.c_str();
            stop.reason = "too many faults; the reading stops here";
            parser.errors_.push_back(stop);
        }
    }

    // Machine names are the same in any case, so Node1 and node1 are duplicates; the stanza's name
    // field keeps the spelling that was written.
    static std::string key_of(int kind, const std::string& name) {
        return kind == KZ_MACHINE_STANZA ? lower(name) : name;
    }

    RawStanza* lookup(int kind, const std::string& name) {
        auto& m = stanzas[kind];
        auto it = m.find(key_of(kind, name));
        return it == m.end() ? nullptr : it->second;
    }

    RawStanza* new_stanza(int kind, const std::string& name, const std::string& file, int line) {
        RawStanza* s = new RawStanza;
        s->kind = kind;
        s->name = name;
        s->file = file;
        s->line = line;
        owned.push_back(s);
        return s;
    }

    // ---- Reading the lines.

    void read_file(const std::string& path) {
        parser.files_.push_back(string(path.c_str()));
        std::string text;
        std::string reason;
        if (!kz_read_config_file(path.c_str(), KZ_CONFIG_FILE_LIMIT, text, reason)) {
            // A placeholder for the unread file keeps hashes_ and files_ in step, entry for entry.
            parser.hashes_.push_back(0);
            error(path, 0, reason);
            return;
        }
        parser.hashes_.push_back(KzConfigStats::bytes_hash(text.data(), text.size()));
        read_text(text, path);
    }

    void read_text(const std::string& text, const std::string& file) {
        // The stack of open blocks belongs to this one text, so a stanza opened in one file cannot
        // be closed in another.
        std::vector<RawStanza*> open;
        kz_for_each_logical_line(text, [&](const KzLogicalLine& line) {
            // Once the fault list is full the remaining lines are only walked over, not
            // interpreted.
            if (!full()) {
                handle_line(trim(line.text), file, line.first, open);
            }
        });
        for (RawStanza* s : open) {
            if (s->kind != 0) {
                error(file, s->line,
                      std::string("stanza \"") + KzKeywords::kind_word(s->kind) + " " + s->name +
                          "\" is not closed: no } before the end of the file");
            } else {
                error(file, s->line, "block is not closed: no } before the end of the file");
            }
        }
    }

    void handle_line(const std::string& text, const std::string& file, int line,
                     std::vector<RawStanza*>& open) {
        std::string s = text;
        // The label line that kzrconfig's topology conversion writes into an administration file
        // ("kz-regions: " and the text that followed the label) stands for the text after the label.
        if (s.size() >= 11 && strncasecmp(s.c_str(), "kz-regions:", 11) == 0) {
            s = trim(s.substr(11));
        }
        // A comment takes a whole line. A # further on in a line is part of the value.
        if (s.empty() || s[0] == '#') {
            return;
        }
        if (s == "}") {
            if (open.empty()) {
                error(file, line, "} without an open stanza");
            } else {
                open.pop_back();
            }
            return;
        }
        // The test for '=' keeps a value that ends in a brace from being taken for a header: "KEY
        // = {" is an assignment.
        if (s.back() == '{' && s.find('=') == std::string::npos) {
            // Something is pushed even for a refused header, so the block's closing brace pops
            // that entry and not the stanza around it.
            open.push_back(header(trim(s.substr(0, s.size() - 1)), file, line, open));
            return;
        }
        // Splits at the first '=', so "KEY = a=b" gives the value "a=b".
        std::size_t eq = s.find('=');
        if (eq == std::string::npos) {
            error(file, line, "expected KEYWORD = value, a stanza header (KIND NAME {) or }");
            return;
        }
        assignment(trim(s.substr(0, eq)), trim(s.substr(eq + 1)), file, line,
                   open.empty() ? &top : open.back());
    }

    RawStanza* header(const std::string& words, const std::string& file, int line,
                      const std::vector<RawStanza*>& open) {
        RawStanza* sink = new_stanza(0, "", file, line);
        std::size_t sp = words.find_first_of(" \t");
        std::string kind_word = words.substr(0, sp);
        std::string name = sp == std::string::npos ? std::string() : trim(words.substr(sp));
        int kind = KzKeywords::kind_of_word(kind_word.c_str());
        if (kind_word.empty() || name.empty()) {
            error(file, line, "a stanza header is KIND NAME {");
            return sink;
        }
        // This test comes before the one for kind 0, so that a cluster header gets its own
        // explanation.
        if (kind == KZ_CLUSTER_STANZA) {
            error(file, line, "the cluster's keywords stand at the top level of the file, not in a stanza");
            return sink;
        }
        if (kind == 0) {
            error(file, line,
                  "unknown stanza kind \"" + kind_word +
                      "\" (expected class, user, group, machine, machine_group, multicluster, region, or "
                      "adapter inside a machine)");
            return sink;
        }
        if (!good_name(name)) {
            error(file, line, "bad stanza name \"" + name + "\" (letters, digits, '_', '.' and '-' only)");
            return sink;
        }
        RawStanza* parent = open.empty() ? nullptr : open.back();
        if (kind == KZ_ADAPTER_STANZA) {
            if (parent == nullptr || parent->kind != KZ_MACHINE_STANZA) {
                // Inside a block that was itself refused, the adapter is dropped silently, since
                // the outer header has already been reported.
                if (parent == nullptr || parent->kind != 0) {
                    error(file, line, "an adapter block stands inside a machine stanza");
                }
                return sink;
            }
            for (RawStanza* a : parent->adapters) {
                // Adapter names are compared exactly, with case, unlike machine names, and only
                // within their own machine.
                if (a->name == name) {
                    error(file, line,
                          "duplicate adapter \"" + name + "\" of machine " + parent->name + " (first at " +
                              a->file + ":" + std::to_string(a->line) + ")");
                    return sink;
                }
            }
            RawStanza* a = new_stanza(kind, name, file, line);
            a->machine = parent;
            parent->adapters.push_back(a);
            return a;
        }
        if (parent != nullptr) {
            // As with adapters, a stanza inside a refused block goes to the sink without a second
            // report.
            if (parent->kind != 0) {
                error(file, line,
                      std::string("a ") + KzKeywords::kind_word(kind) + " stanza cannot stand inside a " +
                          KzKeywords::kind_word(parent->kind) + " stanza");
            }
            return sink;
        }
        // The first stanza of a name stands; a repeated one is reported with the place of the
        // first, and its settings are dropped.
        if (RawStanza* first = lookup(kind, name)) {
            error(file, line,
                  std::string("duplicate ") + KzKeywords::kind_word(kind) + " stanza \"" + name +
                      "\" (first at " + first->file + ":" + std::to_string(first->line) + ")");
            return sink;
        }
        RawStanza* s = new_stanza(kind, name, file, line);
        stanzas[kind][key_of(kind, name)] = s;
        return s;
    }

    void assignment(const std::string& key, const std::string& value, const std::string& file, int line,
                    RawStanza* s) {
        if (s->kind == 0) {
            return;
        }
        if (key.empty()) {
            error(file, line, "expected KEYWORD = value");
            return;
        }
        const KzKeyword* kw = KzKeywords::find(key.c_str());
        if (kw == nullptr) {
            error(file, line, "unknown keyword \"" + key + "\"");
            return;
        }
        unsigned scope = KzKeywords::scope_of_kind(s->kind);
        // Scopes are bits, so one keyword can belong to several kinds of stanza. Since misplaced
        // settings stop here, a set slot in a RawStanza always belongs to its kind.
        if ((kw->scopes & scope) == 0) {
            error(file, line,
                  std::string(kw->name) + " does not belong in " +
                      (s->kind == KZ_CLUSTER_STANZA ? std::string("the top level")
                                                    : "a " + kind_label(s->kind)) +
                      " (it stands in " + where_words(kw->scopes) + ")");
            return;
        }
        Raw& r = s->values[kw->id];
        // The first setting is kept, so the report can name its place and later steps see one
        // value.
        if (r.set) {
            error(file, line,
                  std::string(kw->name) + " is set twice in " +
                      (s->kind == KZ_CLUSTER_STANZA ? std::string("the top level") : "this stanza") +
                      " (first at " + r.file + ":" + std::to_string(r.line) + ")");
            return;
        }
        r.text = value;
        r.file = file;
        r.line = line;
        r.set = true;
        // A text with a $( reference goes to one record and plain text to the other. This happens
        // before the value is checked; run() clears both records if the run ends with faults.
        bool macro = value.find("$(") != std::string::npos;
        ConfigStringContainer* record = macro ? expandable : non_expandable;
        if (record != nullptr) {
            std::string label = s->kind == KZ_CLUSTER_STANZA ? std::string()
                                : s->kind == KZ_ADAPTER_STANZA
                                    ? "adapter " + s->machine->name + "/" + s->name
                                    : std::string(KzKeywords::kind_word(s->kind)) + " " + s->name;
            record->add(kw->name, value.c_str(), label.c_str(), file.c_str(), line, macro ? 2 : 0);
        }
    }

    // ---- Resolving the values.

    bool applies(const KzKeyword& kw, const RawStanza* s) const {
        return (kw.scopes & KzKeywords::scope_of_kind(s->kind)) != 0;
    }

    RawStanza* group_of(const RawStanza* machine) {
        // A machine that names no group belongs to "default". A group that does not exist gives
        // null, and check_references() reports it later.
        const Raw& g = machine->values[KW_MACHINE_GROUP];
        std::string name = g.set ? trim(g.text) : std::string("default");
        return lookup(KZ_MACHINE_GROUP_STANZA, name);
    }

    RawStanza* default_of(const RawStanza* s) {
        switch (s->kind) {
            case KZ_CLASS_STANZA:
            case KZ_USER_STANZA:
            case KZ_GROUP_STANZA:
            case KZ_REGION_STANZA:
            case KZ_MULTICLUSTER_STANZA:
                // The default stanza has no default of its own; without this test the lookup would
                // return the stanza itself.
                return s->name == "default" ? nullptr : lookup(s->kind, "default");
            default:
                return nullptr;
        }
    }

    // The nearest setting of a keyword for a stanza, null for the built-in default.
    const Raw* raw_for(RawStanza* s, KzKw k) {
        // The search goes from near to far and stops at the first setting. A machine asks itself,
        // its group, the default group and then the top level; a user asks itself and the user
        // stanza "default". Adapters ask only themselves.
        if (s->values[k].set) {
            return &s->values[k];
        }
        const KzKeyword& kw = KzKeywords::get(k);
        if (s->kind == KZ_MACHINE_STANZA) {
            RawStanza* g = group_of(s);
            if (g != nullptr && g->values[k].set) {
                return &g->values[k];
            }
            // Skipped when the machine's own group is the default one, which has just been asked.
            if (g != nullptr && g->name != "default") {
                RawStanza* d = lookup(KZ_MACHINE_GROUP_STANZA, "default");
                if (d != nullptr && d->values[k].set) {
                    return &d->values[k];
                }
            }
        } else if (RawStanza* d = default_of(s)) {
            if (d->values[k].set) {
                return &d->values[k];
            }
        }
        // The top level serves machines and machine groups only, and only for keywords that may
        // stand there. A named machine group comes straight here without asking the default group.
        if ((s->kind == KZ_MACHINE_STANZA || s->kind == KZ_MACHINE_GROUP_STANZA) && (kw.scopes & S_CLUSTER) &&
            top.values[k].set) {
            return &top.values[k];
        }
        return nullptr;
    }

    // How an expansion failed: in the text itself, in the text of a keyword it refers to (that keyword
    // reports it), or by a loop back to the keyword being resolved.
    enum Failure { kOk, kOwn, kInner, kLoop };

    // Expands $(NAME) in text for stanza ctx. stack holds the keywords being expanded, the one being
    // resolved first.
    Failure expand(const std::string& text, RawStanza* ctx, std::vector<int>& stack, std::string& out,
                   std::string& reason) {
        // Copies plain text and replaces each reference by its own expanded text. With A =
        // /var/$(B) and B = kz, the text "$(A)/log" calls expand for A, which calls it for B, and
        // gives "/var/kz/log".
        out.clear();
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t d = text.find("$(", i);
            if (d == std::string::npos) {
                out += text.substr(i);
                break;
            }
            out += text.substr(i, d - i);
            std::size_t close = text.find(')', d + 2);
            // An unclosed reference is a fault of this text and not kept as plain characters.
            if (close == std::string::npos) {
                reason = "$( without a closing )";
                return kOwn;
            }
            std::string name = trim(text.substr(d + 2, close - d - 2));
            const KzKeyword* kw = KzKeywords::find(name.c_str());
            if (kw == nullptr) {
                reason = "unknown name $(" + name + ")";
                return kOwn;
            }
            // A keyword that is already on the stack closes a loop; following it would recurse
            // without end.
            for (std::size_t k = 0; k < stack.size(); ++k) {
                if (stack[k] != kw->id) {
                    continue;
                }
                // The loop does not contain the keyword being resolved, it is only reached from
                // it. The loop's members report it when their own turn comes.
                if (k != 0) {
                    return kInner;
                }
                reason = std::string("$(") + kw->name + ") refers to itself";
                for (std::size_t j = 1; j < stack.size(); ++j) {
                    reason += j == 1 ? " through " : ", ";
                    reason += std::string("$(") + KzKeywords::get(static_cast<KzKw>(stack[j])).name + ")";
                }
                loop_.assign(stack.begin(), stack.end());
                return kLoop;
            }
            // A reference is looked up from the stanza the value is for, even if the text was
            // inherited. If the top level sets LOG = $(DIR)/log and a machine sets DIR = /a, both
            // keywords being allowed in both places, that machine gets /a/log. Keywords foreign to
            // the stanza are taken from the top level.
            RawStanza* where = applies(*kw, ctx) ? ctx : &top;
            if (!applies(*kw, where)) {
                reason = std::string("$(") + kw->name + ") has no value here";
                return kOwn;
            }
            // Without a setting, the built-in default text is used, and it may hold references of
            // its own.
            const Raw* r = raw_for(where, kw->id);
            std::string inner;
            stack.push_back(kw->id);
            Failure f =
                expand(r != nullptr ? r->text : std::string(kw->default_text), where, stack, inner, reason);
            stack.pop_back();
            // The fault lies in the text of the keyword referred to, so one level up it is an
            // inner failure. A loop is passed up unchanged, with its reason.
            if (f == kOwn) {
                return kInner;
            }
            if (f != kOk) {
                return f;
            }
            out += inner;
            i = close + 1;
        }
        return kOk;
    }

    std::string label(const RawStanza* s) {
        if (s->kind == KZ_CLUSTER_STANZA) {
            return "the top level";
        }
        if (s->kind == KZ_ADAPTER_STANZA) {
            return "adapter " + s->machine->name + "/" + s->name;
        }
        return std::string(KzKeywords::kind_word(s->kind)) + " " + s->name;
    }

    // Produces the value of one keyword: nearest text, expansion, then parsing by the keyword's
    // type. The caller must release the element or hand it on. Null means there is no usable
    // value, and the fault is reported here or by the keyword it comes from.
    Element* resolve(RawStanza* s, KzKw k) {
        const KzKeyword& kw = KzKeywords::get(k);
        const Raw* r = raw_for(s, k);
        std::string text = r != nullptr ? r->text : std::string(kw.default_text);
        std::vector<int> stack{k};
        std::string expanded;
        std::string reason;
        Element* v = nullptr;
        Failure f = expand(text, s, stack, expanded, reason);
        if (f == kOk) {
            string why;
            v = KzKeywords::parse_value(kw, string(expanded.c_str()), why);
            // The expansion worked but the text does not fit the keyword; f is still kOk, so the
            // report below follows.
            if (v == nullptr) {
                reason = why.data();
            }
        }
        if (v != nullptr) {
            return v;
        }
        if (f == kInner) {
            // The keyword referred to reports its own fault.
            return nullptr;
        }
        if (f == kLoop) {
            // One report for a loop, by the first of its keywords that is resolved.
            std::vector<int> members = loop_;
            // Sorted, so the loop has one key whichever member finds it: for A = $(B) and B =
            // $(A), resolving A gives the stack A, B and resolving B gives B, A.
            std::sort(members.begin(), members.end());
            std::string id = "loop";
            for (int m : members) {
                id += ":" + std::to_string(m);
            }
            if (!reported.insert(id).second) {
                return nullptr;
            }
        }
        // True when the setting stands in the stanza itself. Otherwise it was inherited, and the
        // message adds which stanza it was being resolved for.
        bool own = r == &s->values[k];
        // A built-in default has no place in a file, so the fault is put at the header of the
        // stanza.
        std::string file = r != nullptr ? r->file : s->file;
        int line = r != nullptr ? r->line : s->line;
        std::string msg = std::string("bad value for ") + kw.name + ": " + reason;
        if (r == nullptr) {
            msg = std::string("the built-in default of ") + kw.name + " does not fit: " + reason;
        } else if (!own) {
            msg += " (for " + label(s) + ")";
        }
        // One report for a setting, however many stanzas inherit it.
        std::string id = file + ":" + std::to_string(line) + ":" + kw.name;
        // With one bad group setting and twenty machines in that group, the first to be resolved
        // reports it and the others find the key taken.
        if (reported.insert(id).second) {
            error(file, line, msg);
        }
        return nullptr;
    }

    // Makes the stanza object of a raw stanza with its resolved values. Machines keep only what differs
    // from the cluster for keywords that the cluster also holds.
    KzStanza* build(RawStanza* s, const string& name, KzStanza* cluster) {
        // The new object goes to the caller, who adds it to the set or to the cluster's children.
        KzStanza* out = new KzStanza(s->kind, name);
        unsigned scope = KzKeywords::scope_of_kind(s->kind);
        bool machine_like = s->kind == KZ_MACHINE_STANZA || s->kind == KZ_MACHINE_GROUP_STANZA;
        for (int i = 0; i < KW_COUNT; ++i) {
            const KzKeyword& kw = KzKeywords::get(static_cast<KzKw>(i));
            if ((kw.scopes & scope) == 0) {
                continue;
            }
            Element* v = resolve(s, kw.id);
            // A keyword without a usable value is left out. That does not yield a partial
            // configuration, because the reported fault makes run() clear the set.
            if (v == nullptr) {
                continue;
            }
            // If the cluster's value reads 5 and the machine also resolves to 5, the machine
            // stores nothing and relies on the cluster that build_all() sets as its fallback. The
            // comparison is made on the value's text, after expansion. With a null cluster, as for
            // the cluster itself, everything is kept.
            if (machine_like && cluster != nullptr && (kw.scopes & S_CLUSTER) &&
                KzKeywords::value_text(kw, v) == cluster->value_text(kw.id)) {
                v->deallocate();
                continue;
            }
            out->set_value(kw.id, v);
        }
        // An adapter that gives no interface name takes its block name: "adapter en0 {" gives en0.
        if (s->kind == KZ_ADAPTER_STANZA && out->get_string(KW_INTERFACE_NAME).empty()) {
            out->set_value(KW_INTERFACE_NAME, Element::allocate_string(string(s->name.c_str())));
        }
        return out;
    }

    // ---- Checks between stanzas.

    const Raw* setting_line(RawStanza* s, KzKw k, std::string& file, int& line) {
        // Finds where the value came from, so a fault in an inherited setting points to the group,
        // default stanza or top level that holds it. For a built-in default it is the stanza's
        // header.
        const Raw* r = raw_for(s, k);
        file = r != nullptr ? r->file : s->file;
        line = r != nullptr ? r->line : s->line;
        return r;
    }

    void check_references(KzStanzaSet& set) {
        // Runs after build_all(), on a set without faults. Names come from the built stanzas, with
        // inheritance and expansion applied, while the raw stanzas supply the places for the
        // reports.
        for (auto& [key, m] : stanzas[KZ_MACHINE_STANZA]) {
            std::string file;
            int line = 0;
            KzStanza* ms = set.find(m->name.c_str(), KZ_MACHINE_STANZA);
            if (ms == nullptr) {
                continue;
            }
            string group = ms->get_string(KW_MACHINE_GROUP);
            // The group "default" needs no test, since build_all() makes it when nobody wrote it.
            if (group != "default" && lookup(KZ_MACHINE_GROUP_STANZA, group.data()) == nullptr) {
                setting_line(m, KW_MACHINE_GROUP, file, line);
                error(file, line,
                      "machine " + m->name + ": machine group \"" + group.data() + "\" is not defined");
            }
            string region = ms->get_string(KW_REGION);
            if (!region.empty() && lookup(KZ_REGION_STANZA, region.data()) == nullptr) {
                setting_line(m, KW_REGION, file, line);
                error(file, line, "machine " + m->name + ": region \"" + region.data() + "\" is not defined");
            }
            check_classes(m, ms, KW_CLASS, true);
        }
        for (auto& [key, u] : stanzas[KZ_USER_STANZA]) {
            KzStanza* us = set.find(u->name.c_str(), KZ_USER_STANZA);
            if (us == nullptr) {
                continue;
            }
            check_classes(u, us, KW_CLASS, false);
            string dc = us->get_string(KW_DEFAULT_CLASS);
            // No_Class is accepted without a class stanza, here and in class lists.
            if (dc != "No_Class" && lookup(KZ_CLASS_STANZA, dc.data()) == nullptr) {
                std::string file;
                int line = 0;
                setting_line(u, KW_DEFAULT_CLASS, file, line);
                error(file, line, "user " + u->name + ": class \"" + dc.data() + "\" is not defined");
            }
        }
        check_hosts(set, &top, KW_CENTRAL_MANAGER_LIST, "central manager");
        check_hosts(set, &top, KW_RESOURCE_MGR_LIST, "resource manager");
        for (auto& [key, r] : stanzas[KZ_REGION_STANZA]) {
            check_hosts(set, r, KW_REGION_MGR_LIST, "region manager");
        }
        // Finds the multicluster stanza that is LOCAL and reports any further one. The stanza
        // "default" only supplies values to the others and does not count.
        RawStanza* local = nullptr;
        for (auto& [key, mc] : stanzas[KZ_MULTICLUSTER_STANZA]) {
            KzStanza* s = set.find(mc->name.c_str(), KZ_MULTICLUSTER_STANZA);
            if (s == nullptr || mc->name == "default" || !s->get_bool(KW_LOCAL)) {
                continue;
            }
            if (local != nullptr) {
                std::string file;
                int line = 0;
                setting_line(mc, KW_LOCAL, file, line);
                error(file, line,
                      "multicluster " + mc->name + ": only one multicluster stanza is LOCAL (" + local->name +
                          " is too)");
            }
            local = mc;
        }
        RawStanza* first = nullptr;
        for (auto& [key, mc] : stanzas[KZ_MULTICLUSTER_STANZA]) {
            if (first == nullptr && mc->name != "default") {
                first = mc;
            }
        }
        // With no multicluster stanza besides "default" nothing is required. Otherwise the missing
        // LOCAL is reported at the first stanza in name order.
        if (local == nullptr && first != nullptr) {
            error(first->file, first->line,
                  "multicluster " + first->name +
                      ": no multicluster stanza is LOCAL (exactly one describes this "
                      "cluster)");
        }
    }

    void check_classes(RawStanza* raw, KzStanza* s, KzKw k, bool counts) {
        // Checks a class list entry by entry. Machines may write NAME(count); users may write
        // names only, so for them even a well-formed "small(4)" is a bad entry.
        Vector<string> entries(0, 5);
        s->get_list(k, entries);
        for (int i = 0; i < entries.size(); ++i) {
            std::string name;
            int count = 0;
            std::string file;
            int line = 0;
            bool ok = class_entry(entries[i].data(), name, count);
            if (!ok || (!counts && std::string(entries[i].data()).find('(') != std::string::npos)) {
                setting_line(raw, k, file, line);
                error(file, line,
                      label(raw) + ": bad class entry \"" + entries[i].data() + "\" (expected NAME" +
                          (counts ? " or NAME(count)" : "") + ")");
                // A malformed entry has no dependable name, so it is not looked up as well.
                continue;
            }
            if (name != "No_Class" && lookup(KZ_CLASS_STANZA, name) == nullptr) {
                setting_line(raw, k, file, line);
                error(file, line, label(raw) + ": class \"" + name + "\" is not defined");
            }
        }
    }

    void check_hosts(KzStanzaSet& set, RawStanza* raw, KzKw k, const char* what) {
        // The top level has no name in its raw form, so its built stanza is fetched as the cluster
        // and not by name.
        KzStanza* s = raw == &top ? set.cluster() : set.find(raw->name.c_str(), raw->kind);
        if (s == nullptr) {
            return;
        }
        Vector<string> hosts(0, 5);
        s->get_list(k, hosts);
        for (int i = 0; i < hosts.size(); ++i) {
            if (set.find(hosts[i].data(), KZ_MACHINE_STANZA) == nullptr) {
                std::string file;
                int line = 0;
                setting_line(raw, k, file, line);
                error(file, line, std::string(what) + " \"" + hosts[i].data() + "\" has no machine stanza");
            }
        }
    }

    // ---- The whole configuration.

    void build_all(KzStanzaSet& set) {
        // The cluster's name is needed before its stanza can be made, so this one keyword is
        // resolved ahead of the others; build() resolves it again for the stanza's value.
        Element* cname = resolve(&top, KW_CLUSTER_NAME);
        string name("kelda");
        // If the name could not be resolved, "kelda" stands in, so that the rest is still checked
        // and its faults show in the same run.
        if (cname != nullptr) {
            cname->to_string(name);
            cname->deallocate();
        }
        // "default" is refused as a cluster name, because that name marks the stanzas that hold
        // defaults.
        if (name.empty() || !good_name(name.data()) || name == "default") {
            error(top.values[KW_CLUSTER_NAME].file, top.values[KW_CLUSTER_NAME].line,
                  std::string("bad cluster name \"") + name.data() + "\"");
            return;
        }
        // The cluster comes first: the stanzas built after it are compared with its values and
        // attached to it.
        KzStanza* cluster = build(&top, name, nullptr);
        set.add(cluster);
        if (lookup(KZ_MACHINE_GROUP_STANZA, "default") == nullptr) {
            RawStanza* d = new_stanza(KZ_MACHINE_GROUP_STANZA, "default", top.file, 0);
            // Marks the group as not written, so export_raw() leaves it out and a stored
            // configuration does not gain a stanza on each round.
            d->implicit = true;
            stanzas[KZ_MACHINE_GROUP_STANZA]["default"] = d;
        }
        for (int kind : {KZ_CLASS_STANZA, KZ_USER_STANZA, KZ_GROUP_STANZA, KZ_MACHINE_GROUP_STANZA,
                         KZ_MULTICLUSTER_STANZA}) {
            for (auto& [key, r] : stanzas[kind]) {
                KzStanza* s = build(r, string(r->name.c_str()), cluster);
                // build() dropped the group's values that equal the cluster's, so the group needs
                // the cluster to fall back on. Machines get the same below.
                if (kind == KZ_MACHINE_GROUP_STANZA) {
                    s->set_fallback(cluster);
                }
                set.add(s);
            }
        }
        // Regions and machines become children of the cluster and are not added to the set
        // directly, so find() depends on index_nested() below.
        for (auto& [key, r] : stanzas[KZ_REGION_STANZA]) {
            cluster->add_child(build(r, string(r->name.c_str()), cluster));
        }
        for (auto& [key, m] : stanzas[KZ_MACHINE_STANZA]) {
            KzStanza* ms = build(m, string(m->name.c_str()), cluster);
            ms->set_fallback(cluster);
            for (RawStanza* a : m->adapters) {
                // The machine's name is put in front, as in "node1/en0", because two machines may
                // both have an en0.
                ms->add_child(build(a, string((m->name + "/" + a->name).c_str()), cluster));
            }
            cluster->add_child(ms);
        }
        // Has to come after the last child is added, and before check_references(), which finds
        // machines by name.
        if (!set.index_nested()) {
            error(top.file, 0, "a nested stanza's name is taken twice");
        }
    }

    // Reads a configuration kept as raw stanzas: each stanza goes through the header and assignment
    // checks of the file reader, so a stored configuration is checked as a written one is.
    void read_raw(const std::vector<KzRawStanza>& list, const std::string& source) {
        // Makes finish() skip ADMIN_FILE; reading it again would report its stanzas as duplicates.
        raw_source = true;
        // The raw stanza made from each list entry, at the same index, so that an adapter's parent
        // index finds its machine. Entries that were passed over stay null.
        std::vector<RawStanza*> made(list.size(), nullptr);
        bool top_seen = false;
        for (std::size_t i = 0; i < list.size() && !full(); ++i) {
            const KzRawStanza& r = list[i];
            std::string name = r.name.data();
            std::string label = source;
            RawStanza* s = nullptr;
            if (r.kind == KZ_CLUSTER_STANZA) {
                // The top level has no name and may stand once; a second one, or one with a name,
                // is refused.
                if (top_seen || !name.empty()) {
                    error(source, 0, "the top level stands twice");
                    continue;
                }
                top_seen = true;
                s = &top;
            } else {
                std::vector<RawStanza*> open;
                if (r.kind == KZ_ADAPTER_STANZA) {
                    // The parent has to come earlier in the list, as export_raw() writes it. An
                    // index that is negative or not below i counts as no parent.
                    RawStanza* machine = r.parent >= 0 && static_cast<std::size_t>(r.parent) < i
                                             ? made[static_cast<std::size_t>(r.parent)]
                                             : nullptr;
                    // A machine whose header was refused has kind 0, so its adapters are reported
                    // here too.
                    if (machine == nullptr || machine->kind != KZ_MACHINE_STANZA) {
                        error(source, 0, "adapter " + name + " belongs to no machine");
                        continue;
                    }
                    // Stands for the open machine block, so header() applies the same nesting and
                    // duplicate checks as for a file.
                    open.push_back(machine);
                    label += " (adapter " + machine->name + "/" + name + ")";
                } else {
                    // The label takes the place of file and line in reports. It names the stanza,
                    // which also keeps the once-only keys of resolve() apart, since every line
                    // here is 0.
                    label += std::string(" (") + KzKeywords::kind_word(r.kind) + " " + name + ")";
                }
                s = header(std::string(KzKeywords::kind_word(r.kind)) + " " + name, label, 0, open);
            }
            made[i] = s;
            for (const auto& [keyword, value] : r.values) {
                assignment(keyword.data(), value.data(), label, 0, s);
            }
        }
    }

    // The stanzas as written, for a configuration database.
    void export_raw(std::vector<KzRawStanza>& out) {
        // Writes the top level first, then the stanzas by kind and name. The texts are those that
        // were written, with references unexpanded and inherited values left out, so reading them
        // back resolves them anew.
        out.clear();
        auto values_of = [](const RawStanza* s, KzRawStanza& r) {
            for (int k = 0; k < KW_COUNT; ++k) {
                if (s->values[k].set) {
                    r.values.emplace_back(string(KzKeywords::get(static_cast<KzKw>(k)).name),
                                          string(s->values[k].text.c_str()));
                }
            }
        };
        KzRawStanza t;
        t.kind = KZ_CLUSTER_STANZA;
        values_of(&top, t);
        out.push_back(std::move(t));
        for (auto& [kind, m] : stanzas) {
            for (auto& [key, s] : m) {
                // Refused blocks have kind 0, and the implicit group was not written by anyone.
                if (s->kind == 0 || s->implicit) {
                    continue;
                }
                KzRawStanza r;
                r.kind = s->kind;
                r.name = s->name.c_str();
                values_of(s, r);
                out.push_back(std::move(r));
                // The machine's place in the list, taken right after it is added; its adapters
                // follow and carry it as their parent. If the machine is entry 4, they have parent
                // 4.
                int machine = static_cast<int>(out.size()) - 1;
                for (RawStanza* a : s->adapters) {
                    KzRawStanza ar;
                    ar.kind = KZ_ADAPTER_STANZA;
                    ar.name = a->name.c_str();
                    ar.parent = machine;
                    values_of(a, ar);
                    out.push_back(std::move(ar));
                }
            }
        }
    }

    void finish(KzStanzaSet& set) {
        // Only now is it known whether ADMIN_FILE was set anywhere in the files read so far. The
        // list is made once, before the loop.
        for (const std::string& admin : raw_source ? std::vector<std::string>() : admin_files()) {
            bool read = false;
            for (const string& f : parser.files_) {
                // A file the caller already listed is not read twice, which would report all its
                // stanzas as duplicates. The paths are compared as text.
                read = read || f == admin.c_str();
            }
            if (!read) {
                read_file(admin);
            }
        }
        // Values are checked even after faults of form, so that one run reports both; references
        // between stanzas only in a configuration that is otherwise sound.
        bool sound = parser.errors_.empty();
        build_all(set);
        // References are checked only if neither the reading nor the values had a fault. Otherwise
        // a stanza dropped for a bad header would bring a report for each mention of it.
        if (sound && parser.errors_.empty()) {
            check_references(set);
        }
    }

    std::vector<std::string> admin_files() {
        std::vector<std::string> out;
        const Raw& r = top.values[KW_ADMIN_FILE];
        if (!r.set || trim(r.text).empty()) {
            return out;
        }
        std::string path = trim(r.text);
        // A relative path counts from the directory of the file that sets it: local.admin in
        // /etc/kelda/config gives /etc/kelda/local.admin. If that file's own name has no slash,
        // the path stays as it is.
        if (path[0] != '/') {
            std::size_t slash = r.file.rfind('/');
            if (slash != std::string::npos) {
                path = r.file.substr(0, slash + 1) + path;
            }
        }
        out.push_back(path);
        return out;
    }
};

KzConfigParser::KzConfigParser() : impl_(nullptr) {}

KzConfigParser::~KzConfigParser() {
    delete impl_;
}

// The frame of every parse: fresh state, the given reading step, then finish(). Returns the number
// of entries in errors_, 0 for success.
int KzConfigParser::run(const string& name, const std::function<void(Impl&)>& read, KzStanzaSet& out,
                        ConfigStringContainer* non_expandable, ConfigStringContainer* expandable) {
    // A parser can be used again; the state and results of the run before are dropped first.
    delete impl_;
    impl_ = new Impl(*this);
    errors_.clear();
    files_.clear();
    hashes_.clear();
    impl_->non_expandable = non_expandable;
    impl_->expandable = expandable;
    // Faults of the top level that have no setting to point to are reported under this name.
    impl_->top.file = name.data();
    read(*impl_);
    impl_->finish(out);
    // The raw form is renewed with each run and stays empty after a failed one, so a faulty
    // configuration is not available for storing.
    raw_.clear();
    if (errors_.empty()) {
        impl_->export_raw(raw_);
    } else {
        // Stanzas and records may be partly filled by now; they are cleared so that the caller
        // cannot take up half a configuration.
        out.clear();
        if (non_expandable != nullptr) {
            non_expandable->clear();
        }
        if (expandable != nullptr) {
            expandable->clear();
        }
    }
    return static_cast<int>(errors_.size());
}

int KzConfigParser::parse(const string& path, KzStanzaSet& out, ConfigStringContainer* non_expandable,
                          ConfigStringContainer* expandable) {
    return run(
        path, [&](Impl& impl) { impl.read_file(path.data()); }, out, non_expandable, expandable);
}

int KzConfigParser::parseText(const string& text, const string& name, KzStanzaSet& out,
                              ConfigStringContainer* non_expandable, ConfigStringContainer* expandable) {
    return run(
        name, [&](Impl& impl) { impl.read_text(text.data(), name.data()); }, out, non_expandable, expandable);
}

int KzConfigParser::parseFiles(const std::vector<string>& paths, KzStanzaSet& out,
                               ConfigStringContainer* non_expandable, ConfigStringContainer* expandable) {
    return run(
        paths.empty() ? string("") : paths.front(),
        [&](Impl& impl) {
            // The files share one state, so a stanza or top-level keyword that appears in two of
            // them is a duplicate.
            for (const string& p : paths) {
                impl.read_file(p.data());
            }
        },
        out, non_expandable, expandable);
}

int KzConfigParser::parseRaw(const std::vector<KzRawStanza>& stanzas, const string& name, KzStanzaSet& out,
                             ConfigStringContainer* non_expandable, ConfigStringContainer* expandable) {
    return run(
        name, [&](Impl& impl) { impl.read_raw(stanzas, name.data()); }, out, non_expandable, expandable);
}

string KzConfigParser::errorText() const {
    string out;
    for (const KzConfigError& e : errors_) {
        // One fault to a line, in the order they were found.
        out += e.text();
        out += "\n";
    }
    return out;
}

/*
 * Turns the text of a job command file into a Job with its steps, nodes and tasks, or into the
 * first fault and the line it belongs to. Reader::read splits the text, joins continued lines and
 * hands each directive to directive(), which passes values to set() and "queue" to close_block().
 * All blocks share one draft: set() changes it, close_block() checks it, copies it into the list
 * of steps and leaves it as the start of the next block. Once the last line is read, the
 * dependencies are checked against the finished list. build() runs only after a read without
 * fault, so it does no checking of its own and relies on the limits enforced before it.
 */
#include "kzrapi/jcf/JobCommandFile.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kzrapi/jcf/JcfValues.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"

namespace {

// The values index both kKeywords and set_line_, so a new keyword needs its word at the same
// position in kKeywords and must stand before K_COUNT. An entry without a word would leave a null
// pointer there, which the search in directive() would hand to strcasecmp.
enum Keyword {
    K_JOB_NAME,
    K_STEP_NAME,
    K_EXECUTABLE,
    K_ARGUMENTS,
    K_INPUT,
    K_OUTPUT,
    K_ERROR,
    K_INITIALDIR,
    K_ENVIRONMENT,
    K_CLASS,
    K_NOTIFICATION,
    K_NOTIFY_USER,
    K_NODE,
    K_TASKS_PER_NODE,
    K_TOTAL_TASKS,
    K_WALL_CLOCK_LIMIT,
    K_HOLD,
    K_DEPENDENCY,
    K_TRACKER,
    K_CLUSTER_INPUT_FILE,
    K_NODE_USAGE,
    K_SMT,
    K_CHECKPOINT,
    K_CKPT_DIR,
    K_CKPT_FILE,
    K_CKPT_TIME_LIMIT,
    K_RESTART_FROM_CKPT,
    K_CLUSTER_LIST,
    K_NETWORK,
    K_CLUSTER_OUTPUT_FILE,
    K_QUEUE,
    K_COUNT
};

// clang-format off
constexpr const char* kKeywords[K_COUNT] = {
    "job_name",    "step_name",      "executable",   "arguments",
    "input",       "output",         "error",        "initialdir",
    "environment", "class",          "notification", "notify_user",
    "node",        "tasks_per_node", "total_tasks",  "wall_clock_limit",
    "hold",        "dependency",     "tracker",      "cluster_input_file",
    "node_usage",  "smt",            "checkpoint",   "ckpt_dir",
    "ckpt_file",   "ckpt_time_limit", "restart_from_ckpt", "cluster_list",
    "network",     "cluster_output_file", "queue"};
// clang-format on

// The notification settings of the step variables, by their values.
constexpr const char* kNotifications[] = {"always", "error", "start", "never", "complete"};
// An index into kNotifications, here that of "complete"; reordering the words changes both this
// default and the numbers stored in the steps.
constexpr int kDefaultNotification = 4;

// directive_body in read() compares and skips exactly 3 characters, so a prefix of another length
// needs those numbers changed too.
constexpr const char* kPrefix = "#KZ";

// One word of a keyword's choices and the value it stands for.
struct Choice {
    const char* name;
    int value;
};

// The value of the choice value names (without regard to case): false when it names none.
template <size_t N>
bool pick(const std::string& value, const Choice (&choices)[N], int& out) {
    // out is written only on a match. Callers can therefore pass a field of the draft directly: a
    // refused word leaves the earlier value in place.
    for (const Choice& c : choices) {
        if (strcasecmp(value.c_str(), c.name) == 0) {
            out = c.value;
            return true;
        }
    }
    return false;
}

// One "network" directive: network id (0: each aggregate network of the node), shared, instances, class and
// family (0 switch, 1 eth, 2 ml).
struct NetworkDraft {
    unsigned long long network = 0;
    int shared = 0;
    // The defaults from here on apply to the words a directive leaves out: "0, shared" alone gives
    // one instance, class 0 and family 0.
    int instances = 1;
    int table_class = 0;
    int family = 0;
};

// What one step gets: the values a block set or inherited from the block before it.
struct StepDraft {
    std::string name;        // empty until the block closes: set, or the step's number
    // Stays empty through the whole read, because build() puts in the absolute path of the file
    // only when it makes the tasks.
    std::string executable;  // empty: the job command file itself
    std::string arguments;
    // The three defaults are absolute paths, so they hold whatever the initial directory turns out
    // to be.
    std::string input = "/dev/null";
    std::string output = "/dev/null";
    std::string error = "/dev/null";
    std::string initialdir;
    std::vector<std::string> environment;
    std::string class_name;
    int notification = kDefaultNotification;
    std::string notify_user;
    int node_min = 1;
    int node_max = 1;
    // Exactly one of the two counts is above 0. set() writes them as a pair, and close_block() and
    // build() tell which one is in force by testing total_tasks > 0.
    int tasks_per_node = 1;  // 0 while total_tasks is in force
    int total_tasks = 0;     // 0 while tasks_per_node is in force
    long long wall_hard = StepVars::NO_LIMIT;
    long long wall_soft = StepVars::NO_LIMIT;
    bool user_hold = false;
    int node_usage = StepVars::SHARED;
    int smt = StepVars::SMT_AS_IS;
    std::string tracker;
    std::string tracker_argument;
    int checkpoint = StepVars::CKPT_NOT_ENABLED;
    std::string ckpt_dir;
    std::string ckpt_file;
    long long ckpt_hard = StepVars::NO_LIMIT;
    long long ckpt_soft = StepVars::NO_LIMIT;
    bool restart_from_ckpt = false;
    // The network usages; a block that gives "network" replaces the ones it inherited.
    std::vector<NetworkDraft> networks;
    // Not inherited.
    std::string dependency;
    // The names found in the dependency text. check_dependencies() proves that they belong to
    // earlier steps, and build() turns them into links.
    std::vector<std::string> predecessors;
    int dependency_line = 0;
};

// Holds the state of one parse. Call read() once and build() only if it answered true; after a
// false answer the steps may be incomplete and fault() tells why.
class Reader {
public:
    // The home and submitting directories are copied into std::string because the jcf helpers take
    // that type; the rest of the user is reached through the reference.
    Reader(const std::string& file, const JcfUser& user) : file_(file), user_(user) {
        home_.assign(user.home.data(), user.home.length());
        cwd_.assign(user.cwd.data(), user.cwd.length());
    }

    // Reads the whole text; false on the first fault (fault_line_ and fault_ tell it).
    bool read(const std::string& text);
    // The job of a text read without fault.
    Job* build() const;

    int fault_line() const { return fault_line_; }
    const std::string& fault() const { return fault_; }

private:
    // Answers false in every case, so that a caller can record the fault and leave with a single
    // return statement.
    bool fail(int line, const std::string& reason);
    bool bad_value(int line, Keyword k, const std::string& why) {
        return fail(line, std::string("bad value for ") + kKeywords[k] + ": " + why);
    }
    bool directive(int line, const std::string& body);
    bool set(Keyword k, int line, const std::string& value);
    bool set_path(Keyword k, int line, const std::string& value, std::string& field);
    bool add_cluster_input(int line, const std::string& value);
    // keyword only decides which name a fault message shows; into decides which list grows.
    bool add_cluster_file(int line, const std::string& value, int keyword,
                          std::vector<std::pair<std::string, std::string>>& into);
    bool add_network(int line, const std::string& value);
    bool close_block(int line);
    bool check_dependencies();
    // The line of the first of the keywords the block set (0 when it set none of them).
    int line_of(Keyword a, Keyword b) const { return set_line_[a] != 0 ? set_line_[a] : set_line_[b]; }

    std::string file_;
    // A reference, not a copy: the JcfUser must live as long as the Reader, since build() still
    // takes ids, names and the home directory from it.
    const JcfUser& user_;
    std::string home_;
    std::string cwd_;

    std::string job_name_;
    // Kept apart from set_line_, which is cleared at each "queue": the job name may be given once
    // in the whole file, not once per step.
    int job_name_line_ = 0;
    // The cluster the job is to run on, or the clusters the metric exit chooses from (cluster_list), and
    // the line that named them (0: none).
    std::vector<std::string> cluster_list_;
    int cluster_list_line_ = 0;
    std::vector<StepDraft> steps_;
    // Carried from block to block, which is how inheritance works: what a block doesn't set still
    // holds the value of the block before.
    StepDraft draft_;
    // Where this block set each keyword (0: not set in this block).
    int set_line_[K_COUNT] = {};
    // The first directive after the last "queue" (0: none).
    int open_line_ = 0;
    // The steps named in the file and the line that named each.
    std::map<std::string, int> step_names_;
    // The job's cluster input files (local, remote), from every block in file order.
    std::vector<std::pair<std::string, std::string>> cluster_inputs_;
    std::vector<std::pair<std::string, std::string>> cluster_outputs_;

    int fault_line_ = 0;
    std::string fault_;
};

bool Reader::fail(int line, const std::string& reason) {
    fault_line_ = line;
    fault_ = reason;
    // The reason quotes the file's text: control characters are shown as '?'.
    for (char& c : fault_) {
        // The cast matters where char is signed: a byte of 0x80 or more would be negative, count
        // as below 0x20 and turn into '?', which would spoil UTF-8 text in the message.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return false;
}

bool Reader::read(const std::string& text) {
    // These three values are used later without further checks: the file name gives the default
    // job name and executable, the user name the default for notify_user, and the directory the
    // base of relative paths.
    if (file_.empty()) {
        return fail(0, "the job command file has no name");
    }
    if (user_.name.empty()) {
        return fail(0, "the submitting user has no name");
    }
    if (cwd_.empty() || cwd_[0] != '/') {
        return fail(0, "the submitting directory \"" + cwd_ + "\" is not an absolute path");
    }
    // Steps run in the submitting directory until a block sets initialdir; resolving "." yields
    // the same directory in its cleaned form.
    draft_.initialdir = jcf::resolve_path(cwd_, ".");

    std::vector<std::string> lines;
    // The condition is <= so that the text after a final newline counts as a line of its own, an
    // empty one. For "a\n" the loop stores "a", then start is 2, equal to the size, and "" is
    // stored before the break.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    // The text after the prefix of a directive line; false for any other line.
    auto directive_body = [](const std::string& line, std::string& body) {
        // Blanks may stand before the prefix. A line shorter than the prefix compares unequal, so
        // it needs no length check.
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, 3, kPrefix) != 0) {
            return false;
        }
        i += 3;
        // The prefix must end the line or be followed by a blank, so "#KZx" is an ordinary line.
        // The carriage return is accepted for a bare prefix in a file with CRLF line ends.
        if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            return false;
        }
        body = line.substr(i);
        return true;
    };

    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string body;
        if (!directive_body(lines[n], body)) {
            continue;
        }
        // Lines count from 1. The number stays that of the first line of a continued directive, so
        // faults in its later lines point there as well.
        int line = static_cast<int>(n) + 1;
        // Trimming also removes a carriage return, without which a continuation '\' would not be
        // the last character in a file with CRLF line ends.
        body = jcf::trim(body);
        // A directive that ends with '\' goes on in the next line, which must be a directive line too.
        while (!body.empty() && body.back() == '\\') {
            // Only the '\' goes; blanks before it stay, while blanks at the start of the next line
            // are trimmed. So "a \" followed by "b" gives "a b", but "a\" followed by "  b" gives
            // "ab".
            body.pop_back();
            std::string next;
            if (n + 1 >= lines.size()) {
                return fail(line, "the continued directive has no next line");
            }
            if (!directive_body(lines[n + 1], next)) {
                return fail(line, std::string("the continued directive goes on in a line that is not a ") +
                                      kPrefix + " line");
            }
            // Consumes the joined line, so that the outer loop does not read it again as a
            // directive of its own. If it ends with '\' too, the inner loop goes on.
            ++n;
            body = jcf::trim(body + jcf::trim(next));
        }
        // The comparisons and number conversions further on work on c_str() and would stop at a
        // NUL, taking "yes" followed by NUL and other text for "yes".
        if (body.find('\0') != std::string::npos) {
            return fail(line, "the directive holds a NUL character");
        }
        // A bare prefix line has an empty body and is skipped, so it can serve as a spacer between
        // directives.
        if (!body.empty() && !directive(line, body)) {
            return false;
        }
    }

    // A file without any "queue" describes no step, whatever directives it holds.
    if (steps_.empty()) {
        return fail(0, "no \"queue\" directive: the file describes no step");
    }
    // Without this check the directives of a block that lacks its "queue" would be dropped
    // silently. close_block() resets open_line_, so a value here means that something followed the
    // last "queue".
    if (open_line_ != 0) {
        return fail(open_line_, "directives after the last \"queue\" belong to no step");
    }
    return check_dependencies();
}

bool Reader::directive(int line, const std::string& body) {
    // The keyword ends at the first blank or '=', so "node=4" and "node = 4" read alike. Only that
    // '=' separates: in "arguments = a=b" the value is "a=b".
    std::size_t end = body.find_first_of(" \t=");
    std::string word = body.substr(0, end);
    // The test for npos is needed because substr throws when its start lies beyond the end; a lone
    // word such as "queue" has no rest.
    std::string rest = end == std::string::npos ? std::string() : jcf::trim(body.substr(end));
    if (word.empty()) {
        return fail(line, "expected \"keyword = value\" or \"queue\"");
    }
    int k = 0;
    while (k < K_COUNT && strcasecmp(word.c_str(), kKeywords[k]) != 0) {
        ++k;
    }
    if (k == K_COUNT) {
        return fail(line, "unknown keyword \"" + word + "\"");
    }
    if (k == K_QUEUE) {
        if (!rest.empty()) {
            return fail(line, "\"queue\" takes no value");
        }
        return close_block(line);
    }
    // The rest was trimmed, so its first character is the '=' of any well-formed directive; "node
    // 4" leaves "4" and is refused here.
    if (rest.empty() || rest[0] != '=') {
        return fail(line, std::string("missing \"=\" after ") + kKeywords[k]);
    }
    if (open_line_ == 0) {
        open_line_ = line;
    }
    // The value may be empty at this point; set() decides which keywords allow that.
    return set(static_cast<Keyword>(k), line, jcf::trim(rest.substr(1)));
}

// Only expands the home directory and leaves a relative path relative, since initialdir may still
// follow later in the same block. field is not touched on a fault.
bool Reader::set_path(Keyword k, int line, const std::string& value, std::string& field) {
    std::string why;
    std::string path;
    if (!jcf::expand_home(value, home_, path, why)) {
        return bad_value(line, k, why);
    }
    // A relative path is taken against the initial directory when the block closes.
    field = path;
    return true;
}

// "local, remote": both names, each expanded and made absolute against the submitting directory.
bool Reader::add_cluster_input(int line, const std::string& value) {
    return add_cluster_file(line, value, K_CLUSTER_INPUT_FILE, cluster_inputs_);
}

bool Reader::add_cluster_file(int line, const std::string& value, int keyword,
                              std::vector<std::pair<std::string, std::string>>& into) {
    const auto k = static_cast<Keyword>(keyword);
    // Splits at the first comma. A second comma lands in the remote name and is refused, so "a, b,
    // c" is a fault rather than a name with a comma in it.
    std::size_t comma = value.find(',');
    std::string local = jcf::trim(value.substr(0, comma));
    std::string remote = comma == std::string::npos ? std::string() : jcf::trim(value.substr(comma + 1));
    if (local.empty() || remote.empty() || remote.find(',') != std::string::npos) {
        return bad_value(line, k, "expected \"local name, remote name\"");
    }
    std::string why;
    std::string local_path;
    std::string remote_path;
    if (!jcf::expand_home(local, home_, local_path, why) ||
        !jcf::expand_home(remote, home_, remote_path, why)) {
        return bad_value(line, k, why);
    }
    // Both paths start from the submitting directory, not from initialdir: the entries belong to
    // the job, and a step's directory has no say over them.
    into.emplace_back(jcf::resolve_path(cwd_, local_path), jcf::resolve_path(cwd_, remote_path));
    return true;
}

// "network id, shared|not_shared[, instances[, class[, eth|ml|switch]]]": one network usage of the step.
bool Reader::add_network(int line, const std::string& value) {
    const char* form = "expected \"network id, shared or not_shared, instances, class, eth, ml or switch\"";
    std::vector<std::string> words;
    // Splits at every comma and keeps empty words, so "1,shared," has three words and is refused
    // for its empty instances instead of being read as two.
    for (std::size_t start = 0;;) {
        std::size_t comma = value.find(',', start);
        words.push_back(
            jcf::trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (words.size() < 2 || words.size() > 5) {
        return bad_value(line, K_NETWORK, form);
    }
    // A decimal number without sign, at most max.
    auto number = [](const std::string& w, unsigned long long max, unsigned long long& out) {
        // Digits only, because strtoull would accept leading blanks and a sign and would wrap "-1"
        // to a huge number. Twenty digits are enough for the largest 64-bit value.
        if (w.empty() || w.size() > 20 || w.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        // strtoull reports overflow through errno and does not clear it on success, so an old
        // value would make a good number look out of range.
        errno = 0;
        out = std::strtoull(w.c_str(), nullptr, 10);
        return errno == 0 && out <= max;
    };
    NetworkDraft n;
    if (!number(words[0], ULLONG_MAX, n.network)) {
        return bad_value(line, K_NETWORK,
                         "the network id \"" + words[0] + "\" is not a number (0 for every network)");
    }
    static const Choice sharing[] = {{"shared", 1}, {"not_shared", 0}};
    if (!pick(words[1], sharing, n.shared)) {
        return bad_value(line, K_NETWORK, "expected shared or not_shared, not \"" + words[1] + "\"");
    }
    unsigned long long v = 0;
    if (words.size() > 2) {
        if (!number(words[2], 65535, v)) {
            return bad_value(line, K_NETWORK,
                             "the instances \"" + words[2] + "\" are not a number from 0 to 65535");
        }
        n.instances = static_cast<int>(v);
    }
    if (words.size() > 3) {
        if (!number(words[3], INT_MAX, v)) {
            return bad_value(line, K_NETWORK, "the class \"" + words[3] + "\" is not a number of 0 or more");
        }
        n.table_class = static_cast<int>(v);
    }
    static const Choice families[] = {{"switch", 0}, {"eth", 1}, {"ml", 2}};
    if (words.size() > 4 && !pick(words[4], families, n.family)) {
        return bad_value(line, K_NETWORK, "expected eth, ml or switch, not \"" + words[4] + "\"");
    }
    // The first directive of a block drops the inherited usages, later ones add to the list. If
    // the first step has two usages, a second step with one directive has one, and a second step
    // with none keeps both.
    if (set_line_[K_NETWORK] == 0) {
        draft_.networks.clear();
    }
    draft_.networks.push_back(n);
    // Has to be set here because set() returns straight from this method; without it the next
    // directive of the block would clear the list again.
    set_line_[K_NETWORK] = line;
    if (open_line_ == 0) {
        open_line_ = line;
    }
    return true;
}

// Repeatable and job-wide keywords are handled first and return, as the rule of once per step does
// not fit them. The others pass the checks for a second setting and for an empty value, and are
// recorded in set_line_ only after their value was accepted.
bool Reader::set(Keyword k, int line, const std::string& value) {
    if (k == K_NETWORK) {
        if (value.empty()) {
            return fail(line, "missing value for network");
        }
        // One directive per usage: it may be given any number of times in a step.
        return add_network(line, value);
    }
    if (k == K_CLUSTER_INPUT_FILE) {
        // The job's, not the step's: it may be given any number of times.
        return add_cluster_input(line, value);
    }
    if (k == K_CLUSTER_OUTPUT_FILE) {
        // The job's as well: copied back from the remote to the local name once the job has ended.
        return add_cluster_file(line, value, K_CLUSTER_OUTPUT_FILE, cluster_outputs_);
    }
    if (k == K_CLUSTER_LIST) {
        // The job's: the cluster it is to run on, or several for the cluster_metric exit to choose from.
        if (cluster_list_line_ != 0) {
            return fail(
                line, "cluster_list is set twice (first at line " + std::to_string(cluster_list_line_) + ")");
        }
        std::vector<std::string> names;
        // The names are separated by whitespace, not by commas; a comma is refused by is_name.
        // Their order is kept.
        std::istringstream words(value);
        for (std::string name; words >> name;) {
            if (!jcf::is_name(name)) {
                return bad_value(line, k, "expected letters, digits, '_', '.' and '-'");
            }
            names.push_back(name);
        }
        if (names.empty()) {
            return fail(line, "missing value for cluster_list");
        }
        cluster_list_ = names;
        cluster_list_line_ = line;
        return true;
    }
    // Tests its own line number, which "queue" does not reset, so a second job_name is refused in
    // a later block too.
    if (k == K_JOB_NAME) {
        if (job_name_line_ != 0) {
            return fail(line, "job_name is set twice (first at line " + std::to_string(job_name_line_) + ")");
        }
    } else if (set_line_[k] != 0) {
        return fail(line, std::string(kKeywords[k]) + " is set twice in this step (first at line " +
                              std::to_string(set_line_[k]) + ")");
    }
    // An empty value has a use for arguments: it drops those inherited from the block before.
    if (value.empty() && k != K_ARGUMENTS && k != K_ENVIRONMENT) {
        return fail(line, std::string("missing value for ") + kKeywords[k]);
    }
    std::string why;
    switch (k) {
        case K_JOB_NAME:
            if (!jcf::is_name(value)) {
                return bad_value(line, k, "expected letters, digits, '_', '.' and '-'");
            }
            job_name_ = value;
            job_name_line_ = line;
            // Returns instead of breaking, so that the job's name is not entered among the
            // keywords of the step.
            return true;
        case K_STEP_NAME:
            if (!jcf::is_step_name(value)) {
                return bad_value(line, k,
                                 "expected a letter or '_' followed by letters, digits, '_', '.' and '-'");
            }
            draft_.name = value;
            break;
        case K_EXECUTABLE:
            if (!set_path(k, line, value, draft_.executable)) {
                return false;
            }
            break;
        case K_ARGUMENTS:
            draft_.arguments = value;
            break;
        case K_INPUT:
            if (!set_path(k, line, value, draft_.input)) {
                return false;
            }
            break;
        case K_OUTPUT:
            if (!set_path(k, line, value, draft_.output)) {
                return false;
            }
            break;
        case K_ERROR:
            if (!set_path(k, line, value, draft_.error)) {
                return false;
            }
            break;
        case K_INITIALDIR: {
            std::string dir;
            if (!set_path(k, line, value, dir)) {
                return false;
            }
            // Taken against the submitting directory, not the inherited initialdir. With /home/u
            // as the submitting directory, "initialdir = b" gives /home/u/b even if the block
            // before had set /home/u/a.
            draft_.initialdir = jcf::resolve_path(cwd_, dir);
            break;
        }
        case K_ENVIRONMENT:
            // The submitting environment is passed along because $NAME and COPY_ALL take their
            // values from it while the file is being read.
            if (!jcf::read_environment(value, user_.environment, draft_.environment, why)) {
                return bad_value(line, k, why);
            }
            break;
        case K_CLASS:
            if (!jcf::is_name(value)) {
                return bad_value(line, k, "expected letters, digits, '_', '.' and '-'");
            }
            draft_.class_name = value;
            break;
        case K_NOTIFICATION: {
            // The position in kNotifications is the stored value, so "start" gives 2. The limit 5
            // is the length of that array and must grow with it.
            int n = 0;
            while (n < 5 && strcasecmp(value.c_str(), kNotifications[n]) != 0) {
                ++n;
            }
            if (n == 5) {
                return bad_value(line, k, "expected always, error, start, never or complete");
            }
            draft_.notification = n;
            break;
        }
        case K_NODE_USAGE: {
            static const Choice usages[] = {{"shared", StepVars::SHARED},
                                            {"not_shared", StepVars::NOT_SHARED},
                                            {"slice_not_shared", StepVars::SLICE_NOT_SHARED}};
            if (!pick(value, usages, draft_.node_usage)) {
                return bad_value(line, k, "expected shared, not_shared or slice_not_shared");
            }
            break;
        }
        case K_SMT: {
            static const Choice requests[] = {
                {"yes", StepVars::SMT_YES}, {"no", StepVars::SMT_NO}, {"as_is", StepVars::SMT_AS_IS}};
            if (!pick(value, requests, draft_.smt)) {
                return bad_value(line, k, "expected yes, no or as_is");
            }
            break;
        }
        case K_CHECKPOINT: {
            static const Choice settings[] = {
                {"yes", 3}, {"interval", 5}, {"no", StepVars::CKPT_NOT_ENABLED}};
            if (!pick(value, settings, draft_.checkpoint)) {
                return bad_value(line, k, "expected yes, interval or no");
            }
            break;
        }
        case K_CKPT_DIR:
        case K_CKPT_FILE: {
            // The path goes to a local first, so the draft changes only once the test for blanks
            // has passed. That test sees the expanded path, so a home directory with a blank in it
            // is refused as well.
            std::string path;
            if (!set_path(k, line, value, path)) {
                return false;
            }
            if (path.find_first_of(" \t") != std::string::npos) {
                return bad_value(line, k, "expected a path without blanks");
            }
            (k == K_CKPT_DIR ? draft_.ckpt_dir : draft_.ckpt_file) = path;
            break;
        }
        case K_CKPT_TIME_LIMIT:
            if (!jcf::read_time_limit(value, draft_.ckpt_hard, draft_.ckpt_soft, why)) {
                return bad_value(line, k, why);
            }
            break;
        case K_RESTART_FROM_CKPT:
            if (strcasecmp(value.c_str(), "yes") == 0 || strcasecmp(value.c_str(), "no") == 0) {
                draft_.restart_from_ckpt = strcasecmp(value.c_str(), "yes") == 0;
            } else {
                return bad_value(line, k, "expected yes or no");
            }
            break;
        case K_NOTIFY_USER:
            if (value.find_first_of(" \t") != std::string::npos) {
                return bad_value(line, k, "expected a user name or user@host");
            }
            draft_.notify_user = value;
            break;
        case K_NODE:
            if (!jcf::read_node_count(value, draft_.node_min, draft_.node_max, why)) {
                return bad_value(line, k, why);
            }
            break;
        case K_TASKS_PER_NODE:
        case K_TOTAL_TASKS: {
            // set_line_ covers this block alone, so the conflict is found in either order of the
            // two keywords, while an inherited count is no conflict. After a block with
            // tasks_per_node = 4, a block with total_tasks = 8 ends up with 0 and 8.
            Keyword other = k == K_TASKS_PER_NODE ? K_TOTAL_TASKS : K_TASKS_PER_NODE;
            if (set_line_[other] != 0) {
                return fail(line, "tasks_per_node and total_tasks cannot both be set in one step (" +
                                      std::string(kKeywords[other]) + " at line " +
                                      std::to_string(set_line_[other]) + ")");
            }
            // read_count accepts nothing below 1, which leaves 0 free to mark the count that is
            // not in force.
            int count = 0;
            if (!jcf::read_count(value, count, why)) {
                return bad_value(line, k, why);
            }
            // The one set here replaces the other one inherited.
            draft_.tasks_per_node = k == K_TASKS_PER_NODE ? count : 0;
            draft_.total_tasks = k == K_TOTAL_TASKS ? count : 0;
            break;
        }
        case K_WALL_CLOCK_LIMIT:
            if (!jcf::read_time_limit(value, draft_.wall_hard, draft_.wall_soft, why)) {
                return bad_value(line, k, why);
            }
            break;
        case K_HOLD:
            if (strcasecmp(value.c_str(), "user") == 0) {
                draft_.user_hold = true;
            } else if (strcasecmp(value.c_str(), "none") == 0) {
                draft_.user_hold = false;
            } else {
                return bad_value(line, k, "expected user or none");
            }
            break;
        case K_DEPENDENCY:
            // Only the form is checked here. Whether the steps exist and come earlier is decided
            // at the end of the read.
            if (!jcf::read_dependency(value, draft_.predecessors, why)) {
                return bad_value(line, k, why);
            }
            draft_.dependency = value;
            draft_.dependency_line = line;
            break;
        case K_TRACKER: {
            // The program (a path) and, after it, the argument the program is given.
            std::size_t end = value.find_first_of(" \t");
            // The first blank ends the program: "~/bin/t -v 2" gives the path "~/bin/t" and the
            // argument "-v 2". A tracker without an argument also clears an inherited one, so an
            // old argument does not go to a new program.
            std::string program = value.substr(0, end);
            if (!set_path(k, line, program, draft_.tracker)) {
                return false;
            }
            draft_.tracker_argument = end == std::string::npos ? std::string() : jcf::trim(value.substr(end));
            break;
        }
        // Listed only to make the switch complete: the first four have returned above, and
        // directive() keeps "queue" and unknown words away from here.
        case K_CLUSTER_INPUT_FILE:
        case K_CLUSTER_OUTPUT_FILE:
        case K_CLUSTER_LIST:
        case K_NETWORK:
        case K_QUEUE:
        case K_COUNT:
            break;
    }
    set_line_[k] = line;
    return true;
}

// Completes the draft in a fixed order: paths are made absolute, then counts and name are checked,
// then the step is stored. d refers to the draft itself, so the next block inherits the finished
// values.
bool Reader::close_block(int line) {
    StepDraft& d = draft_;
    // Paths set in this block are taken against the block's initial directory; inherited ones were
    // resolved by the block that set them.
    const std::pair<Keyword, std::string*> paths[] = {{K_EXECUTABLE, &d.executable},
                                                      {K_INPUT, &d.input},
                                                      {K_OUTPUT, &d.output},
                                                      {K_ERROR, &d.error},
                                                      {K_TRACKER, &d.tracker}};
    for (const auto& [k, field] : paths) {
        // Resolving only what this block set keeps an unset executable empty, which build() needs
        // to see. With initialdir /home/u/run, "output = o" becomes /home/u/run/o, and a later
        // block with another initialdir keeps that path unless it sets output.
        if (set_line_[k] != 0) {
            *field = jcf::resolve_path(d.initialdir, *field);
        }
    }
    // The checkpoint directory is the initial directory's when relative; a relative checkpoint file lies
    // in the checkpoint directory (the starter joins them).
    if (set_line_[K_CKPT_DIR] != 0) {
        d.ckpt_dir = jcf::resolve_path(d.initialdir, d.ckpt_dir);
    }

    if (d.total_tasks > 0) {
        // The fault points at the task count if this block set it, else at the node count. An
        // inherited total_tasks of 4 with "node = 8" in this block is reported at the "node" line.
        int at = line_of(K_TOTAL_TASKS, K_NODE);
        if (d.node_min != d.node_max) {
            return fail(at != 0 ? at : line, "total_tasks needs a node count, not a range");
        }
        // Ensures at least one task for each node.
        if (d.total_tasks < d.node_max) {
            return fail(at != 0 ? at : line, "total_tasks (" + std::to_string(d.total_tasks) +
                                                 ") is below the node count (" + std::to_string(d.node_max) +
                                                 ")");
        }
    } else if (static_cast<long long>(d.tasks_per_node) * d.node_max > INT_MAX) {
        // The product is formed in long long because it may not fit an int: 65536 tasks on 32768
        // nodes make 2147483648, one more than a 32-bit int holds. build() multiplies the same
        // numbers as int and depends on this check.
        int at = line_of(K_TASKS_PER_NODE, K_NODE);
        return fail(at != 0 ? at : line, "tasks_per_node times the node count is too large");
    }

    // Only a name given in this block is compared and remembered; the name is cleared after each
    // step, so it is not inherited and cannot clash with itself.
    if (set_line_[K_STEP_NAME] != 0) {
        auto seen = step_names_.find(d.name);
        if (seen != step_names_.end()) {
            return fail(set_line_[K_STEP_NAME], "duplicate step name \"" + d.name + "\" (first at line " +
                                                    std::to_string(seen->second) + ")");
        }
        step_names_[d.name] = set_line_[K_STEP_NAME];
    } else {
        // Default names are the step numbers; names set in the file cannot start with a digit.
        d.name = std::to_string(steps_.size());
    }
    if (d.notify_user.empty()) {
        d.notify_user.assign(user_.name.data(), user_.name.length());
    }
    steps_.push_back(d);

    // The next block starts from this step, without its name and its dependency.
    d.name.clear();
    d.dependency.clear();
    d.predecessors.clear();
    d.dependency_line = 0;
    // Clears the record of this block, so that the next one may set every keyword again and only
    // its own paths are resolved.
    for (int& l : set_line_) {
        l = 0;
    }
    open_line_ = 0;
    return true;
}

// Runs after all blocks are closed, which lets it tell a name that is missing from the file from
// one that merely comes too late.
bool Reader::check_dependencies() {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        for (const std::string& name : steps_[i].predecessors) {
            std::size_t j = 0;
            while (j < steps_.size() && steps_[j].name != name) {
                ++j;
            }
            if (j == steps_.size()) {
                return fail(steps_[i].dependency_line, "dependency names unknown step \"" + name + "\"");
            }
            // Equality is refused too, so a step cannot wait for itself. As each dependency points
            // to a lower index, there can be no cycles, and build() finds every predecessor
            // already made.
            if (j >= i) {
                return fail(steps_[i].dependency_line,
                            "dependency names step \"" + name + "\", which does not come before this step");
            }
        }
    }
    return true;
}

// Passes the length along with the data instead of relying on a terminating NUL.
string text_of(const std::string& s) {
    return string(s.data(), static_cast<int>(s.size()));
}

Job* Reader::build() const {
    Job* job = Job::_allocFcn();
    std::string name = job_name_;
    if (name.empty()) {
        std::size_t slash = file_.find_last_of('/');
        // Takes the last part of the path: "/a/b/job.kz" gives "job.kz". A name that ends in '/'
        // has no last part and is used whole.
        name = (slash == std::string::npos || slash + 1 == file_.size()) ? file_ : file_.substr(slash + 1);
    }
    job->name(text_of(name));
    Credential* owner = new Credential(user_.uid, user_.gid, user_.name, user_.group);
    owner->homeDir(user_.home);
    job->credential(*owner);
    std::vector<ClusterFile> inputs;
    for (const auto& [local, remote] : cluster_inputs_) {
        inputs.push_back(ClusterFile{text_of(local), text_of(remote)});
    }
    job->clusterInputFiles(inputs);
    std::vector<ClusterFile> outputs;
    for (const auto& [local, remote] : cluster_outputs_) {
        outputs.push_back(ClusterFile{text_of(local), text_of(remote)});
    }
    job->clusterOutputFiles(outputs);
    if (!cluster_list_.empty()) {
        auto* info = new ClusterInfo();
        for (const std::string& name : cluster_list_) {
            info->targetClusters.insert(text_of(name));
        }
        // A single name is the destination itself. With several, the destination is left unset and
        // the metric request is marked instead.
        if (cluster_list_.size() == 1) {
            info->destinationCluster = text_of(cluster_list_[0]);
        } else {
            info->metricRequest = 1;
        }
        job->clusterInfo(info);
    }

    std::string script = jcf::resolve_path(cwd_, file_);
    // made[i] is the Step built from steps_[i]; the links to predecessors below depend on both
    // lists sharing the same index.
    std::vector<Step*> made;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const StepDraft& d = steps_[i];
        Step* step = Step::_allocFcn();
        step->name(text_of(d.name));
        // Counts from 0, like the default names given in close_block(), so an unnamed first step
        // has the name "0" and the number 0.
        step->number(static_cast<int>(i));
        if (step->stepVars() == nullptr) {
            step->stepVars(new StepVars());
        }
        StepVars* vars = step->stepVars();
        vars->className(text_of(d.class_name));
        vars->initialDir(text_of(d.initialdir));
        vars->input(text_of(d.input));
        vars->output(text_of(d.output));
        vars->error(text_of(d.error));
        vars->notification(d.notification);
        vars->nodeUsage(d.node_usage);
        vars->smtRequest(d.smt);
        vars->wallClockLimits(d.wall_hard, d.wall_soft);
        vars->originalWallClockLimits(d.wall_hard, d.wall_soft);
        vars->checkpoint(d.checkpoint);
        vars->ckptDir(text_of(d.ckpt_dir));
        vars->ckptFile(text_of(d.ckpt_file));
        vars->ckptTimeLimits(d.ckpt_hard, d.ckpt_soft);
        if (d.checkpoint != StepVars::CKPT_NOT_ENABLED) {
            // A step that checkpoints goes on from its checkpoint after a vacate: it is restartable.
            vars->flags(vars->flags() | StepVars::CHECKPOINT | StepVars::RESTARTABLE);
        }
        if (d.restart_from_ckpt) {
            vars->flags(vars->flags() | StepVars::RESTART_FROM_CKPT);
        }
        // The hold is recorded in two places, in the step variables and in the step's flags. The
        // flags are combined with |, which keeps those already set.
        if (d.user_hold) {
            vars->holdKind(1);
            step->flags(step->flags() | Step::USER_HOLD);
        }
        Vector<string> environment;
        for (const std::string& entry : d.environment) {
            environment.insert(text_of(entry));
        }
        vars->environment(environment);
        vars->notifyUser(text_of(d.notify_user));
        // The condition as written; the steps it names are linked through their successor lists below.
        vars->dependency(text_of(d.dependency));
        vars->trackerProgram(text_of(d.tracker));
        vars->trackerArgument(text_of(d.tracker_argument));
        for (std::size_t u = 0; u < d.networks.size(); ++u) {
            const NetworkDraft& n = d.networks[u];
            auto* usage = new KzNetworkUsage();
            usage->networkId(n.network);
            usage->value16(n.instances);
            usage->sharedFlag(n.shared);
            usage->tableClass(n.table_class);
            usage->adapterFamily(n.family);
            usage->index(static_cast<int>(u));
            usage->requested(1);
            string text;
            // Comes after the other fields are filled in, because the adapter's text is made from
            // the usage itself.
            usage->adapter(usage->to_string(text));
            step->addNetworkUsage(usage);
        }

        // With tasks_per_node the total is reckoned for the largest node count: 4 tasks per node
        // on "2,3" nodes give 12. With total_tasks the node count is a single number, as
        // close_block() refuses a range.
        int total = d.total_tasks > 0 ? d.total_tasks : d.tasks_per_node * d.node_max;
        // Rounds up, so that the tasks fit on the nodes: 10 tasks on 4 nodes give (10 + 3) / 4 = 3
        // per machine, where plain division would give 2 and leave room for only 8. node_max is at
        // least 1 here.
        int per_machine =
            d.total_tasks > 0 ? (d.total_tasks + d.node_max - 1) / d.node_max : d.tasks_per_node;
        bool parallel = d.node_max > 1 || total > 1;
        step->jobType(parallel ? Step::PARALLEL_JOB : Step::SERIAL_JOB);

        // One Node object stands for all machines of the step; how many there are is given by its
        // range of instances.
        Node* node = new Node();
        node->index(0);
        node->instances(d.node_min, d.node_max);
        // The master and the plain tasks get the same program and arguments. An empty executable
        // means that the job command file itself is run, by its absolute path.
        auto program = [&](Task* t) {
            t->taskVars()->executable(text_of(d.executable.empty() ? script : d.executable));
            t->taskVars()->arguments(text_of(d.arguments));
        };
        // Every step has this task, with one instance. A serial step has no other.
        Task* master = new Task();
        master->index(0);
        master->taskType(Task::MASTER_TASK);
        master->instancesPerMachine(1);
        master->numTasks(1);
        program(master);
        node->addTask(master);
        // The plain tasks come in addition to the master and their number does not include it: 2
        // nodes with 4 tasks each give one master and 8 plain tasks, 4 per machine.
        if (parallel) {
            Task* tasks = new Task();
            tasks->index(1);
            tasks->taskType(Task::PLAIN_TASK);
            tasks->instancesPerMachine(per_machine);
            tasks->numTasks(total);
            program(tasks);
            node->addTask(tasks);
        }
        step->addNode(node);
        job->addStep(step);
        made.push_back(step);

        for (const std::string& before : d.predecessors) {
            // Looks only at earlier steps, which check_dependencies() has made sufficient. Step
            // names are unique, so each predecessor gets this step as successor once.
            for (std::size_t j = 0; j < i; ++j) {
                if (steps_[j].name == before) {
                    made[j]->addSucc(step);
                }
            }
        }
    }
    return job;
}

}  // namespace

string JcfError::text() const {
    if (line > 0) {
        return file + ":" + to_string(line) + ": " + reason;
    }
    return file + ": " + reason;
}

// Answers 0 with the new job in *job, or -1 with the reason in *error. Both pointers may be null;
// on success *error is left as it was.
int parse_job_command_file(const string& file_name, const string& text, const JcfUser& user, Job** job,
                           JcfError* error) {
    // Cleared before anything can fail, so a caller that ignores the result finds a null pointer
    // and not an old job.
    if (job != nullptr) {
        *job = nullptr;
    }
    Reader reader(std::string(file_name.data(), file_name.length()), user);
    // The text is read even without a place for the job, so its faults are still reported; a good
    // text then also ends in -1, and build() is not called, so no job is made that nobody could
    // receive.
    if (!reader.read(std::string(text.data(), text.length())) || job == nullptr) {
        if (error != nullptr) {
            error->file = file_name;
            error->line = reader.fault().empty() ? 0 : reader.fault_line();
            error->reason = reader.fault().empty() ? string("no place for the job") : text_of(reader.fault());
        }
        return -1;
    }
    *job = reader.build();
    return 0;
}

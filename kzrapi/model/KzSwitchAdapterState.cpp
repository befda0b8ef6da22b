// The switch adapter stand-in's files (state and control), its allocation of windows and its wire form.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/KzNetworkReq.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// Leaves out untouched when the file cannot be opened. An empty file counts as read and gives
// empty text.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Calls each(window, state, holder) for every line "<window> <state> [<holder>]" of a state file's text
// (a holder "-" or none is empty); lines without a window and a state are skipped.
template <class Each>
void each_state_line(const std::string& text, Each each) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int id = -1;
        std::string state;
        std::string holder;
        // "3 held job.7" yields 3, "held", "job.7", and "4 free -" yields an empty holder; a line
        // such as "x held job.7" fails on the number and is skipped.
        if (!(words >> id >> state)) {
            continue;
        }
        words >> holder;
        each(id, state, holder == "-" ? std::string() : holder);
    }
}

// Writes text to path through a new file renamed over it, so a reader sees the old or the new file whole.
bool replace_file(const std::string& path, const std::string& text) {
    // The new file sits beside the target, so the rename stays within one directory and can
    // replace the old file in one step.
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply tried again.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

std::string KzSwitchAdapter::stateName(int window) const {
    // Failure outranks the hold: a failed window that a step still holds reads "failed", and its
    // holder shows only in the state file's third field. Callers hold m_.
    if (failed_windows_.count(window) != 0) {
        return "failed";
    }
    auto it = holders_.find(window);
    if (it == holders_.end()) {
        return "free";
    }
    return preempted_.count(it->second) != 0 ? "preempted" : "held";
}

void KzSwitchAdapter::persistLocked() {
    if (state_path_.empty()) {
        return;
    }
    // Held and failed windows are added to the configured ones, since one outside windows_ would
    // otherwise vanish from the file and be forgotten at the next load.
    std::set<int> ids = windows_;
    for (const auto& h : holders_) {
        ids.insert(h.first);
    }
    ids.insert(failed_windows_.begin(), failed_windows_.end());
    std::string text;
    for (int w : ids) {
        auto it = holders_.find(w);
        text +=
            std::to_string(w) + " " + stateName(w) + " " + (it == holders_.end() ? "-" : it->second) + "\n";
    }
    // A failed write is only logged. The records in memory stay in force, and the next change
    // writes the whole file again.
    if (!replace_file(state_path_, text)) {
        dprintfx(D_ALWAYS, "%s: cannot write the state file %s of adapter %s: %s\n",
                 "void KzSwitchAdapter::persistLocked()", state_path_.c_str(), adapterName().data(),
                 std::strerror(errno));
    }
}

// Works from the files alone, without an adapter object or its lock; that is enough because
// replace_file swaps each file in whole. A directory that cannot be opened gives an empty result.
std::vector<std::pair<std::string, std::vector<int>>> KzSwitchAdapter::failedWindowsOfStep(
    const std::string& directory, const std::string& step_id) {
    std::vector<std::pair<std::string, std::vector<int>>> out;
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) {
        return out;
    }
    std::vector<std::string> names;
    const std::string prefix = "switch.";
    const std::string suffix = ".state";
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // The strict length test demands a non-empty adapter name: "switch.sw0.state" has 16
        // characters against 13 and gives "sw0", while "switch..state" is refused. A leftover
        // ".new" file fails the suffix test.
        if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        }
    }
    ::closedir(d);
    // readdir gives names in no set order, so they are sorted here.
    std::sort(names.begin(), names.end());
    for (const std::string& adapter : names) {
        std::string text;
        if (!read_file(directory + "/" + prefix + adapter + suffix, text)) {
            continue;
        }
        std::vector<int> failed;
        each_state_line(text, [&](int id, const std::string& state, const std::string& holder) {
            if (state == "failed" && holder == step_id) {
                failed.push_back(id);
            }
        });
        if (!failed.empty()) {
            out.emplace_back(adapter, std::move(failed));
        }
    }
    return out;
}

int KzSwitchAdapter::loadStateLocked() {
    std::string text;
    if (!read_file(state_path_, text)) {
        return -1;
    }
    // The records are built aside and swapped in at the end, so an unreadable file leaves the
    // current ones alone. The configured set windows_ is not touched.
    std::map<int, std::string> holders;
    std::set<int> failed;
    std::set<std::string> preempted;
    each_state_line(text, [&](int id, const std::string& state, const std::string& holder) {
        // A failed line goes on to the holder part below: "2 failed job.7" makes window 2 failed
        // and still held by job.7. Lines that are free or have an unknown state are dropped.
        if (state == "failed") {
            failed.insert(id);
        } else if (state != "held" && state != "preempted") {
            return;
        }
        if (!holder.empty()) {
            holders[id] = holder;
            if (state == "preempted") {
                // One preempted line marks its whole step, as preemptSwitchTable does.
                preempted.insert(holder);
            }
        }
    });
    holders_.swap(holders);
    failed_windows_.swap(failed);
    preempted_.swap(preempted);
    return 0;
}

void KzSwitchAdapter::readControlLocked() {
    std::string text;
    if (control_path_.empty() || !read_file(control_path_, text)) {
        // A missing or unreadable control file counts as an empty one, so removing it withdraws
        // its fail orders; windows already marked failed stay so.
        text.clear();
    }
    // Unchanged content stops here, which keeps a "failed" order from marking a window again after
    // restoreWindows has recovered it.
    if (text == control_text_) {
        return;
    }
    control_text_ = text;
    op_counts_.clear();
    std::istringstream lines(text);
    std::string line;
    bool marked = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string order;
        words >> order;
        if (order != "failed") {
            continue;
        }
        int w = 0;
        // "failed 2 5" marks windows 2 and 5; reading stops at the first word that is not a
        // number.
        while (words >> w) {
            failed_windows_.insert(w);
            marked = true;
        }
    }
    if (marked) {
        dprintfx(D_ADAPTER, "%s: the control file marks windows of adapter %s failed\n",
                 "void KzSwitchAdapter::readControlLocked()", adapterName().data());
        persistLocked();
    }
}

// Has a side effect: each call counts as one operation of its kind, so callers must ask exactly
// once per operation.
bool KzSwitchAdapter::controlFailsLocked(const char* op, string& error) {
    if (control_text_.empty()) {
        return false;
    }
    // The count goes up before the orders are looked at, whether or not one matches. With "fail
    // load 2 link down", the first load passes, the second fails with "link down" and the third
    // passes again.
    const int n = ++op_counts_[op];
    std::istringstream lines(control_text_);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string order;
        std::string kind;
        int nth = 0;
        if (!(words >> order >> kind >> nth) || order != "fail" || kind != op || nth != n) {
            continue;
        }
        std::string text;
        // The rest of the line is the reason, inner spaces included; without one a general text is
        // made.
        std::getline(words >> std::ws, text);
        error = text.empty() ? kz_format("%s on adapter %s failed", op, adapterName().data()) : text.c_str();
        return true;
    }
    return false;
}

int KzSwitchAdapter::setFiles(const std::string& state_path, const std::string& control_path) {
    std::lock_guard<std::mutex> lk(m_);
    state_path_ = state_path;
    control_path_ = control_path;
    // Forgetting the old text makes the next readControlLocked treat the control file as changed,
    // so its counts start from zero and its failed lines are applied.
    control_text_.clear();
    op_counts_.clear();
    if (state_path_.empty()) {
        return 0;
    }
    // An existing state file wins over what is in memory; only when there is none are the current
    // records written out. When the load fails, the new paths remain set.
    if (::access(state_path_.c_str(), F_OK) == 0) {
        if (loadStateLocked() != 0) {
            dprintfx(D_ALWAYS, "%s: cannot read the state file %s of adapter %s\n",
                     "int KzSwitchAdapter::setFiles(const std::string&, const std::string&)",
                     state_path_.c_str(), adapterName().data());
            return -1;
        }
        return 0;
    }
    persistLocked();
    return 0;
}

string KzSwitchAdapter::lastError() const {
    std::lock_guard<std::mutex> lk(m_);
    return last_error_;
}

int KzSwitchAdapter::allocateResources(const KzNetworkReq& request, KzAdapterUsage& usage) {
    std::lock_guard<std::mutex> lk(m_);
    readControlLocked();
    string error;
    if (controlFailsLocked("allocate", error)) {
        last_error_ = error;
        return 0;
    }
    const std::string step(request.stepId.data(), request.stepId.length());
    int chosen = -1;
    // windows_ is a set, so the first fit is the lowest id. Of windows 0 to 3 with 0 held and 1
    // failed, the first call gives 2 and the next 3. The step's own windows are passed over too,
    // unless it is preempted.
    for (int w : windows_) {
        if (failed_windows_.count(w) != 0) {
            continue;
        }
        auto it = holders_.find(w);
        if (it == holders_.end() || preempted_.count(it->second) != 0) {
            chosen = w;
            break;
        }
    }
    if (chosen < 0) {
        last_error_ = kz_format("adapter %s has no free window for task instance %d of step %s",
                                adapterName().data(), request.taskInstanceId, request.stepId.data());
        return 0;
    }
    // A preempted holder is replaced here. The step's later load of this window passes the check
    // in hold, because the holder is then the same step.
    holders_[chosen] = step;
    persistLocked();
    // The window and, below, the adapter id go into the same-named fields that tableWindows reads
    // from a table's rows.
    usage.usageInt1 = chosen;
    usage.usageInt2 = request.usageValue;
    usage.usageInt3 = request.usageFlag;
    usage.usageLong = network_id_;
    usage.usageName = adapterName();
    usage.adapterId = switch_adapter_id_;
    usage.usageInt4 = request.mcmId;
    usage.usageInt5 = switch_adapter_type_;
    usage.usageInt6 = static_cast<int>(windows_.size());
    usage.address = interfaceAddress();
    return 1;
}

std::vector<std::string> KzSwitchAdapter::windowStates() const {
    std::lock_guard<std::mutex> lk(m_);
    // Received states are given only while the adapter has no windows, holders or failures of its
    // own; one entry in any of these makes its own view the answer.
    if (windows_.empty() && holders_.empty() && failed_windows_.empty()) {
        return received_windows_;
    }
    std::set<int> ids = windows_;
    for (const auto& h : holders_) {
        ids.insert(h.first);
    }
    ids.insert(failed_windows_.begin(), failed_windows_.end());
    std::vector<std::string> out;
    for (int w : ids) {
        out.push_back(std::to_string(w) + " " + stateName(w));
    }
    return out;
}

int KzSwitchAdapter::encode(KzStream& stream) {
    // The chain stops at the first item that fails, so nothing further is sent after an error.
    return KzAdapter::encode(stream) && route_variable(stream, KZ_SWITCH_ADAPTER_NETWORK_ID) &&
           route_variable(stream, KZ_SWITCH_ADAPTER_ID) && route_variable(stream, KZ_SWITCH_ADAPTER_TYPE) &&
           route_variable(stream, KZ_SWITCH_ADAPTER_WINDOWS);
}

Element* KzSwitchAdapter::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_SWITCH_ADAPTER_NETWORK_ID:
            // The unsigned id travels as a signed 64-bit value and do_insert casts it back, so an
            // id with the top bit set survives the trip.
            return Element::allocate_int64(static_cast<long long>(network_id_));
        case KZ_SWITCH_ADAPTER_ID:
            return Element::allocate_int(switch_adapter_id_);
        case KZ_SWITCH_ADAPTER_TYPE:
            return Element::allocate_int(switch_adapter_type_);
        case KZ_SWITCH_ADAPTER_WINDOWS: {
            Vector<string> texts;
            // windowStates takes m_ itself, so this must not be called with the lock held.
            for (const std::string& w : windowStates()) {
                texts.insert(string(w.c_str()));
            }
            return Element::allocate_array(texts);
        }
        default:
            return KzAdapter::fetch(specification);
    }
}

int KzSwitchAdapter::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_SWITCH_ADAPTER_NETWORK_ID: {
            long long id = 0;
            if (!element_int64(value, id)) {
                return 0;
            }
            network_id_ = static_cast<uint64_t>(id);
            return 1;
        }
        case KZ_SWITCH_ADAPTER_ID:
            return element_int(value, switch_adapter_id_);
        case KZ_SWITCH_ADAPTER_TYPE:
            return element_int(value, switch_adapter_type_);
        case KZ_SWITCH_ADAPTER_WINDOWS: {
            Vector<string> texts;
            // The value is converted before the lock and the clear, so a null or unsuitable one
            // leaves the earlier list in place.
            if (value == nullptr || !value->to_vector(texts)) {
                return 0;
            }
            std::lock_guard<std::mutex> lk(m_);
            // Received states are kept apart from holders_ and failed_windows_, so a sender's
            // report does not hold or fail windows here.
            received_windows_.clear();
            for (int i = 0; i < texts.size(); ++i) {
                received_windows_.emplace_back(texts[i].data());
            }
            return 1;
        }
        default:
            return KzAdapter::do_insert(specification, value);
    }
}

int KzSwitchAdapter::routeFastPath(KzStream& stream) {
    if (!KzAdapter::routeFastPath(stream)) {
        return 0;
    }
    unsigned long long network = network_id_;
    // One path serves both directions: an encoder starts with its own states, a decoder with an
    // empty list whose size comes from the stream.
    std::vector<std::string> windows = stream.decoding() ? std::vector<std::string>() : windowStates();
    int count = static_cast<int>(windows.size());
    if (!(stream.route(network) && stream.route(switch_adapter_id_) && stream.route(switch_adapter_type_) &&
          stream.route(count))) {
        return 0;
    }
    // A received count is checked before the resize; a negative one would turn into a huge size_t.
    if (stream.decoding() && (count < 0 || count > KzStream::kMaxListCount)) {
        return 0;
    }
    windows.resize(static_cast<size_t>(count));
    for (std::string& w : windows) {
        string text(w.c_str());
        if (!stream.route(text)) {
            return 0;
        }
        w = text.data();
    }
    // The network id and window list are stored only after the last text has arrived, so a stream
    // that breaks off midway leaves both as they were.
    if (stream.decoding()) {
        network_id_ = network;
        std::lock_guard<std::mutex> lk(m_);
        received_windows_.swap(windows);
    }
    return 1;
}

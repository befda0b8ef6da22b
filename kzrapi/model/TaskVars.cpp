/*
 * Holds the program a task runs and routes it in tagged form or by position. Directory and file
 * name are never sent: they are derived from the two paths, so every path that arrives, by
 * do_insert, the fast path or a copy, goes through the executable and taskExecutable setters.
 * Storing a path directly would leave its derived parts stale.
 */
#include "kzrapi/model/TaskVars.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kExecutable = 39001;
constexpr KZ_Specification kArguments = 39002;
constexpr KZ_Specification kTaskExecutable = 39003;
constexpr KZ_Specification kTaskArguments = 39004;
constexpr KZ_Specification kExecutableSize = 39005;
constexpr KZ_Specification kExecutableNumber = 39006;

// Splits a path at its last '/': "/bin/sh" gives "/bin" and "sh", "/sh" gives "/" and "sh", "sh" gives
// "" and "sh".
void split_path(const string& path, string& dir, string& name) {
    // Stays -1 when the path has no '/'; otherwise each later '/' overwrites it, so the last one
    // wins.
    int slash = -1;
    for (int i = 0; i < path.length(); ++i) {
        if (path[i] == '/') {
            slash = i;
        }
    }
    if (slash < 0) {
        dir = "";
        name = path;
        return;
    }
    // For "/usr/bin/sh" slash is 8: the first 8 characters give "/usr/bin" and the name starts at
    // 9. A slash at 0 needs its own case, since a substring of length 0 would look like a path
    // without a directory.
    dir = slash == 0 ? string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
}

}  // namespace

// The base is built afresh with Context(), so its state is not taken from other. The four derived
// strings are absent from the list because the setters in the body fill them.
TaskVars::TaskVars(TaskVars& other)
    : Context(),
      arguments_(other.arguments_),
      task_arguments_(other.task_arguments_),
      executable_size_(other.executable_size_),
      executable_number_(other.executable_number_) {
    executable(other.executable_);
    taskExecutable(other.task_executable_);
}

void TaskVars::executable(const string& path) {
    executable_ = path;
    // Splits the stored copy, not the argument: path may refer to executable_dir_ or
    // executable_name_, which split_path overwrites while it still reads its input.
    split_path(executable_, executable_dir_, executable_name_);
}

void TaskVars::taskExecutable(const string& path) {
    task_executable_ = path;
    split_path(task_executable_, task_executable_dir_, task_executable_name_);
}

int TaskVars::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kExecutable,    kArguments,      kTaskExecutable,
                                             kTaskArguments, kExecutableSize, kExecutableNumber};
    return route_variables(*this, stream, specs, 6, "virtual int TaskVars::encode(KzStream&)");
}

Element* TaskVars::fetch(KZ_Specification specification) {
    switch (specification) {
        case kExecutable:
            return Element::allocate_string(executable_);
        case kArguments:
            return Element::allocate_string(arguments_);
        case kTaskExecutable:
            return Element::allocate_string(task_executable_);
        case kTaskArguments:
            return Element::allocate_string(task_arguments_);
        case kExecutableSize:
            return Element::allocate_int64(executable_size_);
        case kExecutableNumber:
            return Element::allocate_int(executable_number_);
        default:
            return nullptr;
    }
}

int TaskVars::do_insert(KZ_Specification specification, Element* value) {
    string text;
    switch (specification) {
        case kExecutable:
            // The text goes to a local first, so a failed conversion leaves the path and its parts
            // as they were.
            if (!element_string(value, text)) {
                return 0;
            }
            executable(text);
            return 1;
        case kArguments:
            return element_string(value, arguments_);
        case kTaskExecutable:
            if (!element_string(value, text)) {
                return 0;
            }
            taskExecutable(text);
            return 1;
        case kTaskArguments:
            return element_string(value, task_arguments_);
        case kExecutableSize:
            return element_int64(value, executable_size_);
        case kExecutableNumber:
            return element_int(value, executable_number_);
        default:
            return 1;
    }
}

int TaskVars::routeFastPath(KzStream& stream) {
    // Routing works on copies of the two paths because decoding writes straight into the variable,
    // which would bypass the setters.
    string exe = executable_;
    string task_exe = task_executable_;
    if (!stream.route(exe) || !stream.route(arguments_) || !stream.route(task_exe) ||
        !stream.route(task_arguments_) || !stream.route(executable_size_) ||
        !stream.route(executable_number_)) {
        // On a failed decode neither path has changed, but the arguments, size or number routed
        // before the failure may already hold new values.
        return 0;
    }
    // When encoding, the copies have served their purpose and the members need no update.
    if (stream.decoding()) {
        executable(exe);
        taskExecutable(task_exe);
    }
    return 1;
}

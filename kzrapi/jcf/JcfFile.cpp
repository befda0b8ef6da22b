#include "kzrapi/jcf/JcfFile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskVars.h"

extern char** environ;

namespace {

// Longest job command file read (a text of the stream's limit).
constexpr long long kMaxFile = 16ll << 20;

// Reads the whole regular file at path; 0, or -1 with the reason.
int read_text(const char* path, string& text, string& why) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from waiting for a writer when the path is a FIFO, which the regular file test then refuses.
    std::unique_ptr<FileDesc> f(FileDesc::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st;
    // fstat looks at the open descriptor, so the type and size tested belong to the very file that
    // is read, even if the path is replaced meanwhile.
    if (f == nullptr || ::fstat(f->fd(), &st) != 0) {
        why = string("cannot read the file: ") + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return -1;
    }
    if (st.st_size > kMaxFile) {
        why = "longer than 16 MiB";
        return -1;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = f->read(buffer.data(), buffer.size());
        if (n < 0) {
            why = string("cannot read the file: ") + std::strerror(errno);
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        text += string(buffer.data(), static_cast<int>(n));
        // Tested again while reading, because the file may grow after fstat. Exactly 16777216
        // bytes still pass.
        if (text.length() > kMaxFile) {
            why = "longer than 16 MiB";
            return -1;
        }
    }
}

// The process's user for the parser; false when the uid has no account.
bool process_user(JcfUser& user, const char* submit_dir) {
    const uid_t uid = ::getuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown uid is reported as a return of 0 with found left null, so both are tested.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    user.name = pw.pw_name;
    user.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    user.uid = static_cast<int>(uid);
    user.gid = static_cast<int>(::getgid());
    struct group gr;
    struct group* group_found = nullptr;
    std::vector<char> group_buffer(16384);
    // A gid without a group entry is no failure; user.group just stays as it was.
    if (::getgrgid_r(::getgid(), &gr, group_buffer.data(), group_buffer.size(), &group_found) == 0 &&
        group_found != nullptr) {
        user.group = gr.gr_name;
    }
    // Only an absolute submit_dir is used. A null, empty or relative one gives way to the current
    // directory, or to "/" when that cannot be found.
    if (submit_dir != nullptr && *submit_dir == '/') {
        user.cwd = submit_dir;
    } else {
        // Called with a null buffer, getcwd allocates the result, which is why it is freed below;
        // free accepts the null of a failed call.
        char* cwd = ::getcwd(nullptr, 0);
        user.cwd = cwd != nullptr ? cwd : "/";
        std::free(cwd);
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        user.environment.insert(string(*e));
    }
    return true;
}

void fill(JcfError* error, const string& file, const string& reason) {
    if (error != nullptr) {
        error->file = file;
        error->line = 0;
        error->reason = reason;
    }
}

}  // namespace

// With host "c1" and number 12 the id is "c1.12", the full id "c1.12@c1" and step 0 becomes
// "c1.12.0". The steps must have their numbers already, as these are only read here.
void jcf_number_job(Job& job, const string& schedd_host, int number) {
    string id = schedd_host + "." + to_string(number);
    job.number(number);
    job.scheddHost(schedd_host);
    job.id(id);
    job.fullId(id + "@" + schedd_host);
    JobStep::cursor_t c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        s->id(id + "." + to_string(s->number()));
    }
}

int kzparseM(const char* path, Job** job, int, int job_id, const char* schedd_host, KzConfig*,
             JcfError* error, const char* submit_dir, const char* file_name, int) {
    if (job != nullptr) {
        *job = nullptr;
    }
    const string name = file_name != nullptr && *file_name != '\0' ? string(file_name) : string(path);
    string text;
    string why;
    if (path == nullptr || read_text(path, text, why) != 0) {
        fill(error, name, why.empty() ? string("no file") : why);
        return KZPARSE_UNREADABLE;
    }
    JcfUser user;
    if (!process_user(user, submit_dir)) {
        fill(error, name, "the user " + to_string(static_cast<int>(::getuid())) + " has no account");
        return KZPARSE_NO_USER;
    }
    Job* parsed = nullptr;
    // error is passed on for the parser to fill, so that its file and line are not overwritten
    // here.
    if (parse_job_command_file(name, text, user, &parsed, error) != 0) {
        return KZPARSE_FAULT;
    }
    jcf_number_job(*parsed, string(schedd_host != nullptr ? schedd_host : ""), job_id);
    if (job != nullptr) {
        *job = parsed;
    } else {
        // Without a place for the job the call only tests the file, and the parsed job has no
        // owner but this function.
        delete parsed;
    }
    return 0;
}

int kzparseV(Job* job, KzConfig*, JcfError* error, int) {
    if (job == nullptr) {
        fill(error, string(), "no job");
        return KZPARSE_NO_STEP;
    }
    int steps = 0;
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        ++steps;
        bool runs = false;
        UiLink<Node>* nc = nullptr;
        // Both loops stop at the first task with a non-empty executable, so one such task is
        // enough for the whole step. A step without nodes or tasks fails.
        for (Node* n = s->nodes().next(nc); n != nullptr && !runs; n = s->nodes().next(nc)) {
            UiLink<Task>* tc = nullptr;
            for (Task* t = n->tasks().next(tc); t != nullptr && !runs; t = n->tasks().next(tc)) {
                runs = t->taskVars() != nullptr && !t->taskVars()->executable().empty();
            }
        }
        if (!runs) {
            fill(error, job->name(), "step " + to_string(s->number()) + " runs no program");
            return KZPARSE_NO_STEP;
        }
    }
    if (steps == 0) {
        fill(error, job->name(), "the job has no step");
        return KZPARSE_NO_STEP;
    }
    const Credential* owner = job->credential();
    // Compared as int, the form in which process_user stores the uid. A job without a credential
    // counts as not owned.
    if (owner == nullptr || owner->uid() != static_cast<int>(::getuid())) {
        fill(error, job->name(), "the job's owner is not the user who parsed it");
        return KZPARSE_NOT_OWNER;
    }
    return 0;
}

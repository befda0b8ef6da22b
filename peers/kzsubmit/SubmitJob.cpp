/*
 * Prepares a job for sending: gathers who submits it and from where, numbers and opens its
 * executables, and fills in the job's own fields. number_executables() has to run before
 * open_executables(), since the number it stores in each task is the position in the vector it
 * returns, and the sizes find their way back to the tasks through it. The vector must therefore
 * keep its order between the two calls.
 */
#include "peers/kzsubmit/SubmitJob.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "kzrapi/jcf/JcfFile.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskVars.h"

extern char** environ;

namespace kzsubmit {

namespace {

// Every task of every step of the job, in step, node and task order.
template <class Fn>
void for_each_task(Job& job, Fn fn) {
    // A null cursor starts at the front. The inner cursors are declared inside the loops so that
    // each step and each node begins with its first element.
    JobStep::cursor_t sc = nullptr;
    for (Step* s = job.getFirstStep(sc); s != nullptr; s = job.getNextStep(sc)) {
        UiLink<Node>* nc = nullptr;
        for (Node* n = s->nodes().next(nc); n != nullptr; n = s->nodes().next(nc)) {
            UiLink<Task>* tc = nullptr;
            for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
                fn(*t);
            }
        }
    }
}

std::string text(const string& s) {
    return std::string(s.data(), s.length());
}

}  // namespace

// Works from the real user and group ids. A missing password entry or an unreadable current
// directory fails the call, while a group without a name just leaves that field as it was.
bool current_user(SubmittingUser& user, std::string& why) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    struct passwd pw;
    struct passwd* found = nullptr;
    // The strings in pw point into this buffer, so it has to live until they are copied.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        why = "cannot find the name of user " + std::to_string(uid);
        return false;
    }
    user.jcf.name = pw.pw_name;
    user.jcf.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    user.jcf.uid = static_cast<int>(uid);
    user.jcf.gid = static_cast<int>(gid);
    struct group gr;
    struct group* group_found = nullptr;
    std::vector<char> group_buffer(16384);
    if (::getgrgid_r(gid, &gr, group_buffer.data(), group_buffer.size(), &group_found) == 0 &&
        group_found != nullptr) {
        user.jcf.group = gr.gr_name;
    }
    // Given a null buffer and size 0, getcwd() allocates the result itself, hence the free() after
    // the copy.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
        why = std::string("cannot read the current directory: ") + std::strerror(errno);
        return false;
    }
    user.jcf.cwd = cwd;
    ::free(cwd);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        user.jcf.environment.insert(string(*e));
    }
    // With size 0 the call only counts the groups; the second call fetches them, and n then holds
    // the number really stored.
    int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> ids(static_cast<size_t>(n));
        n = ::getgroups(n, ids.data());
        for (int i = 0; i < n; ++i) {
            user.groups.insert(static_cast<int>(ids[static_cast<size_t>(i)]));
        }
    }
    return true;
}

std::vector<Executable> number_executables(Job& job) {
    std::vector<Executable> out;
    std::map<std::string, int> index;
    for_each_task(job, [&](Task& t) {
        std::string path = text(t.taskVars()->executable());
        // emplace() adds only a path not seen yet, with the next free position as its index. Tasks
        // running /bin/a, /bin/b, /bin/a get 0, 1, 0, and two executables are returned. Paths are
        // compared as text, so two spellings of one file count as two.
        auto [at, added] = index.emplace(path, static_cast<int>(out.size()));
        if (added) {
            Executable e;
            e.path = path;
            e.index = at->second;
            out.push_back(std::move(e));
        }
        t.taskVars()->executableNumber(at->second);
    });
    return out;
}

bool open_executables(Job& job, std::vector<Executable>& executables, std::string& why) {
    for (Executable& e : executables) {
        // Not blocking on open, so that a FIFO named as the executable is refused instead of waited for.
        e.file.reset(FileDesc::open(e.path.c_str(), O_RDONLY | O_NONBLOCK));
        struct stat st;
        if (e.file == nullptr || ::fstat(e.file->fd(), &st) != 0) {
            // The message is built before the reset, while errno still belongs to the call that
            // failed. Executables opened earlier in the loop stay open in the vector.
            why = "cannot read the executable " + e.path + ": " + std::strerror(errno);
            e.file.reset();
            return false;
        }
        // The check and the size come from the open descriptor, not from a second look at the
        // path, so they describe the file that was opened.
        if (!S_ISREG(st.st_mode)) {
            why = "the executable " + e.path + " is not a regular file";
            e.file.reset();
            return false;
        }
        e.size = static_cast<long long>(st.st_size);
    }
    // Reached only when all the executables were opened, so a failure leaves the sizes in the
    // tasks untouched. Tasks that share an executable get the same size, and a number outside the
    // vector is passed over.
    for_each_task(job, [&](Task& t) {
        int i = t.taskVars()->executableNumber();
        if (i >= 0 && i < static_cast<int>(executables.size())) {
            t.taskVars()->executableSize(executables[static_cast<size_t>(i)].size);
        }
    });
    return true;
}

void fill_job(Job& job, const string& schedd_host, int number, const string& submit_host,
              long long submit_time, int executable_count, const Vector<int>& groups) {
    jcf_number_job(job, schedd_host, number);
    job.submitHost(submit_host);
    job.submitTime(submit_time);
    job.executableCount(executable_count);
    job.schedulerId(string());
    job.apiFlag(0);
    // A job without a credential is left without the group list, and this is not an error.
    if (job.credential() != nullptr) {
        job.credential()->groups(groups);
    }
}

}  // namespace kzsubmit

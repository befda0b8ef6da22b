/*
 * Forks a program with its standard input and output on two pipes and exchanges records with it
 * over one stream for each direction. The streams exist from a successful start() until wait(), so
 * sends and reads belong between the two. Sending an element, an int or lists ends the record in
 * the same call. Reading works the other way round: readInt, readJob and receiveFile first move on
 * to a new record through next(), while readText stays in the current one.
 */
#include "tests/helpers/proxy_driver.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/NetFile.h"

namespace proxytest {

ProxyDriver::~ProxyDriver() {
    // wait() sets pid_ to -1, so a program already waited for is not killed again here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

bool ProxyDriver::start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& errors) {
    int in[2];
    int out[2];
    // Close-on-exec leaves the program only the copies that dup2 makes as 0 and 1. If it kept the
    // write end of its own input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    errors_ = errors;
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    to_ = std::make_unique<NetRecordStream>(new FileDesc(in[1]));
    from_ = std::make_unique<NetRecordStream>(new FileDesc(out[0]));
    to_->set_timeout(60);
    from_->set_timeout(60);
    // The skip before the first record happens here, and fresh_ makes the first next() leave it
    // out.
    from_->decode();
    from_->skiprecord();
    return true;
}

bool ProxyDriver::sendElement(Element* e) {
    to_->encode();
    return to_->route(e) && to_->endofrecord(1);
}

bool ProxyDriver::sendInt(int value) {
    to_->encode();
    return to_->route(value) && to_->endofrecord(1);
}

// All lists share one record: {{"a", "b"}, {"c"}} routes two vectors and then ends the record
// once. If a list fails, the record is left unended.
bool ProxyDriver::sendLists(const std::vector<std::vector<std::string>>& lists) {
    to_->encode();
    for (const auto& names : lists) {
        Vector<string> v(0, 5);
        for (const std::string& n : names) {
            v.insert(string(n.c_str()));
        }
        if (!to_->route(v)) {
            return false;
        }
    }
    return to_->endofrecord(1);
}

bool ProxyDriver::sendFile(const std::string& path) {
    NetFile file(path.c_str(), *to_);
    return file.send() >= 0;
}

// Skips whatever is left of the previous record, so a caller may stop reading partway through one.
void ProxyDriver::next() {
    from_->decode();
    if (!fresh_) {
        from_->skiprecord();
    }
    fresh_ = false;
}

bool ProxyDriver::readInt(int& value) {
    next();
    return from_->route(value) != 0;
}

// Leaves text unchanged on failure.
bool ProxyDriver::readText(std::string& text) {
    string s;
    if (!from_->route(s)) {
        return false;
    }
    text = s.data();
    return true;
}

bool ProxyDriver::receiveFile(const std::string& path) {
    next();
    std::unique_ptr<FileDesc> out(FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (out == nullptr) {
        return false;
    }
    NetFile file(path.c_str(), *from_, out.get());
    return file.receive() >= 0;
}

// On success the caller owns the job; on failure it is deleted here and the pointer is null.
bool ProxyDriver::readJob(unsigned int word, Job*& job) {
    next();
    from_->set_command(word);
    job = new Job();
    if (!job->routeFastPath(*from_)) {
        delete job;
        job = nullptr;
        return false;
    }
    return true;
}

// Tries to read an int from a next record and takes failure as the end, with a timeout of 10 in
// place of 60 during the attempt. A record that does arrive is used up by it.
bool ProxyDriver::atEnd() {
    int ignored = 0;
    const int timeout = from_->timeout();
    from_->set_timeout(10);
    bool more = readInt(ignored);
    from_->set_timeout(timeout);
    return !more;
}

int ProxyDriver::wait(bool close_pipes) {
    if (close_pipes) {
        to_.reset();
        from_.reset();
    }
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    // Repeats a wait that a signal interrupted.
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    to_.reset();
    from_.reset();
    // A program ended by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ProxyDriver::errors() const {
    std::ifstream in(errors_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace proxytest

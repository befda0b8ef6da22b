#include "schedd/UserProxyProcess.h"

#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"

namespace {

constexpr int kProxyVersion = 210;
constexpr unsigned int kBuffer = 4096;
// How long the child's standard error is read, and its end awaited, once its work is done (seconds).
constexpr int kEndWait = 10;

string configured_bin() {
    const KzStanza* values = KzConfig::local_values();
    return values != nullptr ? values->get_string(KW_BIN) : string();
}

}  // namespace

UserProxyProcess::UserProxyProcess(const char* mode, Job* job, string& error)
    : mode_(mode), job_(job), error_(error) {
    path_ = configured_bin();
    path_ += "/kzuserproxy";
    machine_ = MungeCredential::localHost();
}

UserProxyProcess::~UserProxyProcess() {
    childTermination();
}

void UserProxyProcess::fail(int number, const char* text, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, text);
    std::vsnprintf(line, sizeof line, text, ap);
    va_end(ap);
    (void)number;
    error_ += line;
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "UserProxyProcess", line);
}

int UserProxyProcess::spawnChild() {
    process_ = std::make_unique<Process>();
    std::string program = path_.data();
    std::string first = "-i";
    std::string mode = mode_.data();
    char* argv[] = {program.data(), first.data(), mode.data(), nullptr};
    if (process_->open(nullptr, fds_, path_.data(), argv) != 0 ||
        process_->start_failure() != Process::StartOk) {
        int e = process_->start_failure() != Process::StartOk ? process_->start_errno() : errno;
        fail(59, "%s8394-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
             machine_.data(), path_.data(), e, std::strerror(e));
        return -2;
    }
    request_ = std::make_unique<NetRecordStream>(fds_[0], false, kBuffer, kBuffer);
    reply_ = std::make_unique<NetRecordStream>(fds_[1], false, kBuffer, kBuffer);
    request_->set_peer_version(kProxyVersion);
    reply_->set_peer_version(kProxyVersion);
    request_->encode();
    reply_->decode();
    reply_fresh_ = true;
    return 0;
}

int UserProxyProcess::giveChildIdentity() {
    Credential* c = job_ != nullptr ? job_->credential() : nullptr;
    string owner = c != nullptr ? c->userName() : string();
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Writing user %s credential to kzuserproxy child process.\n",
             "int UserProxyProcess::giveChildIdentity()", owner.data());
    request_->encode();
    Element* e = c;
    if (c == nullptr || !request_->route(e) || !request_->endofrecord(1)) {
        fail(60,
             "%s8394-885 The Schedd on %s cannot write the user %s credentials to the kzuserproxy child "
             "process.\n",
             "", machine_.data(), owner.data());
        return -2;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Reading ready to read list flag from kzuserproxy process.\n",
             "int UserProxyProcess::giveChildIdentity()");
    reply_->decode();
    reply_fresh_ = false;
    int ready = -1;
    if (!reply_->skiprecord() || !reply_->route(ready)) {
        fail(61,
             "%s8394-886 The Schedd on %s cannot read the ready flag from the kzuserproxy child process.\n",
             "", machine_.data());
        return -2;
    }
    if (ready == 0) {
        fail(62, "%s8394-887 The kzuserproxy child process cannot continue on %s.\n", "", machine_.data());
        string text;
        if (reply_->route(text)) {
            error_ += text;
        } else {
            fail(63,
                 "%s8394-888 The Schedd on %s cannot read the error message from the kzuserproxy child "
                 "process.\n",
                 "", machine_.data());
        }
        return -2;
    }
    return 0;
}

int UserProxyProcess::writeLists(const std::vector<const Vector<string>*>& lists) {
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Writing lists of file names.\n", "UserProxyProcess::writeLists");
    request_->encode();
    for (const Vector<string>* list : lists) {
        Vector<string> copy = *list;
        if (!request_->route(copy)) {
            fail(54,
                 "%s8394-879 The Schedd on %s cannot write lists of file names to the kzuserproxy child "
                 "process.\n",
                 "", machine_.data());
            return -2;
        }
    }
    if (!request_->endofrecord(1)) {
        fail(54,
             "%s8394-879 The Schedd on %s cannot write lists of file names to the kzuserproxy child "
             "process.\n",
             "", machine_.data());
        return -2;
    }
    return 0;
}

int UserProxyProcess::receiveAck(const char* action) {
    reply_->decode();
    int ack = 0;
    if ((!reply_fresh_ && !reply_->skiprecord()) || !reply_->route(ack)) {
        reply_fresh_ = false;
        fail(64,
             "%s8394-889 The Schedd on %s cannot read the acknowledgement from the kzuserproxy child "
             "process.\n",
             "", machine_.data());
        return -2;
    }
    reply_fresh_ = false;
    dprintfx(D_SCALEACROSS, "%s: received ack = %d from kzuserproxy.\n",
             "int UserProxyProcess::receiveAck(const char*)", ack);
    if (ack == -1) {
        return -1;
    }
    if (ack != 0) {
        return 0;
    }
    if (std::strcmp(action, "delete") == 0) {
        fail(69, "%s8394-894 The kzuserproxy child process of the Schedd on %s could not delete all files.\n",
             "", machine_.data());
    } else {
        fail(65, "%s8394-890 The kzuserproxy child process of the Schedd on %s could not copy all files.\n",
             "", machine_.data());
    }
    string text;
    if (reply_->route(text)) {
        error_ += text;
    } else {
        fail(
            63,
            "%s8394-888 The Schedd on %s cannot read the error message from the kzuserproxy child process.\n",
            "", machine_.data());
    }
    return -2;
}

void UserProxyProcess::childTermination() {
    if (!process_) {
        return;
    }
    // The pipes to the child close first: a child still waiting for a record then ends on its own.
    request_.reset();
    reply_.reset();
    delete fds_[0];
    fds_[0] = nullptr;
    delete fds_[1];
    fds_[1] = nullptr;
    if (!process_->wait_for(kEndWait * 1000)) {
        process_->kill(SIGTERM);
        if (!process_->wait_for(kEndWait * 1000)) {
            process_->kill(SIGKILL);
            process_->wait();
        }
    }
    if (fds_[2] != nullptr) {
        string text;
        Process::reportStdErr(fds_[2], "kzuserproxy", kEndWait, text);
        delete fds_[2];
        fds_[2] = nullptr;
    }
    process_.reset();
}

int UserProxyProcess::copyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations) {
    if (sources.size() == 0) {
        return 0;
    }
    int rc = spawnChild();
    if (rc == 0) {
        rc = giveChildIdentity();
    }
    if (rc == 0) {
        rc = writeLists({&sources, &destinations});
    }
    if (rc == 0) {
        rc = receiveAck("copy");
        if (rc == -1) {
            rc = -2;
        }
    }
    childTermination();
    if (rc == -2) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "int UserProxyProcess::copyLocalFiles()", error_.data());
    }
    return rc;
}

int UserProxyProcess::deleteFiles(const Vector<string>& names) {
    if (names.size() == 0) {
        return 0;
    }
    int rc = spawnChild();
    if (rc == 0) {
        rc = giveChildIdentity();
    }
    if (rc == 0) {
        rc = writeLists({&names});
    }
    if (rc == 0) {
        rc = receiveAck("delete");
        if (rc == -1) {
            rc = -2;
        }
    }
    childTermination();
    if (rc == -2) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "int UserProxyProcess::deleteFiles()", error_.data());
    }
    return rc;
}

/*
 * Runs a kzuserproxy child that copies, deletes, sends or receives files for a job's owner, and
 * stands between that child and the transaction stream to a peer. A run has a fixed order: start
 * the child, hand it the owner's credential, write the file name lists, exchange ready flags and
 * file bytes, read its acknowledgement, end it. Requests go down one pipe and replies come up
 * another, so a reply left unread puts the two sides out of step. Transfers give 0, -1 when the
 * other side declined and -2 for a failure, while the reasons gather in error_.
 */
#include "schedd/UserProxyProcess.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/PipedNetFile.h"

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

// The stream is needed just for transfers to or from a peer; copyLocalFiles and deleteFiles work
// without one. The code here does not delete it. The code goes into the command word that
// routeJobObject sets.
UserProxyProcess::UserProxyProcess(NetRecordStream* stream, const char* mode, Job* job, string& error,
                                   int code)
    : UserProxyProcess(mode, job, error) {
    stream_ = stream;
    code_ = code;
}

// Ends a child that mergeJobObjects kept and no receive has used up; does nothing when the child
// is gone already.
UserProxyProcess::~UserProxyProcess() {
    childTermination();
}

// Appends to error_ instead of replacing it, so the first cause stays in front of its
// consequences. A line longer than 2047 characters is cut. Setting failed_ also makes
// childTermination add the child's standard error to the reasons.
void UserProxyProcess::fail(int number, const char* text, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, text);
    std::vsnprintf(line, sizeof line, text, ap);
    va_end(ap);
    (void)number;
    failed_ = true;
    error_ += line;
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "UserProxyProcess", line);
}

// Afterwards fds_[0] carries requests to the child, fds_[1] its replies and fds_[2] its standard
// error. On failure request_ and reply_ are not created, so callers go on to the conversation only
// after a 0.
int UserProxyProcess::spawnChild() {
    process_ = std::make_unique<Process>();
    // Copies, because argv takes modifiable strings; they have to live until open has returned.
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
    // While this is set, readChildInt and receiveAck read without first skipping to the next
    // record, as nothing has been read from the pipe yet. The first read clears it.
    reply_fresh_ = true;
    return 0;
}

// Needs a child from spawnChild. Writes the credential as one record and waits for the child's
// flag: 0 is a refusal with its reason, another value lets the conversation go on. Returns 0 or
// -2.
int UserProxyProcess::giveChildIdentity() {
    Credential* c = job_ != nullptr ? job_->credential() : nullptr;
    string owner = c != nullptr ? c->userName() : string();
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Writing user %s credential to kzuserproxy child process.\n",
             "int UserProxyProcess::giveChildIdentity()", owner.data());
    request_->encode();
    Element* e = c;
    // Without a credential the test ends here and nothing is written to the child.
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
        // The reason is read without skipping a record, so it belongs to the same record as the
        // flag.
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

// Puts the lists into one record, closed once after the loop: copyLocalFiles sends sources and
// then destinations, the other callers a single list.
int UserProxyProcess::writeLists(const std::vector<const Vector<string>*>& lists) {
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Writing lists of file names.\n", "UserProxyProcess::writeLists");
    request_->encode();
    for (const Vector<string>* list : lists) {
        // route serves reading as well as writing and so wants a modifiable object; the copy
        // leaves the caller's list alone.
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

// Turns the child's number into a result: -1 stays -1, 0 means failure with a reason behind it and
// gives -2, and another value, such as 1, gives 0. The action just picks the wording of the
// message.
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

// Can be called again at no cost, since process_ is reset at the end. The streams go before the
// descriptors they were built on.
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
    // The constant is in seconds and the wait in milliseconds: 10 * 1000 = 10000. A child that
    // ignores its closed pipes gets SIGTERM after 10 seconds and SIGKILL after 10 more, and the
    // last wait then collects it.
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
        // What the child said goes with a failure's reasons.
        if (failed_ && text.length() > 0) {
            error_ += text;
        }
        delete fds_[2];
        fds_[2] = nullptr;
    }
    process_.reset();
}

// Copies between two lists of names on this machine, with no peer involved. An empty source list
// succeeds without starting a child.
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
        // There is no other side here that could decline, so -1 is folded into -2 and callers see
        // 0 or -2.
        if (rc == -1) {
            rc = -2;
        }
    }
    // Comes before the log line because it may still add the child's standard error to error_. It
    // also runs when an earlier step failed, so no child is left behind.
    childTermination();
    if (rc == -2) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "int UserProxyProcess::copyLocalFiles()", error_.data());
    }
    return rc;
}

// The same course as copyLocalFiles with a single list; an empty one succeeds without a child.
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

namespace {

// Whether the job was submitted on this cluster (or never took the multicluster path).
bool submitted_here(const Job* job) {
    const ClusterInfo* info = job != nullptr ? job->clusterInfo() : nullptr;
    if (info == nullptr) {
        return true;
    }
    Ref<KzMCluster> local = localMCluster();
    // When there is no local multicluster record the job counts as submitted elsewhere, and
    // sendInputFiles then takes the remote names.
    return local && local->name() == info->submittingCluster;
}

// The ready flags exchanged for a file are bare integers without its name, so both sides must walk
// the same files in the same order.
Vector<string> names_of(const std::vector<ClusterFile>& files, bool local) {
    Vector<string> names(0, 4);
    for (const ClusterFile& f : files) {
        names.insert(local ? f.local : f.remote);
    }
    return names;
}

}  // namespace

// The submitting cluster has the input under its local names. Another cluster stored it under the
// remote names in receiveInputFiles, and so sends it on under those.
int UserProxyProcess::sendInputFiles() {
    return sendFiles(names_of(job_->clusterInputFiles(), submitted_here(job_)));
}

// The reverse of the input: output leaves under the remote names, and receiveOutputFiles stores it
// under the local ones.
int UserProxyProcess::sendOutputFiles() {
    return sendFiles(names_of(job_->clusterOutputFiles(), false));
}

int UserProxyProcess::receiveInputFiles() {
    // A reparse's child receives them after the parse; without one a child is started for them.
    return receiveFiles(names_of(job_->clusterInputFiles(), false), process_ ? 0 : 1);
}

int UserProxyProcess::receiveOutputFiles() {
    return receiveFiles(names_of(job_->clusterOutputFiles(), true), 1);
}

// The identity is given inside transmitFilesFromChild, not here. A result of -1, the receiver not
// being ready, is passed on without the error log.
int UserProxyProcess::sendFiles(const Vector<string>& names) {
    int rc = spawnChild();
    if (rc == 0) {
        rc = transmitFilesFromChild(names);
    }
    childTermination();
    if (rc == -2) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "int UserProxyProcess::sendFiles()", error_.data());
    }
    return rc;
}

// spawn also decides whether the credential is sent: a child kept by mergeJobObjects has it
// already, so 0 skips both steps. The child is ended in either case, so a kept child serves one
// receive.
int UserProxyProcess::receiveFiles(const Vector<string>& names, int spawn) {
    static const char* fn = "int UserProxyProcess::receiveFiles()";
    int rc = 0;
    if (spawn == 1) {
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Calling spawnChild\n", fn);
        rc = spawnChild();
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Calling transmitFilesToChild\n", fn);
    // With spawn 0 this catches a kept child that is no longer there; it is reported as a failed
    // spawn with errno 0.
    if (rc == 0 && process_ && request_) {
        rc = transmitFilesToChild(names, spawn);
    } else if (rc == 0) {
        fail(59, "%s8394-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
             machine_.data(), path_.data(), 0, "no child");
        rc = -2;
    }
    childTermination();
    if (rc == -2) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, error_.data());
    }
    return rc;
}

// Reads one flag from the next reply record. reply_fresh_ is cleared even when the read fails, so
// later reads skip to a new record first.
bool UserProxyProcess::readChildInt(int& value) {
    reply_->decode();
    bool ok = (reply_fresh_ || reply_->skiprecord()) && reply_->route(value);
    reply_fresh_ = false;
    return ok;
}

// Each integer is a record of its own, which matches the skiprecord in readStreamInt.
bool UserProxyProcess::writeStreamInt(int value) {
    stream_->encode();
    return stream_->route(value) && stream_->endofrecord(1);
}

bool UserProxyProcess::readStreamInt(int& value, const char* name) {
    stream_->decode();
    if (stream_->skiprecord() && stream_->route(value)) {
        return true;
    }
    fail(55,
         "%s8394-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
         "", machine_.data(), name);
    return false;
}

// Passes one file's bytes through without a local file: from reply_ to the stream when to_stream
// is set, else from the stream to request_. The two lost flags tell the caller which conversations
// can still be continued.
int UserProxyProcess::relayFile(const char* name, bool to_stream, bool& child_lost, bool& stream_lost) {
    PipedNetFile relay(name, nullptr, reply_.get(), request_.get());
    try {
        if (to_stream) {
            relay.forwardFileToSocket(*stream_);
        } else {
            relay.forwardFileToPipe(*stream_);
        }
        return 0;
    } catch (KzError* e) {
        // The stream read from failed, or the one written to.
        const bool source = e->code() == PipedNetFile::kStreamError;
        const bool destination = e->code() == PipedNetFile::kOutputStreamError;
        // The same error code points to opposite ends by direction. Sending to the stream,
        // kStreamError means the child is lost and kOutputStreamError the stream; receiving, it is
        // the other way round. Other codes set neither flag. A loss noted earlier is kept by the
        // or.
        child_lost = child_lost || (to_stream ? source : destination);
        stream_lost = stream_lost || (to_stream ? destination : source);
        fail(52,
             "%s8394-877 The Schedd on %s encountered the following error while attempting to transmit the "
             "file %s:\n",
             "", machine_.data(), name);
        // The explanation is taken before the error object is deleted; the handler owns it.
        error_ += e->explain(0);
        delete e;
        return -2;
    }
}

// For each file the child says whether it can send, that answer goes to the peer, the peer says
// whether it can receive, and then the bytes are relayed. The child acknowledges once, after the
// last file. The first result other than 0 ends the loop.
int UserProxyProcess::transmitFilesFromChild(const Vector<string>& names) {
    static const char* fn = "int UserProxyProcess::transmitFilesFromChild(Vector<string>&)";
    int rc = giveChildIdentity();
    if (rc != 0) {
        return rc;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Writing lists of file names to kzuserproxy child.\n", fn);
    if (writeLists({&names}) != 0) {
        return -2;
    }
    if (stream_ == nullptr) {
        return -2;
    }
    // The three flags below decide at the end whether the child's acknowledgement can still be
    // read from the pipe.
    int result = 0;
    bool child_lost = false;
    bool stream_lost = false;
    bool receiver_refused = false;
    for (int i = 0; i < names.size() && result == 0; ++i) {
        const char* name = names[i].data();
        dprintfx(
            D_SCALEACROSS,
            "(ZIDORA) %s: Step 1: Reading ready to send file flag from kzuserproxy process for file %s.\n",
            fn, name);
        int flag = 0;
        if (!readChildInt(flag)) {
            fail(66,
                 "%s8394-891 The Schedd on %s cannot read the ready to send flag from the kzuserproxy child "
                 "process for file %s.\n",
                 "", machine_.data(), name);
            // A lost child is handled like one that is not ready, so the peer still gets its 0;
            // child_lost then keeps the final acknowledgement from being awaited.
            flag = 0;
            child_lost = true;
        }
        if (flag == 0) {
            dprintfx(D_ALWAYS, "(ZIDORA) %s: Child kzuserproxy process is NOT READY to send file %s.\n", fn,
                     name);
            result = -2;
        } else {
            dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Child kzuserproxy process is READY to send file %s.\n", fn,
                     name);
        }
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s: Step 1a: Sending ready to send flag on transaction stream for file %s.\n", fn,
                 name);
        // A flag 0 goes out too, so that the receiver ends as well.
        if (!writeStreamInt(flag != 0 ? 1 : 0)) {
            fail(67,
                 "%s8394-892 The Schedd on %s cannot transmit the ready status on the transaction stream for "
                 "file %s.\n",
                 "", machine_.data(), name);
            result = -2;
            stream_lost = true;
            break;
        }
        // Leaves the loop and not the method: a child that reported 0 itself is still there, and
        // receiveAck below fetches its reasons.
        if (flag == 0) {
            break;
        }
        dprintfx(D_SCALEACROSS,
                 "%s: Step 2: Receiving ready to receive file flag from transaction stream for file %s.\n",
                 fn, name);
        int ready = 0;
        if (!readStreamInt(ready, name)) {
            return -2;
        }
        if (ready == 0) {
            dprintfx(D_ALWAYS, "(ZIDORA) %s: Receiver is NOT READY to transmit file %s.\n", fn, name);
            result = -1;
            receiver_refused = true;
            break;
        }
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Receiver is READY to transmit file %s.\n", fn, name);
        reply_->decode();
        // Moves past the flag's record to the one where the file's bytes begin.
        if (!reply_->skiprecord()) {
            fail(68,
                 "%s8394-893 The Schedd on %s cannot read files over the pipe from the kzuserproxy process "
                 "for file %s.\n",
                 "", machine_.data(), name);
            return -2;
        }
        dprintfx(D_ALWAYS,
                 "Step 3: Receiving file %s from child kzuserproxy process, and transmitting on transaction "
                 "stream.\n",
                 name);
        if (relayFile(name, true, child_lost, stream_lost) != 0) {
            result = -2;
        }
    }
    // The child sends each file as soon as it has opened it: after a receiver that was not ready, what it
    // writes next is that file's bytes and the next files, not its acknowledgement. It is ended instead.
    if (!child_lost && !stream_lost && !receiver_refused) {
        int ack = receiveAck("copy");
        // The lower value is the worse one and wins: a result of 0 with an ack of -1 gives -1,
        // while -2 with an ack of 0 stays -2.
        result = ack < result ? ack : result;
    }
    return result;
}

// Here the peer's flag comes first, then the child's, which goes back to the peer before the bytes
// are relayed. Unlike in sending, the child acknowledges each file and then the whole: three files
// copied without error bring four acknowledgements, three read in the loop and one after it.
int UserProxyProcess::transmitFilesToChild(const Vector<string>& names, int identify) {
    static const char* fn = "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)";
    if (identify == 1) {
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Calling getChildIdentity.\n", fn);
        int rc = giveChildIdentity();
        if (rc != 0) {
            return rc;
        }
    }
    if (writeLists({&names}) != 0) {
        return -2;
    }
    if (stream_ == nullptr) {
        return -2;
    }
    int result = 0;
    bool child_lost = false;
    bool stream_lost = false;
    for (int i = 0; i < names.size() && result == 0; ++i) {
        const char* name = names[i].data();
        dprintfx(D_SCALEACROSS,
                 "%s: Step 1: Receiving ready to send file flag from transaction stream for file %s.\n", fn,
                 name);
        int sender = 0;
        if (!readStreamInt(sender, name)) {
            return -2;
        }
        if (sender == 0) {
            // The child waits for a file that will not come: it is ended without its acknowledgements.
            dprintfx(D_ALWAYS, "(ZIDORA) %s: Sender is NOT READY to transmit file %s.\n", fn, name);
            return -1;
        }
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sender is READY to transmit file %s.\n", fn, name);
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s: Step 2: Reading ready to receive file flag from kzuserproxy process for file "
                 "%s.\n",
                 fn, name);
        int flag = 0;
        if (!readChildInt(flag)) {
            fail(56,
                 "%s8394-881 The Schedd on %s cannot read the ready to receive flag from the kzuserproxy "
                 "child process for file %s.\n",
                 "", machine_.data(), name);
            result = -2;
            flag = 0;
            child_lost = true;
        }
        // A negative flag is a refusal too; the peer is told 0 for it below, so that it does not
        // start sending.
        if (flag <= 0) {
            result = -2;
            dprintfx(D_ALWAYS, "(ZIDORA) %s: Child kzuserproxy process is NOT READY to receive file %s.\n",
                     fn, name);
        } else {
            dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Child kzuserproxy process is READY to receive file %s.\n",
                     fn, name);
        }
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) %s: Step 2a: Sending ready to receive flag on transaction stream for file %s.\n",
                 fn, name);
        if (!writeStreamInt(flag > 0 ? 1 : 0)) {
            fail(57,
                 "%s8394-882 The Schedd on %s cannot transmit the ready status on the transaction stream for "
                 "file %s.\n",
                 "", machine_.data(), name);
            return -2;
        }
        if (result < 0) {
            // The child's per-file acknowledgement, then its final one with its reasons.
            if (!child_lost) {
                int first = receiveAck("copy");
                // After a -2 nothing more is read, as no lower result exists. The result is -2
                // already at this point, so these reads serve to bring the child's reasons into
                // error_.
                int last = first == -2 ? -2 : receiveAck("copy");
                int low = first < last ? first : last;
                result = low < result ? low : result;
            }
            return result;
        }
        stream_->decode();
        if (!stream_->skiprecord()) {
            fail(58,
                 "%s8394-883 The Schedd on %s cannot forward the file %s from the transaction stream to the "
                 "kzuserproxy process.\n",
                 "", machine_.data(), name);
            result = -2;
            // Without the file's bytes the child has nothing to acknowledge, so the flag skips the
            // final read.
            stream_lost = true;
            break;
        }
        dprintfx(
            D_ALWAYS,
            "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child kzuserproxy "
            "process.\n",
            fn, name);
        if (relayFile(name, false, child_lost, stream_lost) != 0) {
            result = -2;
        }
        // Also read after a failed relay that lost neither end, because the child's answer still
        // stands in the pipe.
        if (!child_lost && !stream_lost) {
            int ack = receiveAck("copy");
            result = ack < result ? ack : result;
        }
    }
    if (!child_lost && !stream_lost) {
        int ack = receiveAck("copy");
        result = ack < result ? ack : result;
    }
    return result;
}

// Defined here, where Job is a complete type, so that its destructor runs.
void UserProxyProcess::JobDeleter::operator()(Job* job) const {
    delete job;
}

// Has the child parse the job command file and leaves the job it read in parsed_. spawnChild must
// have succeeded before, as no child is started here. Returns 0, -2 when the identity was not
// accepted, -1 when the file could not be opened or sent, and -3 when no job came back.
int UserProxyProcess::mergeJobObjects(const char* job_command_file, int keep_child) {
    static const char* fn = "int UserProxyProcess::mergeJobObjects(char*, int)";
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: calling giveChildIdentity, users_jcf = %s\n", fn, job_command_file);
    int rc = giveChildIdentity();
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: giveChildIdentity returned rc = %d\n", fn, rc);
    if (rc != 0) {
        fail(51, "%s8394-876 The Schedd on %s cannot start the kzuserproxy process.\n", "", machine_.data());
    } else {
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: calling sendUsersJCF\n", fn);
        rc = sendUsersJCF(string(job_command_file));
        if (rc == 0) {
            dprintfx(D_SCALEACROSS, "(ZIDORA) %s: calling getJobObject\n", fn);
            if (getJobObject() != 0) {
                rc = -3;
            }
        }
    }
    // The child outlives this call only on success and on request; receiveInputFiles can then use
    // it for the input files.
    if (keep_child == 0 || rc != 0) {
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Calling childTermination.\n", fn);
        childTermination();
    }
    return rc;
}

// Sends the file's contents to the child once it reports ready. The file is opened in this
// process, before the flag is read, and closed on every return.
int UserProxyProcess::sendUsersJCF(const string& job_command_file) {
    static const char* fn = "int UserProxyProcess::sendUsersJCF(string&)";
    std::unique_ptr<FileDesc> file(FileDesc::open(job_command_file.data(), O_RDONLY));
    if (file == nullptr) {
        fail(51, "%s8394-876 The Schedd on %s cannot start the kzuserproxy process.\n", "", machine_.data());
        dprintfx(D_ALWAYS, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn,
                 machine_.data(), job_command_file.data());
        return -1;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Reading ready to receive file flag from kzuserproxy process.\n",
             fn);
    int ready = 0;
    const bool read = readChildInt(ready);
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Received ready = %d\n", fn, ready);
    if (!read || ready == 0) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) %s: Error occured reading the ready flag from kzuserproxy. Received ready = %d\n",
                 fn, ready);
        fail(51, "%s8394-876 The Schedd on %s cannot start the kzuserproxy process.\n", "", machine_.data());
        // The job flag the child writes next decides.
        return 0;
    }
    dprintfx(D_SCALEACROSS, "%s: Calling sendFile.\n", fn);
    // Unlike in relayFile, a file descriptor is given: the bytes come from the file itself and go
    // to the child through request_.
    PipedNetFile transfer(job_command_file.data(), file.get(), reply_.get(), request_.get());
    try {
        transfer.sendFile();
    } catch (KzError* e) {
        dprintfx(D_ALWAYS, "%s: Caught error from sendFile.\n", fn);
        fail(52,
             "%s8394-877 The Schedd on %s encountered the following error while attempting to transmit the "
             "file %s:\n",
             "", machine_.data(), job_command_file.data());
        error_ += e->explain(0);
        delete e;
        return -1;
    }
    return 0;
}

// The child's flag decides: 1 means the job follows, 2 a parse error, 3 differing step counts, and
// other values fail as well. mergeJobObjects turns each failure into -3.
int UserProxyProcess::getJobObject() {
    static const char* fn = "int UserProxyProcess::getJobObject()";
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) %s: Reading ready to receive job object flag from kzuserproxy process.\n", fn);
    int flag = 0;
    if (!readChildInt(flag)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error occurred reading ready flag from kzuserproxy process.\n", fn);
        fail(53, "%s8394-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
             "", machine_.data());
        return -1;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Received ready = %d\n", fn, flag);
    if (flag == 2) {
        // The parser's messages are on the child's standard error: they follow when it has ended.
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) %s: kzuserproxy process returned ready flag %d indicating an error occurred during "
            "parse.\n",
            fn, flag);
        // Set without a call to fail because there is no text to add yet. childTermination adds
        // the child's standard error only when failed_ is set, so the parser's messages would be
        // dropped without this.
        failed_ = true;
        return -1;
    }
    if (flag == 3) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) %s: kzuserproxy process returned ready flag %d indicating the step counts do not "
                 "match between reparsed job object and submitting cluster's job object.\n",
                 fn, flag);
        fail(53, "%s8394-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
             "", machine_.data());
        return -1;
    }
    if (flag != 1) {
        fail(53, "%s8394-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
             "", machine_.data());
        return -1;
    }
    return routeJobObject();
}

// Reads the job from the record after the flag, so getJobObject must have read flag 1 just before.
int UserProxyProcess::routeJobObject() {
    static const char* fn = "int UserProxyProcess::routeJobObject()";
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Reading job object over stdout.\n", fn);
    reply_->decode();
    reply_->skiprecord();
    // The mask keeps the low 24 bits of the code, so it cannot alter the top byte: code 5 gives
    // 0x82000005, and so does 0x01000005.
    reply_->set_command(0x82000000u | (static_cast<unsigned int>(code_) & 0xFFFFFFu));
    // Into a job of its own: the job this object serves keeps its records; the caller takes from the
    // parsed one what this cluster's reading of the file decides.
    parsed_.reset(new Job());
    if (!parsed_->routeFastPath(*reply_)) {
        // A job read halfway is discarded, so parsed_ is either empty or filled by a complete
        // read.
        parsed_.reset();
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) %s: Error occurred during transmission of Job object from the kzuserproxy process.\n",
            fn);
        fail(53, "%s8394-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
             "", machine_.data());
        return -1;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Done reading job object for job %s\n", fn, parsed_->id().data());
    return 0;
}

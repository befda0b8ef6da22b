/*
 * Answers a starter's request for its step's executable. do_command reads the step id, checks the
 * sender, works out the spool path and then, under a share of the step's executable lock, sends a
 * status code and, if that code is 1, the file. The order on the wire is fixed: the code goes out
 * as its own record before any file data. On this path status is written only on failure.
 */
#include "schedd/dispatch/SendExecutableInboundTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/NetFile.h"
#include "schedd/KwDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"

SendExecutableInboundTransaction::SendExecutableInboundTransaction(NetRecordStream* stream, Machine* peer)
    : StarterRequest(59, stream, peer) {}

void SendExecutableInboundTransaction::do_command() {
    static const char* fn = "virtual void SendExecutableInboundTransaction::do_command()";
    if (!stream_->route(step_id_)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        status = 0;
        return;
    }
    Ref<ScheddStep> step = findStep("SendExCmd::do_command->findStep");
    KwStep* kw = step ? step->step() : nullptr;
    if (kw == nullptr || kw->job() == nullptr) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", step_id_.data());
        return;
    }
    dprintfx(D_TRANSACTION, "@@@  SEND_EXECUTABLE to starter stepid %s\n", step_id_.data());
    bool allowed = senderAllowed(step.get(), "SEND_EXECUTABLE");
    Task* master = kw->masterTask();
    // A step without a master task falls back to executable number 0. For job 42 and number 0 the
    // spool file is job000042.ickpt.0.
    int number = master != nullptr ? master->taskVars()->executableNumber() : 0;
    string path = dispatch().spool().spoolFile(kw->job()->number(), "ickpt", number);

    dprintfx(D_LOCKING, "%s: Getting share of executable lock, value = %d\n", fn, kw->executableLock.value());
    // There is no return between this pr() and the v() at the end; an early exit added here would
    // have to release the share first.
    kw->executableLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of executable lock, value = %d\n", fn, kw->executableLock.value());
    std::unique_ptr<FileDesc> file;
    int code = 0;
    struct stat st {};
    // A refused sender gets the same code 0 as a missing file, and the spool is not even looked
    // at.
    if (!allowed) {
        code = 0;
    } else if (::stat(path.data(), &st) != 0) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", step_id_.data());
    } else {
        file.reset(FileDesc::open(path.data(), O_RDONLY));
        // A file that stat finds but open cannot read still gives 0, so 1 is promised only with an
        // open descriptor in hand.
        code = file != nullptr ? 1 : 0;
    }
    stream_->encode();
    if (stream_->route(code) && stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", step_id_.data());
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", step_id_.data());
        status = 0;
        // The value -1 matches neither branch below, so no file bytes follow a status code that
        // did not get through.
        code = -1;
    }
    if (code == 0) {
        if (allowed) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n",
                     step_id_.data(), path.data(), "");
        }
    } else if (code == 1) {
        NetFile transfer(path.data(), *stream_, file.get());
        long long sent = transfer.send();
        if (sent < 0) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n",
                     step_id_.data(), path.data(), errno);
            status = 0;
        } else {
            dprintfx(D_STEP, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", step_id_.data(),
                     static_cast<unsigned long long>(sent));
        }
    }
    // The descriptor is closed while the share is still held, so the file is no longer open here
    // once the lock is free.
    file.reset();
    dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", fn, kw->executableLock.value());
    kw->executableLock.v();
}

// The second stage of kzuserproxy: the ready flag, the file lists and the four file operations, with the
// records of README.md ("The pipe protocol").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "helpers/kzuserproxy/KzUserProxy.h"
#include "helpers/kzuserproxy/TempFile.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/PipedNetFile.h"

using namespace userproxy;

namespace {

constexpr int kCatalog = 56;
// Longest directory part of a destination.
constexpr int kMaxDirectory = 10240;
// Code of the errors of a local copy.
constexpr int kCopyError = 3;

// The directory part of path ("." without a slash, "/" for a name in the root); false when it is too long.
bool directory_of(const string& path, std::string& out) {
    const std::string p(path.data(), static_cast<size_t>(path.length()));
    // For "/a/b/c" the last slash is at index 4 and the directory is "/a/b"; "c" gives "." and
    // "/c" gives "/".
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        out = ".";
    } else if (slash == 0) {
        out = "/";
    } else {
        out = p.substr(0, slash);
    }
    // The limit itself is refused: 10239 characters pass, 10240 do not.
    return out.size() < static_cast<size_t>(kMaxDirectory);
}

// A new temporary file beside destination: "<directory>/<pid>.XXXXXX", created exclusively. The
// descriptor, or -1 with errno; path gets the name either way.
int make_temporary(const string& destination, mode_t mode, std::string& path) {
    std::string directory;
    if (!directory_of(destination, directory)) {
        // No name was tried yet, so the caller's message gets one with the X's left in. errno is
        // set by hand because no system call failed here, and callers report errno.
        path = std::string(destination.data()) + ".XXXXXX";
        errno = ENAMETOOLONG;
        return -1;
    }
    // Staying in the destination's directory keeps both names on one file system, which rename
    // needs: it cannot move a file across file systems.
    return create_temporary(directory + "/" + std::to_string(::getpid()) + ".", mode, path);
}

// Opens a file to read and send: a regular file only (a FIFO or device would block or never end).
FileDesc* open_regular(const char* path) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once, so the type check below
    // gets its chance to refuse it.
    std::unique_ptr<FileDesc> f(FileDesc::open(path, O_RDONLY | O_NONBLOCK));
    if (f == nullptr) {
        return nullptr;
    }
    struct stat st;
    // The open descriptor is examined, not the name, so the file that is checked is the file that
    // will be read.
    if (::fstat(f->fd(), &st) != 0) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // Callers print errno as the reason, so a refusal by type has to set one.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // From here the caller owns the descriptor object; the earlier returns close it.
    return f.release();
}

}  // namespace

// Runs the stage in the order the job manager expects: ready flag, job parsing for -p, file lists,
// one file operation, acknowledgement. The value returned is the exit code, either one of the
// EXIT_ codes or, when -p fails, the nonzero result of parseUsersJCF.
int KzUserProxy::secondStage() {
    dprintfx(D_FULLDEBUG, "(ZIDORA) %s: Writing ready flag to Schedd.\n", __func__);
    if (!sendInt(1, nullptr)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", __func__);
        return EXIT_READY_FLAG;
    }
    if (mode() & MODE_PARSE) {
        string message;
        dprintfx(D_FULLDEBUG, "(ZIDORA) %s: Calling parseUsersJCF.\n", __func__);
        int rc = parseUsersJCF(message);
        // A failed parse ends the run before any file list is read and without the closing
        // acknowledgement; parseUsersJCF has already tried to send its own flag.
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(ZIDORA) %s: parseUsersJCF failed, rc = %d.\n", __func__, rc);
            return rc;
        }
    }
    // A plain -p is finished here. "-p d 1 h 1 e 9 -w" goes on to receive files.
    if ((mode() & (COPY_FILE_READ | COPY_FILE_WRITE | MODE_DELETE)) == 0) {
        return EXIT_OK;
    }
    string message;
    // The operations share one convention: 1 is success, 0 a failure whose message can still be
    // sent, and a negative value a broken stream. Each branch also sets the exit code to use if
    // its operation fails.
    int result = 1;
    int failure = EXIT_OK;
    dprintfx(D_FULLDEBUG, "Calling getFileLists\n");
    if (!getFileLists(message)) {
        // The job manager hears of it: the acknowledgement is 0 with the reason.
        result = 0;
        failure = EXIT_LISTS;
    } else if ((mode() & COPY_FILE_READ) && (mode() & COPY_FILE_WRITE)) {
        result = localFileCopy(message);
        failure = EXIT_COPY;
    } else if (mode() & COPY_FILE_READ) {
        result = writeFilesToPipe(message);
        failure = EXIT_SEND;
    } else if (mode() & COPY_FILE_WRITE) {
        result = readFilesFromPipe(message);
        failure = EXIT_RECEIVE;
    } else {
        result = deleteFiles(message);
        failure = EXIT_DELETE;
    }
    // A result of 0 from deleteFiles gives EXIT_DELETE, and so would a negative one; 1 gives
    // EXIT_OK.
    const int code = result > 0 ? EXIT_OK : failure;

    dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", result);
    output_->encode();
    // The number goes first and tells the reader whether text follows: only 0 is followed by the
    // message, in the same record.
    int ok = output_->route(result);
    if (result == 0) {
        dprintfx(D_FULLDEBUG, "Sending acknowledgement message (%s).\n", message.data());
        if (ok) {
            ok = output_->route(message);
        } else {
            dprintfx(D_ALWAYS, "%s", message.data());
        }
    } else if (result < 0) {
        dprintfx(D_ALWAYS, "%s", message.data());
    }
    // The record is closed only if everything before it was routed; a failure at any of these
    // steps makes the run return the failure code even after a successful operation.
    ok = ok && output_->endofrecord(1);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", __func__);
    }
    dprintfx(D_FULLDEBUG, "Calling exit\n");
    // A run whose outcome the job manager never heard did not succeed.
    return ok ? code : failure;
}

// Fills the lists that the mode asks for, in the fixed order read, write, delete. The stream
// carries nothing here that names a list, so sender and reader must agree on the mode and on this
// order. After a failed list the later ones are not tried. Returns nonzero on success; on failure
// the reason is added to message.
int KzUserProxy::getFileLists(string& message) {
    stream_status_ = 1;
    input_->decode();
    if (mode() & COPY_FILE_READ) {
        dprintfx(D_FULLDEBUG, "Reading names of files to read.\n");
        stream_status_ &= input_->route(read_list_);
    }
    if (stream_status_ && (mode() & COPY_FILE_WRITE)) {
        dprintfx(D_FULLDEBUG, "%s: Reading names of files to write.\n", __func__);
        stream_status_ &= input_->route(write_list_);
    }
    if (stream_status_ && (mode() & MODE_DELETE)) {
        dprintfx(D_FULLDEBUG, "Reading names of files to delete.\n");
        stream_status_ &= input_->route(delete_list_);
    }
    if (!stream_status_) {
        appendMessage(message, 0x83, kCatalog, 38,
                      "%s8394-863 Cannot read vector of filenames from the Schedd.\n", prefix().data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", __func__, message.data());
    }
    return stream_status_;
}

// Sends the files of the read list in order and stops at the first failure. Before each file goes
// a flag: 1 means that its bytes follow, 0 that it could not be opened. Returns 1, 0 or -1 in the
// sense secondStage uses; an empty list is a success and sends nothing.
int KzUserProxy::writeFilesToPipe(string& message) {
    int result = 1;
    for (int i = 0; i < read_list_.size() && result > 0; ++i) {
        const string path = read_list_[i];
        int flag = 1;
        std::unique_ptr<FileDesc> file(open_regular(path.data()));
        if (file == nullptr) {
            // Saved at once, since building the message could change errno.
            const int err = errno;
            appendMessage(message, 0x83, kCatalog, 43,
                          "%s8394-868 Cannot open the input file %s, errno = %ld (%s).\n", prefix().data(),
                          path.data(), static_cast<long>(err), std::strerror(err));
            flag = 0;
            result = 0;
        }
        dprintfx(D_FULLDEBUG, "Step 1: Writing ready to send flag to Schedd for file %s.\n", path.data());
        // The flag is sent for a file that failed to open as well, because the job manager is
        // waiting for one at this point.
        if (!sendInt(flag, nullptr)) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", __func__,
                     path.data());
            result = 0;
            continue;
        }
        // Nothing follows a flag of 0. As result is no longer positive, this continue also ends
        // the loop.
        if (result != 1) {
            continue;
        }
        dprintfx(D_FULLDEBUG, "%s: Step 3: Writing file %s.\n", __func__, path.data());
        PipedNetFile transfer(path.data(), file.get(), input_.get(), output_.get());
        try {
            transfer.sendFile();
        } catch (KzError* e) {
            message += e->explain(0);
            // A stream error means that the pipe can no longer carry a reason, so -1 makes
            // secondStage log the message instead of sending it after the number. Other errors,
            // such as one in reading the file, give 0 and the text is sent.
            result = e->code() == PipedNetFile::kStreamError ? -1 : 0;
            delete e;
        }
    }
    return result;
}

// Receives each file of the write list into a temporary file beside its destination and renames it
// when it is complete, so a transfer that breaks off leaves the old destination as it was. The
// first failure ends the loop. Returns 1, 0 or -1 like writeFilesToPipe.
int KzUserProxy::readFilesFromPipe(string& message) {
    // A static initializer runs once, so repeated calls do not register the handler again.
    static const bool registered = std::atexit(&KzUserProxy::atExit) == 0;
    (void)registered;
    int result = 1;
    int ack = 1;
    for (int i = 0; i < write_list_.size() && result > 0; ++i) {
        const string destination = write_list_[i];
        int flag = 1;
        std::string temporary;
        int fd = make_temporary(destination, 0700, temporary);
        std::unique_ptr<FileDesc> file;
        if (fd < 0) {
            const int err = errno;
            appendMessage(message, 0x83, kCatalog, 41,
                          "%s8394-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                          prefix().data(), temporary.c_str(), destination.data(), static_cast<long>(err),
                          std::strerror(err));
            flag = 0;
            result = 0;
        } else {
            file = std::make_unique<FileDesc>(fd);
            // Recorded before the first byte arrives, so that the cleanup knows the name from the
            // moment the file can be left half written.
            setTmpFile(temporary.c_str());
            dprintfx(D_FULLDEBUG, "%s: Writing temp file %s for dest file %s.\n", __func__, temporary.c_str(),
                     destination.data());
            // The input has to be moved on before the ready flag goes out, because the file is
            // read from it next.
            input_->skiprecord();
        }
        dprintfx(D_FULLDEBUG, "Step2: Writing ready to receive flag to Schedd for file %s.\n",
                 destination.data());
        if (!sendInt(flag, nullptr)) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", __func__,
                     destination.data());
            // A failed open has already set result to 0: the flag 0 was sent and no file is
            // expected.
            result = 0;
        } else if (result == 1) {
            PipedNetFile transfer(destination.data(), file.get(), input_.get(), output_.get());
            bool received = true;
            try {
                transfer.receiveFile();
            } catch (KzError* e) {
                message += e->explain(0);
                result = e->code() == PipedNetFile::kStreamError ? -1 : 0;
                delete e;
                received = false;
            }
            if (received) {
                // rename replaces an existing destination in one step: whoever opens that name
                // finds the old file or the complete new one.
                if (::rename(temporary.c_str(), destination.data()) != 0) {
                    const int err = errno;
                    appendMessage(message, 0, "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n",
                                  baseName(), temporary.c_str(), destination.data(), err, std::strerror(err));
                    ack = 0;
                    result = 0;
                } else {
                    // The name is the destination's now: nothing of this run is left to remove.
                    setTmpFile(string());
                    FileDesc::syncDirectoryOf(destination.data());
                }
            }
        }
        // Reached after success and failure alike. After a failed receive or rename the temporary
        // name is still recorded, and the file is removed here.
        if (file != nullptr) {
            file->close();
            removeTmpFile();
        }
        dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", ack);
        output_->encode();
        int ok = output_->route(ack);
        // The text follows only an acknowledgement of 0, inside the same record.
        if (ack == 0) {
            dprintfx(D_FULLDEBUG, "Sending acknowledgement message (%s).\n", message.data());
            if (ok) {
                string copy = message;
                ok = output_->route(copy);
            } else {
                dprintfx(D_ALWAYS, "%s", message.data());
            }
        }
        if (!(ok && output_->endofrecord(1))) {
            dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", __func__);
            stream_status_ = 0;
        }
    }
    return result;
}

// Copies read_list_[i] to write_list_[i] without using the pipe. A failed pair does not stop the
// loop, so message gathers the reasons of every failed pair. Returns 1 when no copy failed,
// otherwise 0.
int KzUserProxy::localFileCopy(string& message) {
    // Pairs are formed by index, so unequal lengths are refused before anything is copied.
    if (read_list_.size() != write_list_.size()) {
        dprintfToBuf(
            message, 0x83, kCatalog, 39,
            "%s8394-864 The number of source files %d does not match the number of destination files %d.\n",
            "", read_list_.size(), write_list_.size());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", __func__, message.data());
        return 0;
    }
    int last_failed = -1;
    // The destinations this run wrote: only those are taken back after a failure.
    std::vector<bool> copied(static_cast<size_t>(read_list_.size()), false);
    for (int i = 0; i < read_list_.size(); ++i) {
        // A file named as its own destination needs no copy. Its entry in copied stays false,
        // which keeps the cleanup below from deleting the source.
        if (read_list_[i] == write_list_[i]) {
            continue;
        }
        try {
            directCopy(read_list_[i], write_list_[i]);
            // Set only after directCopy returned. When it throws, the destination was not
            // replaced, and an older file of that name must not be unlinked.
            copied[static_cast<size_t>(i)] = true;
        } catch (KzError* e) {
            message += e->explain(0);
            delete e;
            last_failed = i;
        }
    }
    if (last_failed < 0) {
        return 1;
    }
    for (int i = 0; i <= last_failed; ++i) {
        if (copied[static_cast<size_t>(i)]) {
            ::unlink(write_list_[i].data());
        }
    }
    return 0;
}

// Copies through a temporary file beside the destination, which is replaced only after the bytes
// are written and synced and the mode is set. Failure is reported by throwing a KzError pointer
// that the catcher must delete; the temporary file is gone by then.
void KzUserProxy::directCopy(const string& source, const string& destination) {
    dprintfx(D_ALWAYS, "%s: Copying source file, %s, to destination file, %s.\n", __func__, source.data(),
             destination.data());
    struct stat st;
    // The mask drops the file type and the sticky bit and keeps set-uid, set-gid and the nine
    // permission bits: a regular file with st_mode 0104755 gives 04755.
    const mode_t mode = ::stat(source.data(), &st) == 0 ? (st.st_mode & 06777) : 06777;
    std::unique_ptr<FileDesc> in(open_regular(source.data()));
    if (in == nullptr) {
        const int err = errno;
        throw new KzError(kCopyError, 1, nullptr,
                          "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", baseName(),
                          source.data(), static_cast<long>(err), std::strerror(err));
    }
    std::string temporary;
    // The set-id bits go on after the bytes: a write by anyone but root clears them.
    int fd = make_temporary(destination, 0600, temporary);
    if (fd < 0) {
        const int err = errno;
        throw new KzError(
            kCopyError, 1, nullptr,
            "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n",
            baseName(), temporary.c_str(), destination.data(), static_cast<long>(err), std::strerror(err));
    }
    FileDesc out(fd);
    dprintfx(D_FULLDEBUG, "%s: Created temporary file, %s, for initial output.\n", __func__,
             temporary.c_str());
    // Errors are held here instead of being thrown on the spot, so that one place at the end
    // removes the temporary file. Each later step runs only while this is null.
    KzError* error = nullptr;
    // A failed write, sync or mode change of the temporary file (rc: the bytes written, or -1).
    auto write_error = [&](int rc) {
        const int err = errno;
        return new KzError(
            kCopyError, 1, nullptr,
            "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, "
            "errno = %5$ld (%6$s).\n",
            baseName(), temporary.c_str(), destination.data(), rc, static_cast<long>(err),
            std::strerror(err));
    };
    ::lseek(in->fd(), 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        // A file of 10000 bytes is read as 4096, 4096 and 1808 bytes in the usual case, then 0
        // ends the loop.
        ssize_t n = in->read(buffer, sizeof buffer);
        if (n < 0) {
            const int err = errno;
            error = new KzError(
                kCopyError, 1, nullptr,
                "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n",
                baseName(), source.data(), static_cast<int>(n), static_cast<long>(err), std::strerror(err));
            break;
        }
        if (n == 0) {
            break;
        }
        ssize_t w = out.write(buffer, static_cast<size_t>(n));
        // A short write counts as a failure and is not continued; the message gives the number of
        // bytes written as rc.
        if (w != n) {
            error = write_error(static_cast<int>(w));
            break;
        }
    }
    // The bytes must be on disk before the rename; otherwise a crash could leave the destination's
    // name on a file with missing content.
    if (error == nullptr && out.sync() != 0) {
        error = write_error(-1);
    }
    if (error == nullptr && ::fchmod(out.fd(), mode) != 0) {
        error = write_error(-1);
    }
    if (error == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Renaming temporary file, %s, to destination file, %s.\n", __func__,
                 temporary.c_str(), destination.data());
        if (::rename(temporary.c_str(), destination.data()) != 0) {
            const int err = errno;
            error = new KzError(kCopyError, 1, nullptr, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n",
                                baseName(), temporary.c_str(), destination.data(), err);
        } else {
            // The rename is a change of the directory, which syncing the file itself does not
            // cover.
            FileDesc::syncDirectoryOf(destination.data());
        }
    }
    if (error != nullptr) {
        ::unlink(temporary.c_str());
        throw error;
    }
}

// Tries every name even after a failure and collects one message for each that could not be
// removed. A file that is already gone counts as a failure too, since unlink reports ENOENT.
// Returns 1 only when no unlink failed; files removed before a failure stay removed.
int KzUserProxy::deleteFiles(string& message) {
    int result = 1;
    for (int i = 0; i < delete_list_.size(); ++i) {
        const string path = delete_list_[i];
        if (::unlink(path.data()) != 0) {
            const int err = errno;
            appendMessage(message, 0x83, kCatalog, 40,
                          "%s8394-865 The unlink of file %s failed, errno=%d [%s].\n", "", path.data(), err,
                          std::strerror(err));
            result = 0;
        }
    }
    return result;
}

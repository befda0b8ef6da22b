/*
 * Pulls one host's history over a stream and appends it to fileName, so buildFileName, or an
 * assignment to fileName, has to come before sendTransaction. A request goes out, one int comes
 * back, and file bytes are read only when that int is 1. A last int from this side, 1 or 0, then
 * tells the peer whether the bytes were kept. The outcome stays in result and bytes, which each
 * sendTransaction call resets first.
 */
#include "kzrapi/api/AcctMrgCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/RouteWord.h"

AcctMrgCommand::AcctMrgCommand(const string& program, bool reservations)
    : ControlCommand(program.data()), program_(program), reservations_(reservations) {
    if (KzConfig::this_cluster != nullptr) {
        directory = KzConfig::this_cluster->get_string(KW_GLOBAL_HISTORY);
    }
}

void AcctMrgCommand::buildFileName() {
    char stamp[32];
    time_t now = kz_time();
    struct tm local {};
    ::localtime_r(&now, &local);
    ::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
    // At 09:05 local time on 3 March 2031 the stamp is 203103030905. Two calls within one minute
    // therefore name the same file, and the second transfer lands behind the first.
    fileName = directory + "/" + (reservations_ ? "reservation_globalhist." : "globalhist.") + stamp;
}

int AcctMrgCommand::sendTransaction(int daemon, const string& host) {
    result = 0;
    bytes = 0;
    if (daemon != kSchedd) {
        return result;
    }
    const KzStanza* v = KzConfig::get_stanza(host, KZ_MACHINE_STANZA);
    if (v == nullptr) {
        v = KzConfig::this_cluster;
    }
    int port = v != nullptr ? v->get_int(KW_SCHEDD_STREAM_PORT) : 9605;
    string why;
    ClientStream* stream = Connection::openStream(host.data(), port, nullptr, &why);
    if (stream == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot reach the job manager on %s: %s.\n", program_.data(), host.data(),
                 why.data());
        return result;
    }
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_SCHEDD, 49);
    int kind = reservations_ ? 1 : 0;
    stream->encode();
    stream->set_command(word);
    int answer = 0;
    if (!stream->route(word) || !stream->route(kind) || !stream->endofrecord(1)) {
        result = -1;
    } else {
        stream->decode();
        if (!stream->skiprecord() || !stream->route(answer)) {
            result = -5;
        } else if (answer == -1) {
            // The peer's numbering is shifted here: its -1, -2 and -3 become -3, -4 and -6,
            // because -1, -2 and -5 already stand for failures met on this side.
            result = -3;
        } else if (answer == -2) {
            result = -4;
        } else if (answer == -3) {
            result = -6;
        } else if (answer != 1) {
            result = -5;
        }
    }
    if (answer == 1 && result == 0) {
        // Appended to, never truncated below what it held; never through a link.
        int fd = ::open(fileName.data(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
        // The size taken here, before a byte arrives, is the mark that the ftruncate below returns
        // to when the transfer fails.
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            dprintfx(D_ALWAYS, "%s: Cannot open the global history file %s: %s.\n", program_.data(),
                     fileName.data(), std::strerror(errno));
            result = errno == ENOSPC ? -2 : -5;
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
        // Stays 0 when the file could not be opened; the zero is still sent, so the peer gets its
        // reply on that path too.
        int ack = 0;
        if (fd >= 0) {
            FileDesc file(fd);
            NetFile transfer(fileName.data(), *stream, &file);
            long long got = transfer.receive();
            bool synced = got >= 0 && ::fsync(fd) == 0;
            if (synced) {
                ack = 1;
                bytes = got;
                result = 1;
            } else {
                // errno is read at once, because the ftruncate and fsync below may overwrite it.
                result = errno == ENOSPC || errno == EDQUOT ? -2 : -5;
                // What this transfer added goes again: the global file keeps its earlier records whole.
                if (::ftruncate(fd, st.st_size) != 0 || ::fsync(fd) != 0) {
                    dprintfx(D_ALWAYS, "%s: Cannot cut %s back to %lld bytes: %s.\n", program_.data(),
                             fileName.data(), static_cast<long long>(st.st_size), std::strerror(errno));
                }
            }
        }
        stream->encode();
        if (stream->route(ack)) {
            stream->endofrecord(1);
        }
    }
    delete stream;
    return result;
}

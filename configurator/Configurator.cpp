/*
 * Turns the command line into one operation on the shared-memory configuration and reports failure
 * as an exit-style code. initialize must come before config, because config copies the parsed mode
 * and signal action into the new KzConfigToShm; runOperation needs that object and picks the
 * operation from the mode. In raw mode the process also exchanges records with its parent over
 * standard input and output. Errors travel as KzError pointers: the operations catch, explain and
 * delete them, while sendRawConfigBuffs throws them to its caller.
 */
#include "configurator/Configurator.h"

#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configurator/KzConfigToShm.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigCaller.h"
#include "kzrapi/config/ConfigFile.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"

const char* Configurator_cmdName = "Kelda_configurator";
// Points to the most recently constructed configurator, or null after that one is destroyed.
Configurator* Configurator::theConfigurator = nullptr;

namespace {

constexpr const char* kRelease = "0.1";
constexpr const char* kBuildName = "Kelda";
// Printed by -v and set as the peer version on both standard streams, so both directions use the
// same record format.
constexpr int kProtocolVersion = 210;

}  // namespace

// Only reads the arguments: printing and exiting are left to initialize, which acts on the
// outcome. This lets a caller parse without ending the process.
ConfiguratorOptions parseConfiguratorOptions(int argc, char** argv) {
    ConfiguratorOptions o;
    ::opterr = 0;
    // 0 makes glibc start a new scan (also after an earlier parse in the same process).
    ::optind = 0;
    int ch;
    // The leading "+" stops the scan at the first argument that is not an option, and "u:" makes
    // -u take a keyword.
    while ((ch = ::getopt(argc, argv, "+crdpsvu:")) != -1) {
        switch (ch) {
            case 'c':
                o.mode |= CFG_MODE_REFRESH;
                break;
            case 'r':
                o.mode |= CFG_MODE_RAW;
                break;
            case 'd':
                o.mode |= CFG_MODE_DELETE;
                break;
            case 'p':
                o.mode |= CFG_MODE_PROCESS;
                break;
            case 's':
                o.mode |= CFG_MODE_SERVER;
                break;
            case 'u':
                // Assigns where the other options add, so -u drops the modes before it: "-r -u
                // stop" leaves only the update mode, while "-u stop -r" has both. An unknown
                // keyword keeps the default signal action.
                o.mode = CFG_MODE_UPDATE;
                if (std::strcmp(::optarg, "reconfig") == 0) {
                    o.signal_action = CFG_ACTION_RECONFIG;
                } else if (std::strcmp(::optarg, "stop") == 0) {
                    o.signal_action = CFG_ACTION_STOP;
                } else if (std::strcmp(::optarg, "recycle") == 0) {
                    o.signal_action = CFG_ACTION_RECYCLE;
                }
                break;
            case 'v':
                o.outcome = ConfiguratorOptions::VERSION;
                // Returns at once, so options after -v are not looked at.
                return o;
            default:
                // A missing keyword of -u is usage; an unknown character also prints the command line.
                o.outcome = (::optopt == 'u') ? ConfiguratorOptions::USAGE : ConfiguratorOptions::BAD_OPTION;
                return o;
        }
    }
    return o;
}

Configurator::Configurator() : KzNetProcess(2) {
    theConfigurator = this;
}

Configurator::~Configurator() {
    // The connection pool is shut down only when the configuration came from a database; cfg_ is
    // still null if config never ran.
    if (cfg_ != nullptr && cfg_->master_config != nullptr &&
        (cfg_->master_config->source_flags & KZ_SOURCE_DATABASE)) {
        KzConfig::terminateDBConnectionPool();
    }
    // Each stream goes before its descriptor, because it was built on that descriptor and may
    // still use it while being destroyed.
    delete in_stream_;
    in_stream_ = nullptr;
    delete in_fd_;
    in_fd_ = nullptr;
    delete out_stream_;
    out_stream_ = nullptr;
    delete out_fd_;
    out_fd_ = nullptr;
    // A newer configurator may have taken the pointer over; it is cleared only if it is still this
    // one.
    if (theConfigurator == this) {
        theConfigurator = nullptr;
    }
}

int Configurator::initialize(int argc, char** argv) {
    // The configurator makes the configuration: the frame does not read one at start-up.
    settings().no_config = 1;
    initCommandTable();
    ConfiguratorOptions o = parseConfiguratorOptions(argc, argv);
    mode = o.mode;
    signal_action = o.signal_action;
    switch (o.outcome) {
        case ConfiguratorOptions::VERSION:
            std::printf("%-16s %s  %s  %s  %s  %d\n", programName().data(), kRelease, kBuildName, __DATE__,
                        "RHEL  5.0", kProtocolVersion);
            std::fflush(stdout);
            exit(0);
            break;
        case ConfiguratorOptions::BAD_OPTION: {
            string line;
            for (int i = 0; i < argc; ++i) {
                line += argv[i];
                line += " ";
            }
            dprintfx(D_ALWAYS | D_ERROR, "%s\n", line.data());
            // usage ends the process with code 2, so after a bad option control does not reach the
            // return below.
            usage();
            break;
        }
        case ConfiguratorOptions::USAGE:
            usage();
            break;
        case ConfiguratorOptions::RUN:
            break;
    }
    return 0;
}

int Configurator::config() {
    // The log (standard error unless a setting says otherwise) and the MUNGE socket.
    KzNetProcess::config();
    cfg_ = new KzConfigToShm;
    cfg_->mode = mode;
    cfg_->signal_action = signal_action;
    // Makes the new object the process-wide configuration, which the frame did not read itself.
    NetProcess::theConfig = cfg_;
    if (mode & CFG_MODE_RAW) {
        initStdIO();
    }
    // A master configuration that is already in place is kept; only a missing one is fetched.
    if (cfg_->master_config == nullptr) {
        cfg_->master_config = KzConfig::masterConfig();
    }
    return 0;
}

void Configurator::set_sigs() {
    // Only SIGPIPE, which the frame ignores: a parent that goes away fails the write instead.
}

void Configurator::usage() {
    dprintfx(D_ALWAYS | D_ERROR, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", programName().data());
    dprintfx(D_ALWAYS | D_ERROR, "This binary should only ever be invoked from a Keldane process. \n");
    exit(2);
}

int Configurator::startThreads() {
    // Leaves the main loop straight away, since the work is one operation and not a service that
    // waits for events.
    leaveMainLoop(0);
    return 0;
}

// May be called repeatedly: each stream is made only if it is missing. Each works on a duplicate,
// so closing that one leaves descriptors 0 and 1 open. Input is set to decode and output to
// encode.
KzStream* Configurator::initStdIO() {
    if (in_stream_ == nullptr) {
        in_fd_ = new FileDesc(::dup(0));
        in_stream_ = new NetRecordStream(in_fd_, false);
        in_stream_->decode();
        in_stream_->set_peer_version(kProtocolVersion);
    }
    if (out_stream_ == nullptr) {
        out_fd_ = new FileDesc(::dup(1));
        out_stream_ = new NetRecordStream(out_fd_, false);
        out_stream_->encode();
        out_stream_->set_peer_version(kProtocolVersion);
    }
    return in_stream_;
}

void Configurator::sendRawConfigBuffs(SimpleVector<datum>& buffers) {
    const char* fn = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
    if (out_stream_ == nullptr) {
        initStdIO();
    }
    dprintfx(D_CONFIG, "Writing count of raw buffers to parent.\n");
    int count = buffers.size();
    out_stream_->encode();
    // The count forms a record of its own, so the parent can learn it before the buffers. All
    // buffers then share one second record, closed after the loop.
    if (!out_stream_->route(count) || !out_stream_->endofrecord(1)) {
        throw new KzError(1, 1, nullptr, "%s: Unable to send count of raw buffers to parent.\n", fn);
    }
    for (int i = 0; i < count; ++i) {
        if (!out_stream_->route(&buffers[i])) {
            throw new KzError(1, 1, nullptr,
                              "%s: Error occurred during transmission of raw config buffer to the parent "
                              "process.\n",
                              fn);
        }
    }
    if (!out_stream_->endofrecord(1)) {
        throw new KzError(
            1, 1, nullptr,
            "%s: Error occurred during transmission of raw config buffer to the parent process.\n", fn);
    }
}

KzError* Configurator::checkCaller() {
    // Judges the real user ID, which a set-user-ID binary does not change, so the answer concerns
    // the user who started the process.
    return config_caller_refusal(Configurator_cmdName, ::getuid());
}

int Configurator::deleteShm() {
    int semaphores = 0;
    int segments = 0;
    int result = 0;
    try {
        // Deregistration comes first, and an error there skips the deletion. The message below is
        // printed in either case, with counts of 0 if nothing was removed, and the result is then
        // 8.
        cfg_->deregisterLocalHost();
        cfg_->deleteShm(0, &semaphores, &segments);
    } catch (KzError* e) {
        e->explain(1);
        delete e;
        result = 8;
    }
    // Zero-filled, and gethostname gets one byte less, so the name stays terminated even when it
    // is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    dprintfx(
        D_ALWAYS,
        "%s: %d Keldane configuration semaphores and %d Keldane shared memory segments have been removed "
        "from %s.\n",
        "kzctl", semaphores, segments, host);
    return result;
}

int Configurator::updateShm() {
    try {
        cfg_->updateShm();
    } catch (KzError* e) {
        // The error was thrown as a pointer, so the handler owns it and must delete it after
        // explaining it. The caller sees just the 8.
        e->explain(1);
        delete e;
        return 8;
    }
    return 0;
}

int Configurator::refreshShm() {
    try {
        cfg_->read();
    } catch (KzError* e) {
        e->explain(1);
        delete e;
        return 8;
    }
    return 0;
}

// Delete wins over update, and update over refresh: "-u stop -d" sets both bits and deletes.
// Refresh is also the fallback when neither bit is set, so running without options reads the
// configuration anew.
int Configurator::runOperation() {
    if (mode & CFG_MODE_DELETE) {
        return deleteShm();
    }
    if (mode & CFG_MODE_UPDATE) {
        return updateShm();
    }
    return refreshShm();
}

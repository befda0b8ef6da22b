/*
 * Runs a helper process in two stages, chosen by the mode bits in args_. Argument handling in
 * initialize fills args_; config then builds the log printer and the two record streams from them,
 * and startThreads needs both. In the identify stage becomeUser decodes a credential, takes on
 * that identity step by step and executes the program again with "-f"; otherwise secondStage does
 * the work and its result becomes the exit code. The exit and destructor paths both go through
 * removeTmpFile, which shares the temporary paths with their setters under tmp_lock_.
 */
#include "helpers/kzuserproxy/KzUserProxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/process/UserEnvironment.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"

using namespace userproxy;

KzUserProxy* KzUserProxy::theKzUserProxy = nullptr;

namespace {

// The catalog set of the proxy's messages.
constexpr int kCatalog = 56;
// Bytes of the receive buffer of the stream from the job manager.
constexpr unsigned int kReceiveBuffer = 256u << 10;

// The cluster's setting of a keyword for this host, empty without a configuration.
string configured(KzKw keyword) {
    const KzStanza* values = KzConfig::local_values();
    return values != nullptr ? values->get_string(keyword) : string();
}

}  // namespace

KzUserProxy::KzUserProxy() : KzSingleNetProcess(0) {
    theKzUserProxy = this;
}

KzUserProxy::~KzUserProxy() {
    removeTmpFile();
    read_list_.clear();
    write_list_.clear();
    delete_list_.clear();
    if (printer_ != nullptr) {
        // The default printer is cleared before the reference is released, so that later log calls
        // do not reach a printer that may be gone. A default that someone else has set since is
        // left alone.
        if (Printer::defPrinter() == printer_) {
            Printer::setDefPrinter(nullptr);
        }
        printer_->rel_ref("KzUserProxy");
    }
    // Only the registered instance clears the pointer; atExit tests it and does nothing once the
    // proxy is destroyed.
    if (theKzUserProxy == this) {
        theKzUserProxy = nullptr;
    }
}

int KzUserProxy::transactionOrigin() {
    return KIND_USER_PROXY;
}

string KzUserProxy::prefix() const {
    return programName() + ": ";
}

// Options

int KzUserProxy::initialize(int argc, char** argv) {
    ::setsid();
    ::umask(0);
    switch (parse_proxy_arguments(argc, argv, args_)) {
        case ARGS_VERSION:
            printVersion();
            break;
        case ARGS_USAGE:
            // A fault text is present only when the parser could say what was wrong; a plain
            // conflict of options prints the usage alone.
            if (!args_.fault.empty()) {
                dprintfx(D_ALWAYS, "%s: %s.\n", baseName(), args_.fault.c_str());
            }
            usage();
            return 0;
        case ARGS_OK:
            break;
    }
    if (args_.mode & MODE_OWNER) {
        // The owner cannot use the configuration segment; the first stage has passed on what is needed.
        settings().no_config = 1;
    }
    register_job_allocators();
    initCommandTable();
    return 0;
}

void KzUserProxy::usage() {
    dprintfx(D_ALWAYS, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", baseName());
    dprintfx(D_ALWAYS, "This binary should only ever be invoked by the Kelda_schedd daemon.\n");
    exit(EXIT_USAGE);
}

int KzUserProxy::config() {
    printer_ = new KzPrinter(nullptr, D_ALWAYS);
    // This reference is given back by rel_ref under the same name in the destructor; the two must
    // stay paired.
    printer_->get_ref("KzUserProxy");
    Printer::setDefPrinter(printer_);
    initStdIO();
    // The identify stage takes its debug flags from the configuration. The other one takes them
    // from the variable that becomeUser put into its environment, and keeps the printer's initial
    // flags when it is unset.
    if (args_.mode & MODE_IDENTIFY) {
        printer_->set_label(" kzuserproxy(-i) ");
        init_params();
        printer_->set_debug_flags(configured(KW_COMMAND_DEBUG).data());
    } else {
        printer_->set_label(" kzuserproxy(-f) ");
        init_params();
        if (const char* flags = std::getenv("KZ_COMMAND_DEBUG")) {
            printer_->set_debug_flags(flags);
        }
    }
    return 0;
}

void KzUserProxy::initStdIO() {
    // Receive buffers larger than the job manager's 4096 bytes change nothing on the wire (the record marks
    // frame the records whatever the sizes) and read a file body in far fewer system calls.
    input_ = std::make_unique<NetRecordStream>(new FileDesc(0), true, NetStream::kBufferSize, kReceiveBuffer);
    // The directions are fixed: descriptor 0 is decoded and descriptor 1 encoded. Both streams are
    // given this program's own protocol version, as nothing is negotiated here.
    input_->decode();
    input_->set_peer_version(KZ_PROTOCOL_VERSION);
    // Positioned before the first record.
    input_->skiprecord();
    output_ = std::make_unique<NetRecordStream>(new FileDesc(1), true);
    output_->encode();
    output_->set_peer_version(KZ_PROTOCOL_VERSION);
}

void KzUserProxy::set_sigs() {
    registerSignal(SIGTERM);
}

void KzUserProxy::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, exiting...\n");
    exit(EXIT_SIGTERM);
}

void KzUserProxy::exit(int code) {
    bool expected = false;
    // The exchange lets exactly one caller through, even from different threads, and the first
    // code wins. If SIGTERM handling gets here first the code is 15, though startThreads may call
    // with 0 a moment later. That later call returns, so callers must still be correct after it.
    if (!exit_guard_.compare_exchange_strong(expected, true)) {
        return;
    }
    removeTmpFile();
    KzSingleNetProcess::exit(code);
}

// Temporary files

void KzUserProxy::setTmpFile(const string& path) {
    // The lock keeps a path from changing while removeTmpFile is testing or unlinking it.
    std::lock_guard<std::mutex> lk(tmp_lock_);
    tmp_file_ = path;
}

void KzUserProxy::setJcfTmpFile(const string& path) {
    std::lock_guard<std::mutex> lk(tmp_lock_);
    jcf_tmp_file_ = path;
}

void KzUserProxy::removeTmpFile() {
    std::lock_guard<std::mutex> lk(tmp_lock_);
    if (!tmp_file_.empty()) {
        ::unlink(tmp_file_.data());
        // An empty path means there is nothing to remove. Clearing it keeps a second call, such as
        // the destructor's after exit, from unlinking a file created later under the same name.
        tmp_file_.clear();
    }
    if (!jcf_tmp_file_.empty()) {
        ::unlink(jcf_tmp_file_.data());
    }
}

void KzUserProxy::atExit() {
    if (theKzUserProxy != nullptr) {
        theKzUserProxy->removeTmpFile();
    }
}

// Records to the job manager

int KzUserProxy::sendInt(int value, const string* text) {
    output_->encode();
    int ok = output_->route(value);
    if (ok && text != nullptr) {
        // The stream works on a copy, so the caller's const text stays untouched.
        string copy = *text;
        ok = output_->route(copy);
    }
    // The record is closed only when its contents were written. The status below is sticky: after
    // one failed send it stays 0, since 0 & 1 is 0, whatever later sends return.
    ok = ok && output_->endofrecord(1);
    stream_status_ &= ok ? 1 : 0;
    return ok;
}

// First stage

void KzUserProxy::becomeUser(string& message) {
    const string pfx = prefix();
    const string host = MungeCredential::localHost();
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    input_->decode();
    Element* received = nullptr;
    if (!Element::route_decode(*input_, received) || received->sub_type() != KZ_CREDENTIAL) {
        // A failed decode or a wrong type can still leave an element behind, which has to be
        // discarded here. The type test must come before the static_cast below, which checks
        // nothing itself.
        if (received != nullptr) {
            kz_discard_received(received);
        }
        appendMessage(message, 0x83, kCatalog, 45,
                      "%s8394-870 Cannot read the user credentials from the Schedd.\n", pfx.data());
        return;
    }
    Ref<Credential> credential(static_cast<Credential*>(received), "KzUserProxy::becomeUser");
    string why;
    // The identity steps run in a fixed order: effective uid, credentials, groups, process
    // credentials. Each answers 0 on success; otherwise errorMsg turns the code into text and the
    // function returns, so the exec is never reached with an identity only partly taken on.
    int rc = credential->setUserEuid();
    if (rc != 0) {
        credential->errorMsg(rc, baseName(), why);
        appendMessage(message, 0x83, kCatalog, 46,
                      "%s8394-871 Cannot set the uid for the specified user on %s. %s\n", pfx.data(),
                      host.data(), why.data());
        return;
    }
    rc = credential->setCredentials();
    if (rc != 0) {
        credential->errorMsg(rc, baseName(), why);
        appendMessage(message, 0x83, kCatalog, 47, "%s8394-872 Cannot set the user credentials. %s\n",
                      pfx.data(), why.data());
        return;
    }
    // The environment of the new image: the owner's login environment and the debug categories.
    const string debug = configured(KW_COMMAND_DEBUG);
    // The environment vector holds bare pointers into these strings, so both must stay alive and
    // unchanged until kzsetpenv is called. The list ends with a null pointer, and the debug entry
    // is left out when no categories are configured.
    std::string login = "USRENVIRON:";
    std::string debug_entry = std::string("KZ_COMMAND_DEBUG=") + debug.data();
    std::vector<char*> environment{login.data()};
    if (!debug.empty()) {
        environment.push_back(debug_entry.data());
    }
    environment.push_back(nullptr);
    // Its own process group (a no-op for the session leader it already is).
    ::setpgid(0, ::getpid());
    rc = credential->setGroups();
    if (rc != 0) {
        credential->errorMsg(rc, baseName(), why);
        appendMessage(message, 0x83, kCatalog, 48,
                      "%s8394-873 Cannot set the groups for the specified user on %s. %s\n", pfx.data(),
                      host.data(), why.data());
        return;
    }
    rc = credential->setProcessCredentials(256);
    if (rc != 0) {
        credential->errorMsg(rc, baseName(), why);
        appendMessage(message, 0x83, kCatalog, 49,
                      "%s8394-874 Cannot set the process credentials for the specified user on %s. %s\n",
                      pfx.data(), host.data(), why.data());
        return;
    }
    std::string path = std::string(configured(KW_BIN).data()) + "/kzuserproxy";
    std::string second = "-f";
    // The whole mode goes into one argument, because the new image reads the -p fields from
    // argv[2]. A read request, for example, gives argv[1] "-f" and argv[2] "-r".
    std::string mode = build_mode_argument(args_);
    char* argv[] = {path.data(), second.data(), mode.data(), nullptr};
    dprintfx(D_FULLDEBUG, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", __func__,
             argv[0], argv[1], argv[2]);
    // Nothing the first stage logged may be lost with the image.
    std::fflush(nullptr);
    kzsetpenv(credential->userName().data(), KZ_SETPENV_LOGIN_ENV | KZ_SETPENV_HOME, environment.data(),
              argv);
    // Control gets here only if the image was not replaced. errno is saved first, since formatting
    // the message may change it.
    const int err = errno;
    appendMessage(message, 0x83, kCatalog, 50, "%s8394-875 The exec of %s failed, errno = %ld (%s).\n",
                  pfx.data(), path.c_str(), static_cast<long>(err), std::strerror(err));
    dprintfx(D_ALWAYS, "%s: %s\n", __func__, message.data());
}

// The stages

int KzUserProxy::startThreads() {
    // Nothing else in this program needs the control lock; a signal's handler then runs at once.
    Thread::loseControl();
    if (args_.mode & MODE_IDENTIFY) {
        string message;
        becomeUser(message);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", __func__, message.data());
        // Getting this far means becomeUser failed, so flag 0 and the collected reasons go out in
        // one record before the process ends. A failed send is only logged; the exit code is the
        // same.
        if (!sendInt(0, &message)) {
            dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", __func__);
        }
        exit(EXIT_NOT_OWNER);
        return 0;
    }
    exit(secondStage());
    return 0;
}

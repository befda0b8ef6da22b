// KzUserProxy: kzuserproxy, the program through which the job manager touches files as a job's owner.
//
// The job manager starts it as root with "-i" and one mode argument, its standard input and output on two
// pipes that carry XDR record streams (standard input the records from the job manager, standard output
// those to it; standard error is its log, which the job manager reads after the child ends). It runs in
// two stages:
//   1. "-i" (root): reads the owner's credential from standard input, takes on the owner's account
//      (Credential's identity steps) and replaces itself by the same program, "-f" and the mode argument
//      rebuilt from what it accepted (kzsetpenv); a failure answers the ready flag 0 and the reason, exit 1.
//   2. "-f" (the owner): answers the ready flag 1, then does the work of the mode: -p parses a job command
//      file and sends the job back; -r sends files, -w receives them, -rw copies files locally, -d deletes
//      them; each file operation ends with a final acknowledgement (1 done, 0 and the reasons, -1 when the
//      pipe failed). The exit code tells the outcome (table in README.md).
//
// The second stage runs without the cluster configuration (the owner cannot use its segment): the first
// stage passes its debug categories on as KZ_COMMAND_DEBUG.
#pragma once

#include <memory>
#include <mutex>

#include "helpers/kzuserproxy/ProxyOptions.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/KzSingleNetProcess.h"
#include "kzrapi/lib/Vector.h"

class FileDesc;
class KzPrinter;

// Formats a message as dprintfToBuf does and appends it to message: the operations of a run collect all
// their messages in one text.
template <typename... Args>
void appendMessage(string& message, DebugFlags flags, Args... args) {
    string part;
    dprintfToBuf(part, flags, args...);
    message += part;
}
class NetRecordStream;

class KzUserProxy : public KzSingleNetProcess {
public:
    // Exit codes.
    enum ExitCode {
        EXIT_OK = 0,
        EXIT_NOT_OWNER = 1,
        EXIT_USAGE = 2,
        EXIT_READY_FLAG = 4,
        EXIT_LISTS = 8,
        EXIT_COPY = 10,
        EXIT_SEND = 12,
        EXIT_RECEIVE = 14,
        EXIT_SIGTERM = 15,
        EXIT_DELETE = 16,
    };

    // The one proxy of the process (set by the constructor).
    static KzUserProxy* theKzUserProxy;

    KzUserProxy();
    ~KzUserProxy() override;

    int startThreads() override;
    // Ends the process with code, once: later calls return at once. Removes the temporary files first.
    void exit(int code) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "kzuserproxy"; }
    int transactionOrigin() override;
    void handleSigterm() override;

    // Unlinks the temporary file of a receive in progress (and empties its path), then the temporary copy
    // of the job command file.
    void removeTmpFile();
    static void atExit();

    // First stage: takes on the owner's identity and replaces the process image; returns only on failure,
    // with the reason in message.
    void becomeUser(string& message);

    // Second stage (ProxyTransfer.cpp). getFileLists answers non-zero when the lists were read.
    int getFileLists(string& message);
    int writeFilesToPipe(string& message);
    int readFilesFromPipe(string& message);
    int localFileCopy(string& message);
    // Copies one file through a temporary file beside the destination; throws a KzError*.
    void directCopy(const string& source, const string& destination);
    int deleteFiles(string& message);

    // -p (ProxyParse.cpp): 0, or -1, -2, -3, or the parser's own code.
    int parseUsersJCF(string& message);
    // Receives the job command file into the open file; 0, or 1 on failure.
    int receiveUsersJCF(FileDesc& file, const char* path);

    unsigned int mode() const { return args_.mode; }
    const userproxy::ProxyArguments& arguments() const { return args_; }

private:
    void initStdIO();
    // The work of the second stage; answers the exit code.
    int secondStage();
    // The prefix of the catalog messages: the base name and ": ".
    string prefix() const;
    const char* baseName() const { return programName().data(); }
    // Sends one int (and the text when given) in one record; 0 when the writes failed.
    int sendInt(int value, const string* text);
    // The temporary file of the receive in progress.
    void setTmpFile(const string& path);
    void setJcfTmpFile(const string& path);

    int stream_status_ = 1;
    userproxy::ProxyArguments args_;
    std::mutex tmp_lock_;
    string tmp_file_;
    string jcf_tmp_file_;
    std::atomic<bool> exit_guard_{false};
    Vector<string> read_list_{0, 5};
    Vector<string> write_list_{0, 5};
    Vector<string> delete_list_{0, 5};
    std::unique_ptr<NetRecordStream> input_;
    std::unique_ptr<NetRecordStream> output_;
    KzPrinter* printer_ = nullptr;
};

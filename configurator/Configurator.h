// Configurator: the process object of Kelda_configurator. One run does one of three operations, chosen
// by the mode word that the options build: delete the configuration segments (-d), signal the running
// master (-u stop|recycle|reconfig), or refresh the segment from the configuration's source (the default;
// -r also writes the raw configuration buffers to standard output).
//
// The program is set-user-id root so that any program of the system may run it; a caller whose real user
// is not root must be one of the configuration's administrators (KELDA_ADMIN) for every operation, since
// each of them may change or remove the segment. That is checked before anything else is read or
// touched, against an administrator list that only root could have written: a segment that root made and
// only root may write, else the configuration files, where every file read (the master file, the
// configuration file, its ADMIN_FILE) must pass the root-only rule of ConfigFile.h.
#pragma once

#include "kzrapi/base/KzError.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/stream/datum.h"
#include "kzrapi/lib/SimpleVector.h"

class FileDesc;
class KzStream;
class NetRecordStream;
class KzConfigToShm;

// Mode word bits.
constexpr int CFG_MODE_REFRESH = 1;   // -c
constexpr int CFG_MODE_RAW = 2;       // -r
constexpr int CFG_MODE_DELETE = 4;    // -d
constexpr int CFG_MODE_SERVER = 8;    // -s
constexpr int CFG_MODE_PROCESS = 16;  // -p
constexpr int CFG_MODE_UPDATE = 32;   // -u keyword

// Signal actions of -u.
constexpr int CFG_ACTION_NONE = -1;
constexpr int CFG_ACTION_STOP = 1;
constexpr int CFG_ACTION_RECYCLE = 2;
constexpr int CFG_ACTION_RECONFIG = 3;

extern const char* Configurator_cmdName;

// What the command line asks for.
struct ConfiguratorOptions {
    enum Outcome { RUN, VERSION, USAGE, BAD_OPTION };
    int mode = CFG_MODE_REFRESH;
    int signal_action = CFG_ACTION_NONE;
    Outcome outcome = RUN;
};
// Parses "crdpsvu:" in command-line order: -u assigns the mode word, the others add their bit; -v ends
// the parse.
ConfiguratorOptions parseConfiguratorOptions(int argc, char** argv);

class Configurator : public KzNetProcess {
public:
    static Configurator* theConfigurator;

    Configurator();
    ~Configurator() override;

    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "Kelda_configurator"; }
    int transactionOrigin() override { return KIND_CONFIGURATOR; }
    // No listeners: main returns at once, and the operation runs on the main thread.
    int startThreads() override;

    // The operations: 0, or 8 after a KzError (explained).
    int deleteShm();
    int updateShm();
    int refreshShm();
    // The operation the mode word chooses.
    int runOperation();

    // Raw mode: the record streams on standard input and output.
    KzStream* initStdIO();
    // Writes the count and the buffers on standard output. Throws a KzError* on failure.
    void sendRawConfigBuffs(SimpleVector<datum>& buffers);

    // Null when the real user may run the program (root, or an administrator), else the refusal. A caller
    // who is not root also makes the root-only file rule the process's, for the whole run.
    static KzError* checkCaller();

    int mode = CFG_MODE_REFRESH;
    int signal_action = CFG_ACTION_NONE;

private:
    KzConfigToShm* cfg_ = nullptr;
    FileDesc* in_fd_ = nullptr;
    NetRecordStream* in_stream_ = nullptr;
    FileDesc* out_fd_ = nullptr;
    NetRecordStream* out_stream_ = nullptr;
};

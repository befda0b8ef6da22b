// ControlCommand: the commands' side of the control of the daemons (kzrctl). Making one reads the cluster
// configuration for the command; verifyConfig says whether the running user may control the daemons;
// sendTransaction sends a master one Control transaction (71) and reads its answer.
//
// The configuration: with KzConfig::configurator_force_parse its source as the master configuration file
// names it (the configuration database, else the configuration files); otherwise the configuration
// segment, and that source when the segment cannot be read (a command run by a user who may not lock the
// segment). A command's check of the user is a courtesy
// that saves a trip: the master decides on the identity the connection proves.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

class CtlParms;
class KzConfig;

class ControlCommand {
public:
    // The daemon kinds of sendTransaction (KZ_Daemon): 3 the master.
    static constexpr int kMaster = 3;

    // Reads the configuration; throws a KzError* when there is none to read.
    explicit ControlCommand(const char* program);
    ~ControlCommand();
    ControlCommand(const ControlCommand&) = delete;
    ControlCommand& operator=(const ControlCommand&) = delete;

    // 0 the running user may issue control commands; -1 no configuration data; -2 no administrator list;
    // -3 the user is not an administrator (root always is).
    int verifyConfig();
    // Sends parms to the master of host (its configured stream port): non-zero when the transaction was
    // sent and answered. status is then 0 (accepted), -3 (the master refused the sender as not an
    // administrator) or -2 (the master does not carry that control code out); why tells a failure.
    int sendTransaction(CtlParms& parms, int daemon, const string& host);

    // This host's name as the configuration knows it, and the master program (MASTER).
    const string& localHostName() const { return local_host_; }
    string masterProgram() const;

    int status = 0;
    string why;

private:
    const char* program_;
    KzConfig* config_ = nullptr;
    string local_host_;
};

// The names of the cluster's machines as the resource manager knows them, in machines (QueryMachines, 32);
// the two other lists get what else it reports (nothing yet). The number of machines, or -1 (the reason
// logged) when the resource manager cannot be asked.
int getClusterMachineNamesFromResd(SimpleVector<string>& machines, SimpleVector<string>& more,
                                   SimpleVector<string>& other, int flags);
// The hosts registered in the configuration database (with the configuration there; the process's pool, or
// one opened for the call); their number, 0 when there are none or they cannot be read (logged).
int getRegisteredHostNames(SimpleVector<string>& hosts);
// Records host as the one point-to-point target of the command (a NULL-terminated list of one name).
void set_ptp_hostlist(char*** list, const char* host, int* count);

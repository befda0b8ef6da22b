// The kinds of daemon the master runs, one class each, and the starter whose configuration the execution
// daemon's check includes. Each takes its name, program, log file and -C directory from its own keywords
// (docs/configuration.md: SCHEDD, SCHEDD_LOG, SCHEDD_COREDUMP_DIR and so on).
#pragma once

#include "master/daemons/DaemonProcess.h"

class CMProcess : public DaemonProcess {
public:
    explicit CMProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
public:
    explicit ScheddProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
};

// The execution daemon: started drained ("-d") when the master was started with -d, and only when the
// starter is configured and executable too.
class StartdProcess : public DaemonProcess {
public:
    explicit StartdProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
    int validate() override;
    bool drained() const { return drain_; }

protected:
    // name -f [-d] [-C dir] -c comm.
    void commandLine(std::vector<string>& argv) override;

private:
    bool drain_ = false;
};

class KbddProcess : public DaemonProcess {
public:
    explicit KbddProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
};

class RegMgrProcess : public DaemonProcess {
public:
    explicit RegMgrProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
};

class ResMgrProcess : public DaemonProcess {
public:
    explicit ResMgrProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
};

// The per-step starter: never run by the master; only its configuration is checked.
class StarterProcess : public DaemonProcess {
public:
    explicit StarterProcess(DaemonHost& host) : DaemonProcess(host) {}
    void configParms() override;
};

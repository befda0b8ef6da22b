// Kelda_kbdd, the keyboard-idle daemon: watches the X display of the node's console and, in every polling
// interval in which the keyboard or mouse was used, tells the node's execution daemon with an XEvent
// (transaction 28) datagram on its Unix-domain datagram socket in the communication directory. It serves
// no socket of its own.
//
// Settings: POLLING_FREQUENCY (seconds between polls; 0: 5), POLLS_PER_UPDATE (a display that cannot be
// opened is tried again every this many polls; 0: 24), KBDD_DISPLAY (":0"), and the KBDD_LOG family for its
// log. SIGHUP reads them again; SIGTERM, SIGINT and SIGQUIT end it with 0.
#pragma once

#include <memory>

#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/IntervalTimer.h"

class MachineQueue;

// The platform's way of watching the keyboard.
class KbddGeneric {
public:
    virtual ~KbddGeneric() = default;
    // Reads the platform's settings (at start-up and at every SIGHUP).
    virtual void init_x_kbdd() {}
    // One poll; entered and left holding the configuration lock for reading.
    virtual void checkKeyboard() {}
};

// The polling timer: one poll per interval.
class KeyboardTimer : public IntervalTimer {
public:
    KeyboardTimer() : IntervalTimer(0, "KeyboardTimer") {}
    void IntervalAction() override;
};

// Transaction 28 as a datagram: the route word and nothing else.
class XEventCommand : public OutboundTransAction {
public:
    XEventCommand() : OutboundTransAction(28, SOCKET_DATAGRAM) {}
    void do_command() override;
};

class Kbdd : public KzNetProcess {
public:
    static Kbdd* theKbdd;

    explicit Kbdd(int flag);
    ~Kbdd() override;

    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return 0; }
    int netprocessDgramPort() override { return 0; }
    const char* myName() override;
    const char* myDebugName() override { return "kbdd_debug"; }
    const char* myDCEName() override;
    int transactionOrigin() override { return KIND_KBDD; }
    void init_params() override;
    void init_queues() override {}
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    void init_platform();
    void init_wakeup_timers();
    // Sends one XEvent to the execution daemon.
    void update_startd();

    KbddGeneric* platform() const { return platform_.get(); }
    int pollingInterval() const { return polling_seconds_; }
    int pollingIntervalMs() const { return polling_ms_; }

private:
    MachineQueue* queue_ = nullptr;
    std::unique_ptr<KbddGeneric> platform_;
    KeyboardTimer timer_;
    int polling_seconds_ = 5;
    int polling_ms_ = 5000;
};

// The Linux platform: the X screen-saver extension's idle time (KbddLinux.cpp).
KbddGeneric* allocKbddLinux();

// The central manager's word to the execution daemons when it starts: it may have restarted and lost what it
// knew of the steps being started, so each execution daemon of the configuration (STARTD_RUNS_HERE) is asked
// to verify its active steps (VerifyStartdCmd, 50: no body, no answer); each sends the status of its steps
// that are still getting ready to their job managers again. A daemon that cannot be reached is not asked
// again (it verifies its steps itself when it starts).
//
// Logged: "Asking the execution daemon on HOST to verify its active steps." and, when it cannot be
// reached, "The execution daemon on HOST was not asked to verify its active steps."
#pragma once

#include "kzrapi/net/TransAction.h"

constexpr int NEG_VERIFY_ACTIVE = 50;

class VerifyActiveOutboundTransaction : public OutboundTransAction {
public:
    VerifyActiveOutboundTransaction();
    void do_command() override;
    int reInit(int attempts) override;
};

// Queues the question to every execution daemon of the configuration in force; the number asked.
int verify_execution_daemons();

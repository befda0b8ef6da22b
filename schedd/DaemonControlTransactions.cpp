#include "schedd/DaemonControlTransactions.h"

#include "kzrapi/base/dprintf.h"
#include "schedd/KwDaemon.h"
#include "schedd/SenderChecks.h"

int DaemonControlInboundTransaction::commandFilter() {
    return sender_is_local_root(stream_) || sender_is_administrator_command(stream_) ? 0 : 1;
}

void DaemonControlInboundTransaction::log_trans_start() {
    SemaphoreConfig& lock = KwDaemon::theKwDaemon->configLock();
    lock.v();
    lock.p();
    InboundTransAction::log_trans_start();
}

void DaemonControlInboundTransaction::log_trans_end() {
    InboundTransAction::log_trans_end();
    SemaphoreConfig& lock = KwDaemon::theKwDaemon->configLock();
    lock.v();
    lock.pr();
}

void DrainInboundTransaction::do_command() {
    KwDaemon::theKwDaemon->drainCommand(false);
}

void ResumeInboundTransaction::do_command() {
    KwDaemon::theKwDaemon->resumeCommand();
}

void FlushInboundTransaction::do_command() {
    KwDaemon::theKwDaemon->flushCommand();
}

void DrainLocalScheddCommand::do_command() {
    SemaphoreConfig& lock = KwDaemon::theKwDaemon->configLock();
    lock.p();
    KwDaemon::theKwDaemon->drainCommand(true);
    lock.v();
    status = 1;
}

void ResumeLocalScheddCommand::do_command() {
    SemaphoreConfig& lock = KwDaemon::theKwDaemon->configLock();
    lock.p();
    KwDaemon::theKwDaemon->resumeCommand();
    lock.v();
    status = 1;
}

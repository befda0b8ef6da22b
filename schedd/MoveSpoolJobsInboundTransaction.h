// MoveSpoolJobsInboundTransaction (156): an administrator's kzrmovespool (kzr_move_spool) sends one job of
// a lost job manager's spool to this job manager. Only an administrator's command (root or KELDA_ADMIN, as
// the connection's credential proved it) is served, only for a job whose owner is a user of this host other
// than root, and only while the resource manager holds the old job manager as fenced.
//
// Records (kzrapi/stream/WIRE.md): the header (int last-job flag, int the command's report port, string the
// old job manager host), acknowledged 1 (or -1); the job, acknowledged 1 taken, 2 this job manager is
// drained or draining, 3 a job of that id is here already, -1 refused; then, unless the job is
// interactive, its executables, acknowledged 1 (or -1), and the job-command-file flag with the file; the
// last acknowledgement, 1, says the job is stored here (in the job queue file, under a job-queue key of this
// spool, its id unchanged, this host its job manager).
//
// Then the move is announced: the central manager is told (156: its steps now belong here) and sent the
// job, the execution daemon of every machine where a step is active is told the step's new job manager
// (a machine that does not know the step or cannot be reached has the step made idle, rejected or removed
// by its state), the registered schedulers (the resource manager) get the job id change, and after the
// move's last job the managers that did not know a moved job are reset. Each job's outcome goes to the
// command's report port once (the move-spool return data): 0 and the success text, or a refusal's code
// and text.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    MoveSpoolJobsInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(156, stream, peer) {}
    using Component = KwDaemon;
    // Works without the framework's global control: the files and the announcements block.
    void set_thread_control() override;
    void do_command() override;
};

// The orders an API client sends a job manager about a job of its own: CompleteJob (89) and DeleteJob (204);
// and an external scheduler's registration with the resource manager (RegisterScheduler 202) and its order
// to start a step on the resources it chose (RmJobStepStartCmd 217).
// Each opens an authenticated connection to the job manager at host:port (the connection's credential is the
// client's proof of identity: the job manager acts only for the job's owner or an administrator), sends one
// record, reads the one-int answer and ends the connection. README.md in this directory gives the records.
#pragma once

class RmStartJobStepParms;

// Answer of both calls when no answer came (no connection, or the conversation broke off).
constexpr int KZ_ORDER_COMMUNICATION = -99;

// CompleteJob: 0 the job is being completed; -1 refused (no such job, a wrong or zero submission time, the
// job already completing, a sender that may not end it).
int kz_complete_job(const char* host, int port, const char* job_id, int submission_time);

// DeleteJob: 0 deleted; 1 no such job; 2 the sender may not delete it; 3 a step still runs. The user name is
// carried for the job manager's log only.
int kz_delete_job(const char* host, int port, const char* job_id, const char* user_name);

// RegisterScheduler (202) to the resource manager at host:port: scheduler_id's events go to event_host at
// event_port; unregister non-zero takes the registration back. The resource manager records the user and
// host this connection proved as the scheduler's identity: the job managers then take orders from that
// identity as the scheduler of the jobs that name scheduler_id. 0 accepted, 1 the user has no account
// there, 2 not an administrator, 3 no such registration to take back, 4 not recorded, 5 unreadable.
int kz_register_scheduler(const char* host, int port, const char* scheduler_id, const char* event_host,
                          int event_port, int unregister);

// RmJobStepStartCmd (217) to the job manager at host:port: start the idle step parms names on the machines,
// tasks and CPUs of its assignment. The job manager takes it from an administrator or the job's registered
// scheduler only. 1 started; -1 refused (a machine it does not know, not the job's scheduler, the start
// refused); -2 no such step; -3 the step is not idle; -4 no job keys; -5 the job manager is fenced.
int kz_start_job_step(const char* host, int port, RmStartJobStepParms& parms);

// CkptOrder (94): asks the job manager to checkpoint step_id (kind: 1 checkpoint, 2 checkpoint and cancel,
// 3 checkpoint and hold, 5 checkpoint and flush, 6 abort the running checkpoint; cmd_type 0, the user's
// order). The order is not answered: its outcome comes as CkptUpdate (93) to the "API" listener of the
// caller's host at requester_port (-1: nobody waits, no outcome is sent). 0 sent, KZ_ORDER_COMMUNICATION
// when it could not be sent.
int kz_ckpt_order(const char* host, int port, const char* step_id, int kind, int requester_port,
                  int cmd_type = 0);

// The sender rules of the job manager's transactions, on the identity the connection's credential proved
// (never a name the request carries).
#pragma once

#include "kzrapi/base/kzstring.h"

class Job;
class NetRecordStream;
class ScheddRegistrations;

// An authenticated daemon (uid 0 and a daemon kind).
bool sender_is_daemon(const NetRecordStream* stream);
// Root on this host (the local master, this job manager itself).
bool sender_is_local_root(const NetRecordStream* stream);
// Root, or a user of the configuration's administrator list (KELDA_ADMIN).
bool sender_is_administrator(const NetRecordStream* stream);
// A person allowed to control the daemons: a command (not a daemon of another host) of root or of a user
// of KELDA_ADMIN.
bool sender_is_administrator_command(const NetRecordStream* stream);
// The job's registered scheduler: the sender is authenticated as the user on the host that the resource
// manager proved for the registration of the scheduler the job names (its scheduler id; the registrations
// come with 210), among the registrations handed in. False for a job without a scheduler id and without
// registrations (null).
bool sender_is_registered_scheduler(const NetRecordStream* stream, const Job& job,
                                    ScheddRegistrations* registrations);
// Who may control a job (cancel, signal, hold, idle, resume, preempt, check it): its owner (the
// authenticated uid and user name are the job credential's), an administrator's command, or the job's
// registered scheduler (among registrations).
bool sender_may_control_job(const NetRecordStream* stream, const Job& job,
                            ScheddRegistrations* registrations);
// The authenticated user name for log lines and cancel notes ("uid N" when the uid has no account here).
string sender_user_name(const NetRecordStream* stream);

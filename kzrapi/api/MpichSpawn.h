// Starting a task of a running MPICH step on another node, for the spawners (kzspawn, kzspawn.stdio) that
// an MPICH start-up runs in place of a remote shell.
//
// kz_spawn_mpich_task asks the execution daemon on host for transaction 167 (SpawnMpichParallelTaskCmd),
// which hands the connection to the starter of the step on that node; the starter starts the command under
// the step and writes what the task writes on the connection. The records (README.md in this directory):
//   out: route word (this process's kind, KIND_STARTD, 167), text step id
//   in:  int: 1 the step's starter has the connection; -8 no such step on that node; -9 it has ended
//   out: text command, int stdio flag
//   in:  int: 0 the task starts; -7 every task of the step on that node has started
//   out: int 1 (ready for the output)
//   then the task's output, plain bytes, until the starter closes the connection.
// The execution daemon's port is STARTD_STREAM_PORT of the host's machine stanza (else the cluster's) when
// the configuration can be read, else the default 9611.
#pragma once

// Answers of kz_spawn_mpich_task besides a descriptor.
constexpr int KZ_SPAWN_COMMUNICATION = -2;  // no connection, or the conversation broke off
constexpr int KZ_SPAWN_ALL_STARTED = -7;
constexpr int KZ_SPAWN_NO_STEP = -8;
constexpr int KZ_SPAWN_STEP_ENDED = -9;

// The descriptor (above 0) from which the task's output is read until end of file (the caller closes it),
// or one of the codes above. stdio 1 asks for the starter's stdio variant of the start (the task's standard
// input, output and error on the connection), 0 for the plain one (its output only).
int kz_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio);

// Keeps the message of a failed spawn for the process (kz_spawn_mpich_last_error).
void kz_spawn_mpich_error(const char* text);
// The message kz_spawn_mpich_error kept last, empty when none.
const char* kz_spawn_mpich_last_error();

// The execution daemon's port on host that kz_spawn_mpich_task uses.
int kz_startd_stream_port(const char* host);

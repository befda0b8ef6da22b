// The end, vacate, hold or signal of one step by a terminate type, for the user's JobControlSigCmd (220) and
// the negotiator's JobTerminate (133): 0 remove, 1 vacate, 2 user hold and vacate, 3 system hold and vacate
// (each hold with its time), 4 signal (order 219 to the step's machines with *signal), any other nothing. A
// step of an API job is never vacated or signalled: any type becomes a removal. The canceller goes into the
// step's message text first (the completion mail names them).
//
// A removal of an API job's checkpointable step while a checkpoint runs (its checkpointing flag 1) does not
// remove it at once: the checkpoint is aborted (send_ckpt_abort_order) and the step's
// terminate-after-checkpoint flag set; the checkpoint's end, or its failed start, removes the step.
#pragma once

#include "kzrapi/base/kzstring.h"

class ScheddStep;
class StepLifecycle;

// The checkpoint abort order (94, kind 6, nobody waiting for an answer) to the execution daemon of the
// step's first machine; nothing for a step without machines. Defined in schedd/ckpt, with the order
// records it sends. The caller holds the step's write lock.
void send_ckpt_abort_order(StepLifecycle& lifecycle, ScheddStep* step);
// The type's name for the log.
const char* terminate_type_name(int type);
// The caller holds the step's write lock. 1, or -4 for a signal request without its signal (nothing sent).
int terminate_step(StepLifecycle& lifecycle, ScheddStep* step, int type, int* signal,
                   const string& canceller);

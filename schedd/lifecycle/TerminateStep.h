// The end, vacate, hold or signal of one step by a terminate type, for the user's JobControlSigCmd (220) and
// the negotiator's JobTerminate (133): 0 remove, 1 vacate, 2 user hold and vacate, 3 system hold and vacate
// (each hold with its time), 4 signal (order 219 to the step's machines with *signal), any other nothing. A
// step of an API job is never vacated or signalled: any type becomes a removal. The canceller goes into the
// step's message text first (the completion mail names them).
#pragma once

#include "kzrapi/base/kzstring.h"

class ScheddStep;
class StepLifecycle;

// The type's name for the log.
const char* terminate_type_name(int type);
// The caller holds the step's write lock. 1, or -4 for a signal request without its signal (nothing sent).
int terminate_step(StepLifecycle& lifecycle, ScheddStep* step, int type, int* signal,
                   const string& canceller);

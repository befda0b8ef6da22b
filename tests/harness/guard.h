// The guard of a test process (guard.cpp), started before main by the harness.
#pragma once

namespace harness {

// Marks this process's environment with test_process_entry() and starts its guard process. A program
// that a test started (its environment carries a test's entry already) is left to that test's guard.
void start_guard();

}  // namespace harness

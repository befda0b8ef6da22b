// The database library's trace: messages of the library (connections made and lost, statements that failed,
// with their diagnostics) go to a function that the program registers, so that they land in its log.
//
//     dbtrace_config(1);               // switch the trace on
//     dbtrace_register(vvdprintf);     // the framework's logger takes the messages
//
// Without a registered function the messages go to standard error; with the trace off only failures are
// written. The flags a message carries are the framework's debug flags: DB_TRACE_ERROR for failures (always
// written), DB_TRACE_SQL for the statements and the pool's work (written when the trace is on).
#pragma once

#include <cstdarg>

using DBTraceFunction = void (*)(unsigned long long flags, const char* format, va_list args);

constexpr unsigned long long DB_TRACE_ERROR = 0x1;    // the framework's D_ALWAYS
constexpr unsigned long long DB_TRACE_SQL = 0x80000;  // the framework's D_CONFIG

// Switches the trace on (non-zero) or off.
void dbtrace_config(int on);
// The function that takes the messages (null: standard error).
void dbtrace_register(DBTraceFunction function);
// Whether the trace is on.
bool dbtrace_on();

// A message of the library (printf format).
void dbtrace(unsigned long long flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

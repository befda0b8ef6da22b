// The system error log: fatal and notable conditions of the daemons, besides their own log files.
//
//     ZorixErrorLog(0x7E329831, __FILE__, __LINE__, "MASTER not specified in config file. Exiting");
//
// Each record goes to syslog (facility daemon, priority err) as "<program>[<record id>] <file>:<line>:
// <text>"; the record identifier names the kind of condition for the tools that watch the log.
#pragma once

void ZorixErrorLog(unsigned int record, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

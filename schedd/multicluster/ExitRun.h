// ExitRun: one run of a child program whose output the job manager reads (the cluster_metric and
// cluster_user_mapper installation exits, kzrq -s), started through its KeldaProcess.
//
// The child's standard input is closed at once; its standard output is read (one read of a bounded size,
// what follows read and dropped, or in pieces until its end), then its standard error (handed to
// Process::reportStdErr under a label, or read like the output and appended to it), then its end is awaited.
// The whole run has CLUSTER_EXIT_TIME_LIMIT seconds (60 when not set): a child still running then is killed
// (SIGKILL) and the run marked timed out.
#pragma once

#include <sys/wait.h>

#include <cstddef>
#include <string>

#include "kzrapi/base/kzstring.h"

class ArgList;
class KeldaProcess;

class ExitRun {
public:
    // One read of at most this many bytes (0: read until the end, in pieces of at most 8191).
    size_t singleRead = 0;
    // The label of Process::reportStdErr for the standard error (null: appended to the output).
    const char* errorLabel = nullptr;

    // Runs the program; false (openErrno set, logged under the caller's name) when no child was started.
    bool run(KeldaProcess& process, const char* path, const ArgList& args, const char* caller);

    int openErrno = 0;
    // The bytes the output read (or reads) gave, -1 when a read failed.
    long outputBytes = 0;
    std::string output;
    bool timedOut = false;
    // The wait status.
    int status = -1;

    // The exit code as the exits read it: the exit status, 129..255 as -127..-1; minus the signal number
    // for a child that a signal ended.
    int exitCode() const;
    int termSignal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
    int coreDump() const { return status & 0x80; }

    // The configured time limit of a run, in seconds.
    static int timeLimit();
    // The program exists, is readable and executable (stopping at the first failure): 0, or -1 with errno.
    static int accessCheck(const string& path);
    static std::string errorText(int e);
    // The part of a text up to its first newline (empty when it begins with one).
    static string firstLine(const std::string& text);
};

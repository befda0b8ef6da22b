// TerminatedSteps: the execution daemon's terminated directory (<execute>/terminated), where the status and
// usage files of a step wait, after the step has left the node, until its final status has reached its job
// manager. It owns the directory's path and what is done with its files: the start-up scan of the execute
// directory (live steps rebuilt into the starter table, strays removed), the hourly (and start-up) walk that
// routes the final status of every terminated step again, the rebuild of one terminated step, and the
// removal of a step's files once its status went through.
//
// Made by the daemon object after the starter table it fills, ended before it. The path is set once, by the
// start-up scan, before the daemon serves a transaction; it is read without a lock afterwards.
#pragma once

#include <set>
#include <string>

#include "kzrapi/base/kzstring.h"

class NetProcess;
class StarterTable;

class TerminatedSteps {
public:
    TerminatedSteps(StarterTable& table, NetProcess& frame);
    TerminatedSteps(const TerminatedSteps&) = delete;
    TerminatedSteps& operator=(const TerminatedSteps&) = delete;

    // The terminated directory (empty before the start-up scan).
    const string& directory() const { return directory_; }

    // The start-up scan of the execute directory: the terminated directory is made (root's, closed to
    // others), the steps of the status files are rebuilt, stray files and step directories removed, then the
    // terminated directory is walked. A directory that cannot be opened or made ends the daemon.
    void cleanup_execute_dir(const string& execute);
    // Routes again the final status of every terminated step whose status file is at least minutes old
    // (but those whose file names are in skip). A terminated directory that cannot be opened ends the
    // daemon at start-up (at_startup); from the hourly timer it is logged and tried again an hour later.
    void check_terminated_dir(int minutes, bool at_startup = false,
                              const std::set<std::string>* skip = nullptr);
    // Rebuilds the terminated step of the status file at path and routes its status: true, or false when it
    // could not be rebuilt (it is reported as failed and its files go). new_host, when given, replaces the
    // job manager host of its job.
    bool reconstruct_terminated_step(const string& path, bool from_hic, const string* new_host);
    // Removes the step's files from the terminated directory.
    void delete_status_files(const string& step_id);
    // Removes one file (a link as a link).
    static void cleanup_file(const string& path);

private:
    StarterTable& table_;
    NetProcess& frame_;
    string directory_;
};

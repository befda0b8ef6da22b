// FencedSchedds: the job managers this resource manager has fenced, kept in the spool file "fenced_schedds"
// (SpoolRecordFile: version 210, then int N and N host names) so that a fence outlives a restart and holds
// for an alternate that shares the spool. A fenced machine's `fenced` mark is set from the file at start-up.
//
// A change is written to the file first and marked on the machine afterwards, both under the machine's
// write lock: a crash between the two leaves the file's word, which the next start takes. The manager's
// own mutex serialises the changes of concurrent transactions (the file's advisory lock those of another
// resource manager on the same spool).
#pragma once

#include <mutex>
#include <vector>

#include "resmgr/SpoolRecordFile.h"

class ResMgrMachine;

class FencedSchedds {
public:
    enum Result { DONE = 0, JOB_MANAGER_UP = 2, NOT_CONFIGURED = 3, NOT_RECORDED = 4 };

    void spoolDirectory(const string& dir) { file_.directory(dir); }
    SpoolRecordFile& file() { return file_; }

    // Marks every machine the file names as fenced (made in the machine table when missing); logged. The
    // names fenced.
    std::vector<string> load();
    // Fences the job manager of host: only a machine of the configuration whose job manager is held as
    // down. Fencing a fenced one changes nothing and is DONE.
    Result fence(const string& host);
    // Lifts the fence of host (DONE also when it was not fenced).
    Result lift(const string& host);

private:
    // The names the file holds (none when it is new); false when it cannot be opened or read.
    bool readNames(std::vector<string>& names);
    bool writeNames(const std::vector<string>& names);
    Result change(const string& host, bool fence);

    std::mutex m_;
    SpoolRecordFile file_{"FencedSchedds", "fenced_schedds"};
};

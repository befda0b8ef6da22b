// AcctMrgCommand: the history collection of kzracctmrg. It asks a job manager for its job history file (or
// its reservation history file) with GetHistory (49) and appends what arrives to one global history file,
// globalhist.YYYYMMDDHHmm (reservation_globalhist.YYYYMMDDHHmm) of the output directory.
//
// The global file is opened for appending (made 0640 when new, never through a symbolic link) and never
// truncated below what it held: a transfer is acknowledged (so that the job manager empties its file) only
// once its bytes are synced into the global file; a transfer that breaks off cuts the global file back to
// its size before it and acknowledges nothing.
#pragma once

#include "kzrapi/api/ControlCommand.h"

class AcctMrgCommand : public ControlCommand {
public:
    // The daemon kind of sendTransaction: 1 the job manager.
    static constexpr int kSchedd = 1;

    // Reads the configuration (throws a KzError* when there is none); the output directory is preset from
    // GLOBAL_HISTORY.
    AcctMrgCommand(const string& program, bool reservations);

    // fileName := the output directory's global history file of this minute.
    void buildFileName();
    // Collects host's history into fileName. result then tells the outcome: 1 transferred (bytes), -1 the
    // request could not be sent, -2 no space for the global file, -3 the host's file is empty, -4 the host
    // has none, -5 the transfer failed (nothing of it kept), -6 the job manager refused the sender as not an
    // administrator, 0 no connection to the job manager. Answers result.
    int sendTransaction(int daemon, const string& host);

    string directory;
    string fileName;
    int result = 0;
    long long bytes = 0;

private:
    string program_;
    bool reservations_;
};

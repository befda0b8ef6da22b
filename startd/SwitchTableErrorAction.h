// The administrator's command for a switch-table error (ACTION_ON_SWITCH_TABLE_ERROR): a child of its own,
// never a shell, run on a thread of its own so that the thread handling the error goes on at once.
#pragma once

#include "kzrapi/base/kzstring.h"

class SwitchTableErrorAction {
public:
    // The directories a command named without a "/" is looked for in, and the PATH it is given.
    static constexpr const char* kSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

    // Starts a thread that runs the command line (its words split on blanks, nothing quotes) as root, with
    // only PATH and HOME in its environment, /dev/null as its standard input, output and error output, and
    // kills it when it runs longer than limit_seconds (0 or less: 60). Its end is logged with the exit
    // status. 0, or -1 when the thread could not be started (logged).
    static int start(const string& command_line, int limit_seconds);

    // Runs the command on the calling thread as start() describes and answers its wait status (-1 when no
    // child was started).
    static int run(const string& command_line, int limit_seconds);
};

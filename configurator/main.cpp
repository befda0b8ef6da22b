// Kelda_configurator: the only program that creates, fills, replaces and removes the configuration segment.
// Usage: Kelda_configurator [-v] [-c] [-r] [-p] [-s] [-d] [-u stop|recycle|reconfig]
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "configurator/Configurator.h"

int main(int argc, char** argv) {
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        std::fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                     Configurator_cmdName);
        ::openlog(Configurator_cmdName, LOG_PID, LOG_DAEMON);
        ::syslog(LOG_ERR, "%s owner must be root, and set-user-id bit set. Exiting.",
                 argc > 0 && argv[0] != nullptr ? argv[0] : Configurator_cmdName);
        ::closelog();
        return 1;
    }
    // A caller who is not root is checked before anything is read or touched; only the version line and
    // the usage, which read and touch nothing, come without the check.
    if (parseConfiguratorOptions(argc, argv).outcome == ConfiguratorOptions::RUN) {
        if (KzError* refused = Configurator::checkCaller()) {
            refused->explain(1);
            delete refused;
            return 1;
        }
    }
    Configurator* configurator = new Configurator;
    configurator->main(argc, argv);
    int result = configurator->runOperation();
    // Ends the process (the log is flushed); the configuration object lives until then.
    configurator->exit(result);
    return result;
}

// Kelda_resource_mgr: the resource manager daemon (ResMgrDaemon.h).
#include "resmgr/ResMgrDaemon.h"

int main(int argc, char** argv) {
    auto* daemon = new ResMgrDaemon();
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}

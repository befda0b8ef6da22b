// Kelda_region_mgr: the region manager.
#include "regmgr/RegMgrDaemon.h"

int main(int argc, char** argv) {
    RegMgrDaemon* daemon = new RegMgrDaemon(1);
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}

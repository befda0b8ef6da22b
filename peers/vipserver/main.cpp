// Kelda_vipserver: the virtual-IP server stand-in (VipServer.h).
#include "peers/vipserver/VipServer.h"

int main(int argc, char** argv) {
    VipServer* server = new VipServer;
    server->main(argc, argv);
    delete server;
    return 0;
}

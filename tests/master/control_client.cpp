// control_client: sends one Control transaction (71) to a master and prints its answer, with the parameters
// of the test's choosing (a command writes its own user into them; this client names any user):
//
//     control_client PORT USER CODE
//
// prints "reply N" and exits 0, or says why no answer came and exits 1. The connection is made as the user
// the program runs as, on 127.0.0.1.
#include <cstdio>
#include <cstdlib>

#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/TransAction.h"
#include "tests/frame/frame_client.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: control_client PORT USER CODE\n");
        return 2;
    }
    register_parms_allocators();
    frame_test::Client c;
    std::string why;
    if (!c.connectTcp(std::atoi(argv[1]), KIND_COMMAND, &why)) {
        std::printf("no connection: %s\n", why.c_str());
        return 1;
    }
    CtlParms parms(0);
    parms.userName(argv[2]);
    parms.uid(0);
    parms.controlCode(std::atoi(argv[3]));
    if (!c.begin(71, KIND_COMMAND, KIND_MASTER)) {
        std::printf("cannot begin\n");
        return 1;
    }
    Element* e = &parms;
    int reply = 0;
    if (!c.stream().route(e) || !c.send() || !c.reply()) {
        std::printf("no answer\n");
        return 1;
    }
    c.stream().decode();
    if (!c.stream().route(reply)) {
        std::printf("no answer\n");
        return 1;
    }
    c.endTransmission();
    std::printf("reply %d\n", reply);
    return 0;
}

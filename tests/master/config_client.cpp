// config_client: one transaction without a body to a master, as a configurator (79, 13, 224) or a daemon
// (121) sends it:
//
//     config_client PORT CODE
//
// CODE 79 prints "ack A count N sizes S1 S2 ..." (the sizes of the buffers received), 13 prints "ack A" and,
// for ack 0, " generation G master M" (the statistics' database generation and master file path); the
// codes without a reply (224, 121) print "sent". Exit 0 when the exchange ran to its end, 1 otherwise (with the reason). The connection is
// made on 127.0.0.1 as a command of the user the program runs as.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kzrapi/config/KzConfigStats.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/datum.h"
#include "tests/frame/frame_client.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: config_client PORT CODE\n");
        return 2;
    }
    const int code = std::atoi(argv[2]);
    frame_test::Client c;
    std::string why;
    if (!c.connectTcp(std::atoi(argv[1]), KIND_COMMAND, &why)) {
        std::printf("no connection: %s\n", why.c_str());
        return 1;
    }
    if (!c.begin(code, KIND_COMMAND, KIND_MASTER) || !c.send()) {
        std::printf("cannot send\n");
        return 1;
    }
    if (code == 224 || code == 121) {
        c.endTransmission();
        std::printf("sent\n");
        return 0;
    }
    int ack = 99;
    if (!c.reply() || !(c.stream().decode(), c.stream().route(ack))) {
        std::printf("no answer\n");
        return 1;
    }
    std::string line = "ack " + std::to_string(ack);
    if (code == 79 && ack == 0) {
        int count = -1;
        if (!c.stream().route(count)) {
            std::printf("%s, no count\n", line.c_str());
            return 1;
        }
        line += " count " + std::to_string(count) + " sizes";
        for (int i = 0; i < count; ++i) {
            datum d{nullptr, 0};
            if (!c.stream().route(&d)) {
                std::printf("%s, buffer %d lost\n", line.c_str(), i);
                return 1;
            }
            line += " " + std::to_string(d.dsize);
            std::free(d.dptr);
        }
    } else if (code == 13 && ack == 0) {
        KzConfigStats stats;
        Element* e = &stats;
        if (!Element::route_decode(c.stream(), e)) {
            std::printf("%s, no statistics\n", line.c_str());
            return 1;
        }
        line += " generation " + std::to_string(stats.generation) + " master " + stats.master_path.data();
    }
    c.endTransmission();
    std::printf("%s\n", line.c_str());
    return 0;
}

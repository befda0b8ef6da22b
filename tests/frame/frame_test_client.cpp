// The client side of the frame's multi-process tests, run as a separate process (as another user when the
// test wants a non-root sender):
//     frame_test_client <port> <daemon kind> <test>
// test "daemon-only": sends FrameDaemonOnly (304), then FrameEcho (301) with 1000, and prints
// "daemon-only answered" or "daemon-only refused" by the first answer that comes back, then "echo ok".
// test "three": opens two more connections beside the first, one after the other, each with one echo, then
// echoes on all three in the order they were opened and prints "connections: " and "open" or "closed" for
// each.
// Exit code 0 when the handshake was accepted, 2 when refused, 3 on other failures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "tests/frame/frame_client.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <kind> <test>\n", argv[0]);
        return 3;
    }
    dprintf_set_command("frame_test_client");
    int port = std::atoi(argv[1]);
    int kind = std::atoi(argv[2]);
    frame_test::Client c;
    std::string why;
    if (!c.connectTcp(port, kind, &why)) {
        std::printf("handshake %s\n", why.c_str());
        return why == "refused" ? 2 : 3;
    }
    std::printf("accepted\n");
    if (std::strcmp(argv[3], "daemon-only") == 0) {
        int n = 1000;
        string text("probe");
        if (!c.begin(304) || !c.send() || !c.begin(301) || !c.stream().route(n) || !c.stream().route(text) ||
            !c.send()) {
            return 3;
        }
        int first = 0;
        if (!c.reply() || !c.stream().route(first)) {
            return 3;
        }
        if (first == 1) {
            std::printf("daemon-only answered\n");
            if (!c.reply() || !c.stream().route(first)) {
                return 3;
            }
        } else {
            std::printf("daemon-only refused\n");
        }
        std::printf(first == 1001 ? "echo ok\n" : "echo wrong\n");
    }
    if (std::strcmp(argv[3], "three") == 0) {
        auto echo = [](frame_test::Client& k, int n) {
            string text("probe");
            int answer = 0;
            return k.begin(301) && k.stream().route(n) && k.stream().route(text) && k.send() && k.reply() &&
                   k.stream().route(answer) && answer == n + 1;
        };
        frame_test::Client more[2];
        bool ok = echo(c, 1);
        for (auto& k : more) {
            ok = ok && k.connectTcp(port, kind, &why) && echo(k, 2);
        }
        if (!ok) {
            std::printf("cannot open three connections: %s\n", why.c_str());
            return 3;
        }
        std::printf("connections:");
        for (frame_test::Client* k : {&c, &more[0], &more[1]}) {
            std::printf(" %s", echo(*k, 3) ? "open" : "closed");
        }
        std::printf("\n");
    }
    c.endTransmission();
    std::fflush(stdout);
    return 0;
}

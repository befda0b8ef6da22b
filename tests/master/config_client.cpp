// config_client: one transaction to a master, as a configurator (79, 13, 224), a daemon (121, 36, 67) or a
// client (15) sends it:
//
//     config_client PORT CODE [--kind=K] [--host=NAME] [--dgram] [VERSION MACHINE]
//
// CODE 79 prints "ack A count N sizes S1 S2 ..." (the sizes of the buffers received), 13 prints "ack A" and,
// for ack 0, " generation G master M" (the statistics' database generation and master file path); 15
// prints "hosts" and the host names of the answer; the codes without a reply print "sent": 224, 121 and 67
// without a body, 36 with the protocol VERSION and the MACHINE name. The connection is made on 127.0.0.1
// with a credential of the user the program runs as, naming daemon kind K (default 1, a command);
// --host names the host the credential says it comes from (this host by default); --dgram sends the
// transaction as one datagram to PORT instead. Exit 0 when the exchange ran to its end,
// 1 otherwise (with the reason).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzrapi/config/KzConfigStats.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/datum.h"
#include "tests/frame/frame_client.h"

namespace {

// The body of a transaction without a reply: 36's version and machine name, nothing for the others.
bool route_body(KzStream& stream, int code, const std::vector<std::string>& words) {
    if (code != 36) {
        return true;
    }
    if (words.size() != 2) {
        return false;
    }
    int version = std::atoi(words[0].c_str());
    string machine(words[1].c_str());
    return stream.route(version) && stream.route(machine);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: config_client PORT CODE [--kind=K] [--dgram] [VERSION MACHINE]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int code = std::atoi(argv[2]);
    int kind = KIND_COMMAND;
    bool dgram = false;
    std::vector<std::string> words;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--kind=", 0) == 0) {
            kind = std::atoi(a.c_str() + 7);
        } else if (a.rfind("--host=", 0) == 0) {
            MungeCredential::setLocalHost(a.c_str() + 7);
        } else if (a == "--dgram") {
            dgram = true;
        } else {
            words.push_back(a);
        }
    }
    const bool unanswered = code == 224 || code == 121 || code == 36 || code == 67;
    if (dgram) {
        Connection::setLocalKind(kind);
        string why;
        DatagramSendStream* d = Connection::openDatagram("127.0.0.1", port, &why);
        bool ok = d != nullptr && Connection::beginDatagram(*d, kz_route_word(kind, KIND_MASTER, code)) &&
                  route_body(*d, code, words) && d->endofrecord(1);
        delete d;
        std::printf(ok ? "sent\n" : "cannot send the datagram: %s\n", why.data());
        return ok ? 0 : 1;
    }
    frame_test::Client c;
    std::string why;
    if (!c.connectTcp(port, kind, &why)) {
        std::printf("no connection: %s\n", why.c_str());
        return 1;
    }
    if (!c.begin(code, kind, KIND_MASTER) || !route_body(c.stream(), code, words) || !c.send()) {
        std::printf("cannot send\n");
        return 1;
    }
    if (unanswered) {
        c.endTransmission();
        std::printf("sent\n");
        return 0;
    }
    if (code == 15) {
        Element* list = nullptr;
        bool got =
            c.reply() && (c.stream().decode(), Element::route_decode(c.stream(), list)) && list != nullptr;
        std::string line = "hosts";
        Vector<string> names;
        got = got && list->to_vector(names);
        for (int i = 0; got && i < names.size(); ++i) {
            line += std::string(" ") + names[i].data();
        }
        if (list != nullptr) {
            list->deallocate();
        }
        if (!got) {
            std::printf("no answer\n");
            return 1;
        }
        c.endTransmission();
        std::printf("%s\n", line.c_str());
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

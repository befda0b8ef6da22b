// Kelda_vipserver: our stand-in for a network's virtual-IP server (the client and its wire are
// kzrapi/net/TessaroVipClient.h). It keeps a pool of addresses and a netmask per network, given on its
// command line:
//
//     Kelda_vipserver -f --stream-port=N --no-config --state=FILE --pool=NETWORK/NETMASK/ADDR,ADDR,... ...
//
// Each address is free or held by a step; the server also remembers the step it last gave each address to,
// so that a restarting step may take its own addresses again (use) and no other's. What it holds and
// remembers is kept in the state file (one line "ADDRESS STEP-HOLDING-IT-OR-- LAST-STEP-OR--"), rewritten
// whole (a new file renamed over the old one) after each change and read back at start, so a restart of
// the server loses nothing. Only the cluster's root daemons (a job manager or an execution daemon, as
// their proved identity says) are served; any other sender is refused and logged.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/lib/SimpleVector.h"

class VipServer : public KzNetProcess {
public:
    VipServer();

    int initialize(int argc, char** argv) override;
    int startThreads() override;
    void usage() override;
    int transactionOrigin() override { return KIND_VIPSERVER; }

    // The operations; each answers 0 or a negative code with the reason in text.
    int netmask(const std::string& network, std::string& text);
    int freeAddresses(const std::string& network, SimpleVector<string>& out, std::string& text);
    int get(const std::string& network, int count, const std::string& step, SimpleVector<string>& out,
            std::string& text);
    int use(const std::string& network, const SimpleVector<string>& addresses, const std::string& step,
            std::string& text);
    int release(const std::string& network, const SimpleVector<string>& addresses, std::string& text);

private:
    struct Address {
        std::string address;
        std::string holder;
        std::string last;
    };
    struct Pool {
        std::string netmask;
        std::vector<Address> addresses;
    };

    bool parsePool(const char* text);
    bool loadState();
    bool saveState();
    Address* find(Pool& pool, const std::string& address);

    std::mutex lock_;
    std::map<std::string, Pool> pools_;
    std::string state_file_;
};

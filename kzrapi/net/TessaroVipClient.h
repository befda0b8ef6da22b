// TessaroVipClient: the client of a virtual-IP server, the keeper of one network's pool of virtual IP
// addresses that checkpointable parallel steps take (one per machine, one for the step's master, one for
// the job manager's alias) and take again when they restart from a checkpoint. KzCluster::findVipserver
// makes one from the configuration's VIPSERVER_LIST (NETWORK=HOST:PORT entries).
//
// Each call is one stream connection (the framework's handshake: the server sees the caller's proved
// identity and serves the cluster's root daemons only), one request and one answer record:
//
//   330 VipStatus   body: network (string)
//   331 VipNetmask  body: network (string)
//   332 VipGet      body: network (string), count (int), step id (string)
//   333 VipUse      body: network (string), addresses (Vector<string>), step id (string)
//   334 VipRelease  body: network (string), addresses (Vector<string>)
//   answer: result (int: 0 done, below 0 refused), text (string: the netmask of 331, else the reason of a
//   refusal), addresses (Vector<string>: those reserved by 332, the free ones of 330, else empty).
//
// A failure (no connection, no answer, a refusal) is thrown as a KzError whose text says which and why.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

class TessaroVipClient {
public:
    static constexpr int kStatus = 330;
    static constexpr int kNetmask = 331;
    static constexpr int kGet = 332;
    static constexpr int kUse = 333;
    static constexpr int kRelease = 334;

    TessaroVipClient(const string& network, const string& host, int port);

    // The server's host name (the routing table finds the interface that reaches it) and port.
    const string& name() const { return host_; }
    int port() const { return port_; }
    const string& network() const { return network_; }

    // Checks that the server answers; free, when given, receives the number of free addresses and
    // addresses, when given, the free addresses themselves.
    void status(int* free, SimpleVector<string>* addresses);
    // The netmask of the network's addresses.
    void getVipserverNetmask(string& netmask);
    // Reserves count addresses for the step and appends them to addresses.
    void get(int count, SimpleVector<string>& addresses, const char* stepId);
    // Reserves the given addresses for the step again (a restart): each must be free or the step's, and
    // the step's the last time it was given out.
    void use(const SimpleVector<string>& addresses, const char* stepId);
    // Gives the addresses back.
    void release(const SimpleVector<string>& addresses);

    // Parses one VIPSERVER_LIST entry "NETWORK=HOST:PORT"; false for any other text.
    static bool parseEntry(const string& entry, string& network, string& host, int& port);

private:
    // One request: writes the body, reads the answer; throws on any failure.
    void exchange(int code, const char* what, const SimpleVector<string>* send, int count, const char* stepId,
                  string* text, SimpleVector<string>* received);

    string network_;
    string host_;
    int port_;
};

// The status queries of other clusters' users that an inbound job manager of this cluster relays to the
// central manager: what the stand-in holds is answered. Only a job manager of this cluster (a daemon's
// credential of kind job manager) sends them; each is a QueryParms element with its routing, then the end
// of the record.
//
//   18 QueryClusters: answered one record: this cluster's record (a KzCluster element), then the integer
//      element 29.
//   32 QueryMachines: answered one record: every machine known (KzMachine elements: the execution
//      daemons' reports, then the job managers' records of machines no execution daemon reported, then
//      the machines of the configuration none of those names), then the integer element 29.
//   119 QueryClasses: answered one record: the names of the class stanzas of this cluster's configuration
//      (a vector of strings), then their maximum slots, free slots and constraints (vectors of ints, -1
//      each: the stand-in keeps no slots per class).
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "peers/negotiator/NegotiatorTx.h"

class KzMachine;

class Negotiator;

class RemoteQueryInboundTransaction : public CollectorInboundTransaction {
public:
    RemoteQueryInboundTransaction(int code, NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(code, s, m) {}
    int commandFilter() override { return jobManagerFilter(); }
    void do_command() override;

private:
    // The machines reported to the stand-in, then those of its configuration no report names.
    std::vector<Ref<KzMachine>> knownMachines();
};

template <int Code>
class RemoteQueryOf : public RemoteQueryInboundTransaction {
public:
    RemoteQueryOf(NetRecordStream* s, Machine* m) : RemoteQueryInboundTransaction(Code, s, m) {}
};

void register_remote_query_commands(Negotiator& negotiator);

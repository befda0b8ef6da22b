// QueryMachinesCmdOutboundTransaction (32, from the inbound job manager to this cluster's central
// manager): another cluster's query of this cluster's machines. Wire:
//   R (out) the query's parameters as an element; end of record
//   A (in)  one record: elements ended by an integer element; each KzMachine is taken, others passed over
// The command hears a QmachineReturnData. The rest is QueryStatusOutboundTransaction's.
#pragma once

#include "schedd/multicluster/QueryStatusOutboundTransaction.h"

class QueryMachinesCmdOutboundTransaction : public QueryStatusOutboundTransaction {
public:
    explicit QueryMachinesCmdOutboundTransaction(QueryParms* parms);

protected:
    ReturnData* readAnswer(const string& header) override;
    ReturnData* emptyAnswer() override;
    const char* sendingLine() const override {
        return "(ZIDORA)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to "
               "CM.\n";
    }
};

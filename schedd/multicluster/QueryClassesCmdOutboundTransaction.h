// QueryClassesCmdOutboundTransaction (119, from the inbound job manager to this cluster's central
// manager): another cluster's query of this cluster's job classes. Wire:
//   R (out) the query's parameters as an element; end of record
//   A (in)  one record: the class names (a vector of strings), then maximum slots, free slots and class
//           constraints (vectors of ints), each in the vector encoding (count, growth, elements)
// The command hears a QclassReturnData with the four lists and the names of the class stanzas of this job
// manager's configuration. The rest is QueryStatusOutboundTransaction's.
#pragma once

#include "schedd/multicluster/QueryStatusOutboundTransaction.h"

class QueryClassesCmdOutboundTransaction : public QueryStatusOutboundTransaction {
public:
    explicit QueryClassesCmdOutboundTransaction(QueryParms* parms);

protected:
    ReturnData* readAnswer(const string& header) override;
    ReturnData* emptyAnswer() override;
    const char* sendingLine() const override {
        return "(ZIDORA)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to "
               "CM.\n";
    }
};

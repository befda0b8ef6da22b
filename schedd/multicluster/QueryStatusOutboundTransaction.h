// QueryStatusOutboundTransaction: the base of the relays of another cluster's status queries from the
// inbound job manager to this cluster's central manager (clusters 18, machines 32, classes 119) or to a
// job manager of it (multicluster 141). Each attempt writes the query's parameters as an element and ends
// the record, then reads the peer's answer (the subclass's readAnswer) and sends it back to the command. The
// texts of failed attempts are kept over the retries and go with the answer; the result code is 0 at the
// start of every attempt. After six failed attempts the command gets the subclass's give-up answer with
// 8394-858.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

class QueryParms;
class RemoteCmdParms;
class ReturnData;

class QueryStatusOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    void do_command() override;
    int reInit(int attempts) override;
    // The answer after the last attempt (also when the relay cannot be queued).
    void giveUp();

    int resultCode = 0;
    // The texts of the failed attempts, kept over the retries.
    string messages;

protected:
    // name: the relay's class name, for its logs; peer: the word for the peer in the texts ("central
    // manager", "Schedd").
    QueryStatusOutboundTransaction(int code, QueryParms* parms, const char* name, const char* peer);

    // Reads the answer from its first record on: the return data to send, with a reference held for the
    // caller, or null after a failure, whose text it kept with fail or unreadable. header is the query's
    // road followed by ": ".
    virtual ReturnData* readAnswer(const string& header) = 0;
    // The empty return data of the give-up.
    virtual ReturnData* emptyAnswer() = 0;
    // The logged line of an attempt (none when empty).
    virtual const char* sendingLine() const { return ""; }
    // Whether a failed end of record is kept for the answer (only logged when not).
    virtual bool keepsEndOfRecordText() const { return true; }

    // Logs a failure's text and keeps it for the answer.
    void fail(const string& text);
    // The text of a part of the answer that could not be read (8394-859), result -5.
    void unreadable(const string& header, const char* part);
    // Sends data (rc, type 1, flags 1, cmd, the routing's address and the kept texts) to the command.
    void answer(ReturnData* data, int rc);

    const char* name_;
    const char* peer_;
};

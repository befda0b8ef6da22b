// ReturnData: the answer a job manager sends back to a command that waits on its listener (the submit
// command of a job that goes to another cluster): the outcome and texts for the user, addressed to the
// command's host and listening port. It travels from job manager to job manager (transaction 136) until
// the job manager of the command's cluster delivers it to the command.
//
// Fields: rc, the result (0 progress or success, below 0 a refusal or a give-up; 1 in a new record);
// desthostname and socketport, the command's host and listening port; cmd, the transaction code of the
// answered command (34 a submission, 143 a move, -1 none); type, the kind of data (0 a progress text, 1 an
// outcome); returnKind (0 from the target cluster, 1 from the command's own cluster); flags (1 in every
// answer a job manager builds); timestamp, seconds since the epoch at construction; jobId, the job it
// answers for; messages, the texts for the user, in order.
//
// Tagged form (type 341): 341001 rc, 341002 desthostname, 341003 socketport, 341004 cmd, 341005 type,
// 341006 return kind, 341007 flags, 341008 timestamp (ints but the host), 341009 job id, 341010 messages
// (strings). Fast form: the ten in that order.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/lib/Vector.h"

class ReturnData : public Context {
public:
    ReturnData();

    int sub_type() const override { return KZ_RETURN_DATA; }
    const char* type_name() const override { return "ReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // True for an outcome that ends the command's wait with a failure (a refusal or a give-up).
    bool failed() const { return type == 1 && rc < 0; }

    int rc = 1;
    string desthostname;
    int socketport = -1;
    int cmd = -1;
    int type = 0;
    int returnKind = 0;
    int flags = 0;
    int timestamp = 0;
    string jobId;
    string messages;
};

// CkptReturnData: the outcome of a checkpoint ordered by a command of another cluster, as the inbound job
// manager of the step's cluster returns it: the ReturnData fields (rc 0 a checkpoint that ended with
// result 0, -1 one that failed to start or ended with another result; type 1; cmd 135; return kind 0;
// flags 1) and the update it answers: the step id, the event (1 started, 2 ended and vacated, 3 ended, 4
// failed to start), the checkpoint's start and end times and its result code.
//
// Tagged form (type 343): the ReturnData items, then 343001 step id (string), 343002 event (int), 343003
// start time, 343004 end time (int64), 343005 checkpoint result code (int). Fast form: ReturnData's, then
// the five in that order.
class CkptReturnData : public ReturnData {
public:
    CkptReturnData() = default;
    int sub_type() const override { return KZ_CKPT_RETURN_DATA; }
    const char* type_name() const override { return "CkptReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    string stepId;
    int event = 0;
    long long startTime = 0;
    long long endTime = 0;
    int ckptReturnCode = 0;
};

// ModifyReturnData: the central manager's answer to a modification ordered by a command of another
// cluster, as the inbound job manager of the step's cluster returns it: the ReturnData fields (rc 0 the
// request went on, -2 the central manager refused it; type 1; flags 1) and the central manager's error
// answer unchanged: a list of ints, a list of strings and a second list of strings (empty from a central
// manager of protocol version 149 or below).
//
// Tagged form (type 344): the ReturnData items, then 344001 the ints, 344002 the strings, 344003 the
// second strings. Fast form: ReturnData's, then the three lists.
class ModifyReturnData : public ReturnData {
public:
    ModifyReturnData() = default;
    int sub_type() const override { return KZ_MODIFY_RETURN_DATA; }
    const char* type_name() const override { return "ModifyReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    Vector<int> ints{0, 5};
    Vector<string> strings{0, 5};
    Vector<string> strings2{0, 5};
};

// QJobReturnData: the jobs a job query of another cluster's command selected, as the inbound job manager
// of that cluster returns them: the ReturnData fields (rc 0 an answer, -5 the job manager or central
// manager asked could not be read, -3 the target host is no machine of that cluster; type 1; cmd 31, the
// query's transaction code; flags 1) and the jobs, in the order they were answered. The list holds a
// reference on each job.
//
// Tagged form (type 345): the ReturnData items, then 345001 the jobs (a ContextList of Job). Fast form:
// ReturnData's, then the list's fast form.
class QJobReturnData : public ReturnData {
public:
    QJobReturnData();
    int sub_type() const override { return KZ_QJOB_RETURN_DATA; }
    const char* type_name() const override { return "QJobReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int routeFastPath(KzStream& stream) override;

    // Appends a job (a reference taken).
    void addJob(Job* job);

    ContextList<Job> jobs;
};

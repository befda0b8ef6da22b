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
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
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

// QMclusterReturnData: another cluster's multicluster configuration, as a job manager of that cluster
// answered it (MultiClusterQuery, 141): the ReturnData fields (rc 0 an answer, -3 the target host is no
// machine of that cluster, -5 the answer was unreadable, -9 no job manager answered; type 1; cmd 141;
// flags 1), the answering cluster's own record followed by the clusters it lists, and the answering job
// manager's version line (empty from a peer that sends none). The list holds a reference on each record.
//
// Tagged form (type 346): the ReturnData items, then 346001 the records (a ContextList of KzMCluster),
// 346002 the version line. Fast form: ReturnData's, then the list's fast form and the version line.
class QMclusterReturnData : public ReturnData {
public:
    QMclusterReturnData();
    int sub_type() const override { return KZ_QMCLUSTER_RETURN_DATA; }
    const char* type_name() const override { return "QMclusterReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // Appends a record (a reference taken).
    void addCluster(KzMCluster* cluster);

    ContextList<KzMCluster> clusters;
    string version;
};

// QclusterReturnData: another cluster's cluster records, as its central manager answered a cluster query
// (18): the ReturnData fields (rc 0 an answer, -5 the answer was unreadable, -9 the central manager did not
// answer; type 1; cmd 18; flags 1) and the records, each with the central manager the answering job
// manager uses. The list holds a reference on each record.
//
// Tagged form (type 347): the ReturnData items, then 347001 the records (a ContextList of KzCluster). Fast
// form: ReturnData's, then the list's fast form.
class QclusterReturnData : public ReturnData {
public:
    QclusterReturnData();
    int sub_type() const override { return KZ_QCLUSTER_RETURN_DATA; }
    const char* type_name() const override { return "QclusterReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int routeFastPath(KzStream& stream) override;

    // Appends a record (a reference taken).
    void addCluster(KzCluster* cluster);

    ContextList<KzCluster> clusters;
};

// QmachineReturnData: another cluster's machines, as its central manager answered a machine query (32):
// the ReturnData fields (rc and cmd 32 as QclusterReturnData's) and the machines, in the order they were
// answered. The list holds a reference on each machine.
//
// Tagged form (type 348): the ReturnData items, then 348001 the machines (a ContextList of KzMachine). Fast
// form: ReturnData's, then the list's fast form.
class QmachineReturnData : public ReturnData {
public:
    QmachineReturnData();
    int sub_type() const override { return KZ_QMACHINE_RETURN_DATA; }
    const char* type_name() const override { return "QmachineReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int routeFastPath(KzStream& stream) override;

    // Appends a machine (a reference taken).
    void addMachine(KzMachine* machine);

    ContextList<KzMachine> machines;
};

// QclassReturnData: another cluster's job classes (119): the ReturnData fields (rc 0 an answer, -5 a list
// was unreadable; type 1; cmd 119; flags 1), the classes its central manager knows with their slots
// (classNames, maximumSlots, freeSlots, classConstraints, one entry per class), and the names of the class
// stanzas of the answering job manager's configuration (localClassNames).
//
// Tagged form (type 349): the ReturnData items, then 349001 classNames (strings), 349002 maximumSlots,
// 349003 freeSlots, 349004 classConstraints (arrays of decimal texts), 349005 localClassNames (strings).
// Fast form: ReturnData's, then the five lists.
class QclassReturnData : public ReturnData {
public:
    QclassReturnData() = default;
    int sub_type() const override { return KZ_QCLASS_RETURN_DATA; }
    const char* type_name() const override { return "QclassReturnData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    Vector<string> classNames{0, 5};
    Vector<int> maximumSlots{0, 5};
    Vector<int> freeSlots{0, 5};
    Vector<int> classConstraints{0, 5};
    Vector<string> localClassNames{0, 5};
};

// CopyOutputFilesOutboundTx (58 "CopyOutputFilesCmd"): a job from another cluster has ended here; its
// cluster output files go back to a job manager of the submitting cluster over the link (the multicluster
// queue of each candidate in turn: that cluster's job managers, getRemoteScheddList).
//
// Wire: the job (Element), end of record; the receiver's int acknowledgement (1 taken, 2 refused); per
// output file the relay's records (UserProxyProcess.h); the receiver's final acknowledgement 1 when every
// file arrived. Only then are the files marked as copied back, so that the copies here are deleted with the
// job's spool files; a file refused on the way, a failure, a refusal or a give-up keeps them. Every final
// outcome ends the job here (its spool files removed, its record terminated); the owner is mailed on the
// submitting cluster of a success, a failure and a give-up. A lost acknowledgement or a failed send of the
// job retries the candidate (5 retries), then the next one.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/net/TransAction.h"

class JobStore;
class ScheddJob;
class Spool;

class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    CopyOutputFilesOutboundTx(ScheddJob* job, const SimpleVector<string>& candidates, JobStore& store,
                              Spool& spool);
    ~CopyOutputFilesOutboundTx() override;

    void do_command() override;
    int reInit(int attempts) override;

    // Queues the transaction on the multicluster queue of the current candidate; false (logged) when it
    // cannot.
    bool queueOnCurrent();

    int retries = 0;
    int retryLimit = 5;

private:
    // The job's spool files removed and its record terminated, once.
    void cleanupJob();
    // The text mailed to the owner on the submitting cluster.
    void mailOwner(const string& text);

    SimpleVector<string> candidates_;
    Ref<ScheddJob> job_;
    JobStore& store_;
    Spool& spool_;
    string id_;
    int index_ = 0;
    bool cleaned_ = false;
};

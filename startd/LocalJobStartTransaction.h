// LocalJobStartTransaction (157): a start order that came down the tree of execution daemons (tree message
// 103), carried out on the local machine's in-process queue without the framework's control lock.
//
// The job of the order is the whole job as the job manager sent it; this node keeps only what it needs: the
// job is copied through a memory buffer and the copy is trimmed (enableRoute) to this machine and the nodes
// that use it. The first machine of the step keeps the whole step: its starter starts the step's tasks on
// every machine and needs all of them. The trimmed step takes its place in the tree (parent, children,
// level) and goes the road of every start order: initialised, accepted, entered into the starter table,
// started.
//
// The tree receiver that delivered the order waits on its semaphore for the delivery result, which the
// transaction posts once the step is entered (or refused), before the starter is started; the result: 1
// taken, 4 the job cannot be copied or has no step, 128 not started (answer 0), 256 refused (answer -1).
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/Semaphore.h"

class LocalJobStartTransaction : public OutboundTransAction {
public:
    // The step's place in the tree as the order's communique gives it (parent: the proved sender's host).
    struct TreePlace {
        string parent;
        int children = 0;
        int level = 0;
        // The destinations below this node, in the communique's order.
        std::vector<string> below;
    };

    // Holds a reference on job; result and done stay the caller's (done is posted exactly once).
    LocalJobStartTransaction(Semaphore* done, Job* job, const string& step_id, int* result, TreePlace place);
    ~LocalJobStartTransaction() override;

    void do_command() override;
    // 1 for every element this node keeps of the job (see above), 0 for the others.
    int enableRoute(Element* e) override;
    void set_thread_control() override;
    // A start order is carried out once.
    int reInit(int) override { return 0; }

    // The copy of job trimmed to local (a machine name): a new job with a reference for the caller, or null
    // when it cannot be copied. keep_all leaves every machine and node.
    static Job* trimmedCopy(Job& job, const string& local, bool keep_all);
    // Whether local is the first machine of step.
    static bool firstMachineOf(Step& step, const string& local);

private:
    void post(int value);

    Semaphore* done_;
    Ref<Job> job_;
    string step_id_;
    int* result_;
    TreePlace place_;
    Ref<Job> trimmed_;
    bool posted_ = false;
    // enableRoute's view: the local machine's name, and whether this node keeps everything.
    string local_;
    bool keep_all_ = false;
};

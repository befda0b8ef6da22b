// KwStep: the job manager's step, the class its step factory makes (KwStep::createKwStep), so every step
// decoded or built inside the job manager is one. It adds to the framework's Step the step-cluster list of
// a scale-across step (the clusters with their KwClusterAttribute), the scale-across wait timer, the
// checkpoint coordination flags and the virtual interface of a checkpointable parallel step, and the class
// checks run when a job from another cluster is taken into this one.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/AttributedList.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/thread/Semaphore.h"
#include "schedd/KwClusterAttribute.h"

class Timer;
class KzStanza;

// Specifications of the job manager's step items.
constexpr KZ_Specification KZ_STEP_CLUSTER_JOB_MAPS = 40120;
constexpr KZ_Specification KZ_STEP_CLUSTERS = 40121;
constexpr KZ_Specification KZ_STEP_MAPPED_MACHINES = 40123;
constexpr KZ_Specification KZ_STEP_MAPPED_INITIATORS = 40124;
constexpr KZ_Specification KZ_STEP_CLUSTER_ATTRIBUTES = 40126;

class KwStep : public Step {
public:
    using StepClusterList = AttributedList<KzMCluster, KwClusterAttribute>;
    using cluster_cursor_t = StepClusterList::cursor_t;

    // The command words the step's encoder tells apart.
    static constexpr unsigned int CLUSTER_ROUTE = 0x26000000;
    static constexpr unsigned int SEND_ALL_JOBS_ROUTE = 0x23000019;
    static constexpr unsigned int QUERY_ROUTE = 0x2100001f;

    KwStep() = default;
    ~KwStep() override;

    const char* type_name() const override { return "KwStep"; }

    // The job manager's step allocator (Step::_allocFcn).
    static Step* createKwStep();

    int decode(KZ_Specification specification, KzStream& stream) override;
    int encode(KzStream& stream) override;

    // The step-cluster list (null for a step that has none yet); getStepClusters makes it on first use.
    StepClusterList* stepClusters() const { return step_clusters_; }
    StepClusterList& getStepClusters();
    // Resets / advances the cursor and answers the cluster there; null at the end or without a list.
    KzMCluster* firstStepCluster(cluster_cursor_t& cursor) const;
    KzMCluster* nextStepCluster(cluster_cursor_t& cursor) const;
    // The attribute at the cursor (null without a list or off the end).
    KwClusterAttribute* clusterAttribute(cluster_cursor_t& cursor) const;
    // The step cluster named name, the cursor left on it; null when absent.
    KzMCluster* stepCluster(const string& name, cluster_cursor_t& cursor) const;
    // Adds a cluster with a new attribute unless it is a step cluster already (answers its attribute in
    // both cases). By name: one of this cluster's remote clusters, nothing for a name it does not know.
    KwClusterAttribute* addStepCluster(KzMCluster* cluster);
    void addStepCluster(const string& name);
    void addStepClusters(const std::vector<KzMCluster*>& clusters);
    void addStepClusters(const std::vector<string>& names);
    // Removes a step cluster (by object, or the first of that name) with its references; nothing when
    // absent. removeAllStepClusters keeps the empty list.
    void removeStepCluster(KzMCluster* cluster);
    void removeStepCluster(const string& name);
    void removeStepClusters(const std::vector<KzMCluster*>& clusters);
    void removeStepClusters(const std::vector<string>& names);
    void removeAllStepClusters();
    // Writes the state into every step cluster's copy of the state.
    void markClusterStates(state_code state);
    // Cancels the scale-across wait timer when one is set.
    void cancelSATimer();
    // After a step was read back: drops every step cluster whose attribute never received a job map.
    void prepareStepClusters();
    // True when every step cluster reported the step's own dispatch time.
    bool matchingDispatchTimes() const;
    // Puts the master task's machine first in the step's machine list and in every step cluster's set.
    void moveMasterMachineToFront();
    // While one is alive on a thread, the steps it encodes leave their step clusters out (the history
    // file's records, which readers outside the job manager decode).
    class WithoutStepClusters {
    public:
        WithoutStepClusters();
        ~WithoutStepClusters();
        WithoutStepClusters(const WithoutStepClusters&) = delete;
        WithoutStepClusters& operator=(const WithoutStepClusters&) = delete;

    private:
        bool saved_;
    };
    // Drops the step's dispatch data: each step cluster's machines, state copy and reported resources,
    // then the framework step's machine assignment.
    void removeDispatchData() override;

    // Class checks of a step taken in from another cluster.
    void applyClassDefaultResources();
    bool validWallClockLimit(string& message);
    bool validClass(string& message);
    // The class stanza of the step's class, or null.
    KzStanza* jobClass() const;

    // A readable dump of the step (the SIGHUP step dump).
    void printMe(std::ostream& out);

    bool isScaleAcross() const;

    int movespoolMachineCount() const { return movespool_machine_count_; }
    void movespoolMachineCount(int v) { movespool_machine_count_ = v; }
    bool ckptOrdered = false;
    bool signalledDuringCkpt = false;
    bool completionDeferred = false;
    int deferredCompletionState = STATE_COMPLETED;
    bool ckptInProgress = false;
    bool vacateAndHold = false;
    // Set by an accepted checkpoint-and-hold or checkpoint-and-flush order: a step whose machines all
    // complete while one of them is set is vacated (and held) instead of completed.
    bool holdAfterCkpt = false;
    bool vacateAfterCkpt = false;
    // Set by a cancel that came while a checkpoint ran: the checkpoint's outcome removes the step.
    bool terminateAfterCkpt = false;
    // The number of the checkpoint order under way (each accepted order takes the next), and the bound on
    // its silence: action runs once, seconds after the order, on the timer thread (a later order's
    // bound replaces an earlier one's).
    int ckptOrderSerial = 0;
    // The start time of the checkpoint under way as its start update gave it (0: none seen), and whether
    // an order was sent whose checkpoint has not reported its start: an end naming another start is the
    // execution daemon's repeat of an earlier checkpoint.
    long long ckptStartTime = 0;
    bool ckptAwaitingStart = false;
    void armCkptTimeout(int seconds, std::function<void()> action);
    // Guards the step's spooled executable: its sender to the starter holds it shared, the spool clean-up
    // exclusively while it removes the file.
    Semaphore executableLock{1, 0, 0};
    // The virtual addresses of a checkpointable parallel step (schedd/ckpt/VirtualAddresses.cpp). Such a
    // step (checkpoint = yes or interval, a parallel job) takes one address per machine, one for its
    // master and one for the job manager's alias from its network's virtual-IP server when it starts, the
    // same ones again when it restarts from a checkpoint, and gives them back when it ends, is vacated or
    // rejected; the execution daemon sends its checkpoint orders through the master of its master host
    // (StepVars::CKPT_VIRTUAL_MASTER, which the start sets). Each answers 0 or -1 with the reason in err.
    bool usesVirtualAddresses() const;
    bool restartsFromCkpt() const;
    // The directory the two files go into: the step's checkpoint file path followed by ".vip".
    string ckptSubdir() const;
    int addPolyFoldVirtualInfo(string& tmpPath, string& err);
    static int writeVipFile(const string& tmpPath, const string& ckptSubdir, const string& owner,
                            string& err);
    int createPolyFoldJobIdFile(string& tmpPath, string& err);
    static int writePolyFoldJobIdFile(const string& tmpPath, const string& ckptSubdir, const string& owner,
                                      string& err);
    int addPolyFoldVirtualRestartInfo(string& err);
    int addPolyFoldJobIdInfo(string& err);
    void releaseVirtualAddresses();
    int polyfold_set_and_mount_schedd_virtual_interface(const string& address, const string& netmask);
    int polyfold_unmout_schedd_virtual_interface();
    void polyfold_get_and_set_interface_name(const string& vipserver);
    // The job manager's alias address, its prefix length and the interface it is on.
    string virtualInterfaceAddress;
    int virtualInterfacePrefix = 32;
    string virtualInterfaceName;
    // The spool directory whose "vip" subdirectory holds the files being made (the daemon sets it at each
    // configuration; empty: the configuration's SPOOL).
    static void vipSpoolDirectory(const string& dir);
    static string vipSpoolDirectory();

private:
    void releaseAddressesAt(const string& network, SimpleVector<string>& addresses, const char* fn);
    static int copyToCkptSubdir(const string& tmpPath, const string& ckptSubdir, const string& owner,
                                const char* name, bool makeDirectory, string& err);
    bool readOwnersFile(const string& path, string& text, string& err);
    // The alias from the stored step (vipAlias) when this process has not mounted it.
    void recallAlias();

    StepClusterList* step_clusters_ = nullptr;
    Context* sa_wait_context_ = nullptr;
    Timer* sa_wait_timer_ = nullptr;
    Timer* ckpt_timer_ = nullptr;
    int movespool_machine_count_ = 0;
};

// A limit in seconds as the job manager's messages show it: "unlimited" for a negative value, else
// [days+]hh:mm:ss.
string format_time_limit(long long seconds);

// The stanza of the class, else the "default" class stanza (made with the built-in defaults when the
// configuration has none); never null once a configuration is installed.
KzStanza* class_stanza(const string& class_name);

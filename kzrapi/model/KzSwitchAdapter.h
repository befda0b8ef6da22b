// KzSwitchAdapter: an adapter of a switch network, whose windows carry the switch tables of parallel
// steps. Besides an adapter's values it keeps the windows whose switch table could not be unloaded, as the
// starters report them (windowFailure), until the adapter is recovered (clearWindowFailures).
//
// Its recorded state is what its last refresh (record_status) found: one value per window (1 usable, 0
// its table could not be unloaded), the network id, the logical id and the number of windows, and the
// list of available windows (read under the adapter's "Adapter Window List" lock). The adapters are
// simulated: a refresh takes the configured windows and ids (configure) and the window failures; a window
// that a step holds is not available.
//
// Windows. The adapter has a set of window ids (setWindows; none set: every id is a window). A step's
// network table names, in its rows whose adapter id is this adapter's switchAdapterId, the window of each
// task (the row's usageInt1). Loading the table holds those windows for the step; a window held by another
// step (unless that step was preempted) or a failed window refuses the load. Unloading or freeing gives them
// back; a failed window cannot be unloaded. Every table operation answers 0, or non-zero with the reason in
// its error text.
//
// The stand-in's files (the execution daemon names them, setFiles). The state file holds one line per window,
// "<id> <state> <holder>" with state free, held, preempted or failed and holder the step id or "-"; it is
// replaced atomically (a new file renamed over it) at each change and read when the adapter is given it, so
// windows a step held before a restart stay held until that step consumes them again. record_status reads
// it again, so an edit from outside is what the next refresh sees. The control file, read before each
// operation, makes operations fail or marks windows failed, one order a line:
//   fail <allocate|load|unload|disable|enable> <N> <text>   the Nth such operation fails with the text
//   failed <window> ...                                      those windows fail
// The counts start again, and the failed lines are applied once, each time the file's content changes.
//
// Allocation (allocateResources) gives a task instance the lowest free window (or one of a preempted step)
// and holds it for the request's step at once, so that the tasks of one build get distinct windows.
//
// Failures. A window failure (the starter's report, or an unload that meets a failed window) is reported to
// the process's failure listener (the execution daemon's adapterFailure); restoreWindows makes the failed
// windows that no step holds any more usable again and, once none is left failed, reports the recovery.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kzrapi/model/KzAdapter.h"

template <typename T>
class SimpleVector;

class KzSwitchTable;
struct KzNetworkReq;
struct KzAdapterUsage;

// Specification numbers of a switch adapter's own items (after the adapter's 66001-66008).
constexpr KZ_Specification KZ_SWITCH_ADAPTER_NETWORK_ID = 67001;
constexpr KZ_Specification KZ_SWITCH_ADAPTER_ID = 67002;
constexpr KZ_Specification KZ_SWITCH_ADAPTER_TYPE = 67003;
constexpr KZ_Specification KZ_SWITCH_ADAPTER_WINDOWS = 67004;

class KzSwitchAdapter : public KzAdapter {
public:
    KzSwitchAdapter() = default;
    explicit KzSwitchAdapter(const string& adapter_name) : KzAdapter(adapter_name) {}

    int sub_type() const override { return KZ_SWITCH_ADAPTER; }
    const char* type_name() const override { return "KzSwitchAdapter"; }
    int isKindOf(int type) const override { return type == KZ_SWITCH_ADAPTER || type == KZ_ADAPTER; }

    // Wire form: the adapter's items, then network id, adapter id, type and the windows ("<id> <state>"
    // texts, ascending). A received adapter keeps the sender's window states (receivedWindows).
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return KzAdapter::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;
    // "<id> <state>" per window, ascending: this adapter's own, or what a sender reported.
    std::vector<std::string> windowStates() const;

    // The stand-in's state and control files (empty: none). The state file is read now when it exists,
    // else written. 0, or -1 when an existing state file cannot be read (the adapter keeps its state).
    int setFiles(const std::string& state_path, const std::string& control_path);
    const std::string& stateFile() const { return state_path_; }
    // The failed windows that the step holds on each switch adapter whose state file,
    // "switch.<adapter>.state", lies in the directory, by adapter name in ascending order; read only (the
    // starter's view of its step's windows at the step's end).
    static std::vector<std::pair<std::string, std::vector<int>>> failedWindowsOfStep(
        const std::string& directory, const std::string& step_id);
    // Gives the request's task instance a window: 1 and the usage filled, 0 when none is free or the control
    // file fails the allocation (the reason in lastError()).
    virtual int allocateResources(const KzNetworkReq& request, KzAdapterUsage& usage);
    string lastError() const;

    // Takes in windows whose switch table could not be unloaded; error is the reason the reporter gave
    // (may be empty). 0.
    virtual int windowFailure(const SimpleVector<int>& windows, const string& error);
    // The same without the report to the failure listener.
    int recordWindowFailure(const SimpleVector<int>& windows, const string& error);
    // The failed windows, in ascending order.
    std::vector<int> failedWindows() const;
    void clearWindowFailures();

    // The configured windows (0 and up) and ids of the adapter.
    void configure(int windows, long long network_id, long long logical_id);
    // Refreshes the recorded state: 0, or non-zero with the reason in error (the state is then kept).
    virtual int record_status(string& error);
    // The recorded state (see above).
    int resourceCount() const;
    int resourceValue(int index) const;
    long long recordedNetworkId() const;
    long long logicalId() const;
    long long windowCount() const;
    std::vector<int> availableWindows() const;

private:
    mutable std::mutex m_;
    int configured_windows_ = 0;
    long long configured_network_id_ = 0;
    long long configured_logical_id_ = 0;
    std::vector<int> window_values_;
    long long recorded_network_id_ = 0;
    long long logical_id_ = 0;
    long long window_count_ = 0;
    mutable Semaphore window_list_lock_{1, 0, 0};
    std::vector<int> available_windows_;

public:
    uint64_t networkId() const { return network_id_; }
    void networkId(uint64_t id) { network_id_ = id; }
    int switchAdapterId() const { return switch_adapter_id_; }
    void switchAdapterId(int id) { switch_adapter_id_ = id; }
    int switchAdapterType() const { return switch_adapter_type_; }
    void switchAdapterType(int type) { switch_adapter_type_ = type; }

    void setWindows(const std::vector<int>& ids);
    // The windows that no step holds and that have not failed, ascending.
    void getAvailableWidList(std::vector<int>& out) const;
    // The step holding window id (empty: none).
    string windowHolder(int id) const;

    virtual int loadSwitchTable(const string& step_id, KzSwitchTable* table, string& error);
    virtual int unloadSwitchTable(const string& step_id, KzSwitchTable* table, string& error);
    // Holds the table's windows for the step again (after a restart of the daemon): as a load.
    virtual int consumeSwitchTable(const string& step_id, KzSwitchTable* table, string& error);
    // The step's windows may be taken by the step that preempts it (until clearPreemptedResources).
    virtual int preemptSwitchTable(const string& step_id, KzSwitchTable* table, string& error);
    // Gives back the step's windows of the table, failed or not.
    virtual int freeSwitchTable(const string& step_id, KzSwitchTable* table, string& error);
    // 3 enable, 5 disable, 6 may they be disabled: 0, or 1 when a window of the table has failed.
    virtual int actSwitchTable(KzSwitchTable& table, int action);
    // Every table of a step must be loaded for the step to run.
    virtual int allSwitchTablesRequired() const { return 1; }
    void clearPreemptedResources();
    // See above: the number of windows still failed.
    int restoreWindows();
    // Forgets the failed windows without a report.
    void resetBadWindows();

    // The process's listener of failures (failed 1) and recoveries (failed 0); null: none.
    using FailureListener = void (*)(KzSwitchAdapter* adapter, int failed);
    static void setFailureListener(FailureListener listener);

private:
    // The ids of the table's windows on this adapter.
    std::vector<int> tableWindows(const KzSwitchTable& table) const;
    int hold(const string& step_id, KzSwitchTable* table, string& error, const char* what);
    void report(int failed);
    // Under m_: the state file written (atomically) / read; the control file read when it changed; and
    // whether the next operation of that kind fails (error set).
    void persistLocked();
    int loadStateLocked();
    void readControlLocked();
    bool controlFailsLocked(const char* op, string& error);
    std::string stateName(int window) const;

    std::string state_path_;
    std::string control_path_;
    std::string control_text_;
    std::map<std::string, int> op_counts_;
    std::vector<std::string> received_windows_;

    std::set<int> failed_windows_;
    string last_error_;
    uint64_t network_id_ = 0;
    int switch_adapter_id_ = 0;
    int switch_adapter_type_ = 0;
    std::set<int> windows_;
    std::map<int, std::string> holders_;
    std::set<std::string> preempted_;
};

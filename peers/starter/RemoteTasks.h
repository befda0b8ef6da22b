// RemoteTasks: the tasks of a parallel step on the step's other machines, as the starter on the step's
// first machine drives them.
//
// For each other machine the starter asks that machine's execution daemon for SpawnParallelTaskManager
// (130) with the step id, as root speaking as a starter; the daemon there hands the connection to the
// step's own starter on that machine (or answers -8 when it holds no such step). From then on the two
// starters speak on the connection:
//   the machine's starter: one XDR int record, 1 (it takes the order) or -9 (its step has ended)
//   the first machine's starter: one XDR int record, 1 (start the tasks) or 0 (they will not start: the
//   step ends there)
//   the machine's starter: its task manager's lines ("tasks <n> <pid>...", "exit <pid> <wait status>" for
//   each task as it ends, "end"), then it closes the connection.
// The first machine's starter ends the step there with a stop record (one XDR int record, 0) before it
// closes the connection: the machine's tasks end with the step. A connection that closes without it lost
// the first machine's starter: the machine's tasks wait a while (the parallel recovery window) for a recovery
// starter there, whose SpawnParallelTaskManager takes them over (the lines are told again from "tasks"),
// and end when none comes.
//
// All of it runs on the starter's step thread: the connections are read without blocking on each pass of
// the step's wait.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace starter {

// One XDR int record written to or read from a plain descriptor (record mark, then the int). Reading
// waits at most timeout_ms; false on a time-out, an end of file or a malformed record.
bool write_int_record(int fd, int value);
bool read_int_record(int fd, int& value, int timeout_ms);
// One whole XDR record (its fragments joined, at most 64 KiB), waiting at most timeout_ms for each part.
bool read_record(int fd, std::string& bytes, int timeout_ms);
// Reads an XDR string, then an XDR int, from a record's bytes.
bool parse_string_and_int(const std::string& bytes, std::string& text, int& value);

}  // namespace starter

class RemoteTasks {
public:
    // The answers on the connection.
    static constexpr int kTakesOrder = 1;
    static constexpr int kNoStep = -8;
    static constexpr int kStepEnded = -9;

    struct Node {
        std::string host;
        int fd = -1;
        // Lines read so far, up to the last incomplete one.
        std::string pending;
        bool reported_tasks = false;
        int task_count = 0;
        std::vector<std::pair<int, int>> exits;
        bool over = false;
        // Why the node's tasks did not run to their end (empty when they did).
        std::string failure;
        // The connection broke off before "end" (its starter is gone): since when, and the last attempt
        // to order the tasks again (seconds of the monotonic clock); 0 while connected.
        long long lost_since = 0;
        long long last_try = 0;
    };

    RemoteTasks() = default;
    ~RemoteTasks();
    RemoteTasks(const RemoteTasks&) = delete;
    RemoteTasks& operator=(const RemoteTasks&) = delete;

    // Orders the step's tasks on each host through its execution daemon (go false: tells each host that
    // they will not start, which ends the step there). A host that cannot be reached or refuses is tried
    // again for a while. False with the reason when a host could not be given the order (the hosts that got
    // it keep their connection until closeAll).
    bool start(const std::string& step_id, const std::vector<std::string>& hosts, bool go, std::string& why);
    // Reads what the connections have, waiting at most timeout_ms for something to arrive. A host whose
    // connection broke off before its tasks' end (its starter is gone) is ordered again once a second, for
    // a recovery starter there to take its tasks over (the lines start again from "tasks"), and counts as
    // failed when none has taken the order within the retake window (setRetakeWindow, 60 seconds unless
    // set) or its daemon answers that the step has no starter there any more.
    void poll(int timeout_ms);
    void setRetakeWindow(int seconds) { retake_seconds_ = seconds > 0 ? seconds : 60; }
    // True when every host's tasks have ended (or its connection is gone).
    bool over() const;
    // Closes every connection still open: the tasks still running there end.
    void closeAll();
    bool empty() const { return nodes_.empty(); }
    const std::vector<Node>& nodes() const { return nodes_; }

    // The wait status that stands for the hosts' tasks: the first that failed, else 0; failed is set when
    // a host's tasks did not run to their end, with the reason.
    int result(bool& failed, std::string& why) const;

private:
    // One line of a host's task manager.
    void take_line(Node& node, const std::string& line);
    void drop(Node& node, const std::string& why);
    // Orders the tasks of the hosts whose connection broke off again (see poll).
    void retake();

    std::vector<Node> nodes_;
    std::string step_id_;
    int retake_seconds_ = 60;
};

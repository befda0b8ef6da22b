// Kelda_negotiator and the resource manager stand-in (test_resmgr) as real processes with a private munged:
// the test sends them what a job manager sends, over the frame's outbound connections (Connection.h), and
// reads their answers and logs.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

namespace {

// Bounds both the polling of the log and a read on a connection; the latter is set in whole
// seconds, 15000 / 1000 = 15.
constexpr int kWaitMs = 15000;

// The job manager's side of one connection.
class JobManagerLink {
public:
    // The kind is handed to Connection, not kept in the link, and begin() reads it back from
    // there. A test that holds two links at once therefore opens them with the same kind.
    bool open(int port, int kind) {
        Connection::setLocalKind(kind);
        string reason;
        stream_.reset(Connection::openStream("127.0.0.1", port, nullptr, &reason));
        why_ = reason.data();
        return stream_ != nullptr;
    }
    // The route word of a transaction to the central manager (or another kind), as the first item.
    bool begin(int code, int destination = KIND_CENTRAL_MANAGER) {
        // The same word is given to the stream as its command and routed as the first item, so the
        // body must follow in the same record, ended by send().
        unsigned int word = kz_route_word(Connection::localKind(), destination, code);
        stream_->encode();
        stream_->set_command(word);
        return stream_->route(word);
    }
    bool send() { return stream_->endofrecord(1); }
    template <class T>
    bool answer(T& value) {
        // The stream turns from writing to reading, and skiprecord() moves to the start of the
        // next record before the value is read. False also covers a connection closed without an
        // answer, which the broken report cases rely on.
        stream_->decode();
        return stream_->skiprecord() && stream_->route(value);
    }
    void close() {
        // Ends the conversation with a bare code 0 record before the stream is dropped. Its result
        // is ignored, since the link goes away in either case, and a link that never opened sends
        // nothing.
        if (stream_ != nullptr && begin(0)) {
            send();
        }
        stream_.reset();
    }
    ClientStream& stream() { return *stream_; }
    const std::string& why() const { return why_; }

private:
    std::unique_ptr<ClientStream> stream_;
    std::string why_;
};

// The job manager's machine record as it buffers it: the machine routed as an Element on an in-memory
// record stream with the collector's command word, record marks included.
std::vector<unsigned char> machine_record(const char* name, int total_steps) {
    KzMachine m(name);
    m.set_schedd_total_steps(total_steps);
    m.set_schedd_count(KzMachine::SC_IDLE, total_steps);
    MemoryStream out;
    // The low byte 0x13 is 19, the code send_machine() begins its transaction with.
    out.set_command(0x23000013);
    Element* e = &m;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(out.route(e) && out.endofrecord(1));
    return out.bytes();
}

// The bytes are taken by value because datum points at writable memory; the copy lives until the
// record has been sent.
bool send_machine(JobManagerLink& link, std::vector<unsigned char> bytes) {
    datum d{reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
    return link.begin(19) && link.stream().route(&d) && link.send();
}

// A job with steps 0 .. steps-1, routed as the job manager reports it, then the ending integer (none when
// ending is 0).
bool send_job(JobManagerLink& link, const char* id, int steps, int ending = 9) {
    Job job;
    job.id(id);
    job.name("test");
    for (int i = 0; i < steps; ++i) {
        auto* s = new Step();
        s->number(i);
        // Step ids extend the job's id: "node1.7" with 2 steps gives node1.7.0 and node1.7.1.
        s->id(string(id) + "." + to_string(i));
        job.addStep(s);
    }
    Element* e = &job;
    if (!link.begin(7) || !link.stream().route(e)) {
        return false;
    }
    // With ending 0 the record closes straight after the job, so the reader finds nothing where
    // the integer belongs; another value such as 8 is readable but wrong.
    if (ending != 0) {
        IntegerElement end(ending);
        Element* n = &end;
        if (!link.stream().route(n)) {
            return false;
        }
    }
    return link.send();
}

// The port of the log line "Listening on port N (<name> listener).", -1 when there is none.
int listening_port(const std::string& log, const std::string& name) {
    // Finds the listener's name first and then searches backwards, so that with several listeners
    // the nearest port before the name is taken. "Listening on port " is 18 characters long, and
    // atoi stops at the space after the number.
    size_t at = log.find(" (" + name + " listener).");
    size_t start = at == std::string::npos ? at : log.rfind("Listening on port ", at);
    return start == std::string::npos ? -1 : std::atoi(log.c_str() + start + 18);
}

// Runs one peer process per test, with its own directory, log and ports, while munged is shared by
// the suite. The order is fixed: SetUp() names the files, start() spawns the process and waits for
// its ready line, and the ports are then read from the log.
class PeerProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::SuiteMunged::start();
        // Both suite names below are aliases of this class, so this setup can run twice in one
        // program; the thread is adopted only the first time.
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
        register_machine_allocators();
        register_status_allocators();
        register_job_allocators();
        // An answer that does not come fails the test within its wait instead of after the default 300 s.
        Connection::io_timeout_s = kWaitMs / 1000;
    }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the stand-ins serve daemons only, and the test's client proves itself a daemon as root");
        ASSERT_TRUE(dir_.made());
        log_ = dir_.file("peer.log");
        out_ = dir_.file("peer.out");
        // Log lines are expected to name the sender by this host name, although the links connect
        // to 127.0.0.1.
        host_ = MungeCredential::localHost().data();
    }
    void TearDown() override {
        // The process is stopped before its files are printed, so the output shown is all it
        // wrote.
        harness::kill_and_reap(pid_);
        if (HasFailure()) {
            std::cerr << "--- log ---\n"
                      << log() << "--- output ---\n"
                      << harness::read_file(out_) << "--- end\n";
        }
    }

    // Starts program with the options; waits for the line that says it is ready.
    void start(const char* program, std::vector<std::string> options, const std::string& ready) {
        std::vector<std::string> words = {program, "-f", "--munge-socket=" + harness::SuiteMunged::socket()};
        words.insert(words.end(), options.begin(), options.end());
        pid_ = harness::spawn(words, out_);
        ASSERT_GT(pid_, 0);
        // The program's output goes with the failure because a program that dies early may not
        // have written a log.
        ASSERT_TRUE(logged(ready)) << harness::read_file(out_);
    }
    void startNegotiator(std::vector<std::string> options) {
        options.insert(options.end(),
                       {"--no-config", "--log=" + log_, "--negotiator-port=any", "--collector-port=any"});
        // A fatal assertion leaves only the function it is in, so the macro is needed to stop here
        // as well. The ports are read once, without waiting, so the ready line has to come after
        // both listener lines.
        ASSERT_NO_FATAL_FAILURE(start(NEGOTIATOR_PROGRAM, options, "Kelda_negotiator: Ready: "));
        negotiator_port_ = listening_port(log(), "negotiator");
        collector_port_ = listening_port(log(), "collector");
        ASSERT_GT(negotiator_port_, 0);
        ASSERT_GT(collector_port_, 0);
    }

    std::string log() const { return harness::read_file(log_); }
    bool logged(const std::string& text) const {
        return harness::eventually([&] { return log().find(text) != std::string::npos; }, kWaitMs);
    }
    // Counts what the log holds at this moment. A caller must already have an answer that follows
    // the lines, or poll the count itself.
    int occurrences(const std::string& text) const {
        std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    // The closing full stop keeps a host name from matching a longer one that begins with it.
    std::string from() const { return " from " + host_ + "."; }

    harness::TempDir dir_{"kelda-negotiator", 0755};
    std::string log_;
    std::string out_;
    std::string host_;
    pid_t pid_ = -1;
    int negotiator_port_ = -1;
    int collector_port_ = -1;
};

using NegotiatorProcess = PeerProcess;
using TestResMgrProcess = PeerProcess;

}  // namespace

TEST_F(NegotiatorProcess, KeepsWhatTheJobManagerReportsAndAnswersIt) {
    ASSERT_NO_FATAL_FAILURE(startNegotiator({"--fair-share-interval=7200"}));
    EXPECT_NE(negotiator_port_, collector_port_);

    // Machine records on the collector port, buffered with record marks and without: the interval.
    JobManagerLink collector;
    ASSERT_TRUE(collector.open(collector_port_, KIND_SCHEDD)) << collector.why();
    int interval = -1;
    ASSERT_TRUE(send_machine(collector, machine_record("schedd1.example", 3)));
    ASSERT_TRUE(collector.answer(interval));
    EXPECT_EQ(interval, 7200);
    ASSERT_TRUE(send_machine(collector, MemoryStream::payload(machine_record("schedd2.example", 0))));
    // Reset so that the first answer, also 7200, cannot pass for the second.
    interval = -1;
    ASSERT_TRUE(collector.answer(interval));
    EXPECT_EQ(interval, 7200);
    EXPECT_TRUE(logged("Received transaction 19 (SendKzMachine)" + from()));
    EXPECT_TRUE(
        logged("Machine record of schedd1.example from " + host_ + ": 3 steps; fair share interval 7200."));
    EXPECT_TRUE(logged("Machine record of schedd2.example from " + host_ + ": 0 steps;"));

    // New jobs on the negotiator port, each acknowledged; a report sent again replaces the first.
    JobManagerLink negotiator;
    ASSERT_TRUE(negotiator.open(negotiator_port_, KIND_SCHEDD)) << negotiator.why();
    for (const char* id : {"node1.7", "node1.7", "node1.8"}) {
        SCOPED_TRACE(id);
        int ack = 0;
        // Character 6 of the id is the job number: "node1.7" is sent with 2 steps, "node1.8" with
        // 1.
        ASSERT_TRUE(send_job(negotiator, id, id[6] == '7' ? 2 : 1));
        ASSERT_TRUE(negotiator.answer(ack));
        EXPECT_EQ(ack, 1);
    }
    EXPECT_EQ(occurrences("Received transaction 7 (JobArrived)" + from()), 3);
    EXPECT_EQ(occurrences("Received job node1.7 with 2 steps" + from()), 2);
    EXPECT_TRUE(logged("Received job node1.8 with 1 steps" + from()));

    // The reset forgets the sender's jobs (two, not three); the shutdown is recorded. Neither is answered,
    // and the connection serves on.
    ASSERT_TRUE(negotiator.begin(22) && negotiator.send());
    EXPECT_TRUE(logged("Received transaction 22 (ResetCM)" + from()));
    EXPECT_TRUE(logged("Forgot 2 jobs of " + host_ + "."));
    ASSERT_TRUE(collector.begin(24) && collector.send());
    EXPECT_TRUE(logged("Received transaction 24 (ScheddShutdown)" + from()));
    EXPECT_TRUE(logged("The job manager on " + host_ + " has shut down."));
    // The second reset travels on the same connection as the first, and its count of 0 shows that
    // the first one emptied the list.
    ASSERT_TRUE(negotiator.begin(22) && negotiator.send());
    EXPECT_TRUE(logged("Forgot 0 jobs of " + host_ + "."));
    negotiator.close();
    collector.close();
}

TEST_F(NegotiatorProcess, BrokenReportsAreNeitherKeptNorAnswered) {
    ASSERT_NO_FATAL_FAILURE(startNegotiator({}));
    struct Case {
        const char* name;
        std::function<bool(JobManagerLink&)> send;
        // The H stands for the sender's host, which is known only at run time and is put in by the
        // loop.
        const char* logged;
    };
    const Case cases[] = {
        {"job without the ending integer", [](JobManagerLink& l) { return send_job(l, "node1.1", 1, 0); },
         "New job from H not taken: the ending integer cannot be read."},
        {"job with another ending integer", [](JobManagerLink& l) { return send_job(l, "node1.2", 1, 8); },
         "New job from H not taken: the ending integer is missing."},
        {"job without an id", [](JobManagerLink& l) { return send_job(l, "", 1); },
         "New job from H not taken: the job has no id."},
        {"machine record that is not one",
         [](JobManagerLink& l) {
             return send_machine(l, {0x80, 0, 0, 8, 0, 0, 0, 30, 0, 0, 0, 0});
         },
         "Cannot decode the machine record from H; it is not kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own connection, since the negotiator closes it after a broken
        // report.
        JobManagerLink link;
        ASSERT_TRUE(link.open(negotiator_port_, KIND_SCHEDD)) << link.why();
        ASSERT_TRUE(c.send(link));
        int answer = -1;
        EXPECT_FALSE(link.answer(answer)) << answer;  // the connection is closed without an answer
        std::string text = c.logged;
        // The space before H keeps the search off letters inside words: "New job from H not taken"
        // becomes "New job from", the host name, "not taken".
        text.replace(text.find(" H"), 2, " " + host_);
        EXPECT_TRUE(logged(text));
    }
    // Nothing was kept; a good record is answered with fair share off (no option, no configuration).
    JobManagerLink link;
    ASSERT_TRUE(link.open(collector_port_, KIND_SCHEDD)) << link.why();
    // The count of 0 shows that none of the three broken jobs was stored. The reset is sent on the
    // collector port here, on the negotiator port in the test above.
    ASSERT_TRUE(link.begin(22) && link.send());
    EXPECT_TRUE(logged("Forgot 0 jobs of " + host_ + "."));
    int interval = -1;
    ASSERT_TRUE(send_machine(link, machine_record("schedd1.example", 1)));
    ASSERT_TRUE(link.answer(interval));
    EXPECT_EQ(interval, 0);
    link.close();
}

TEST_F(NegotiatorProcess, RefusesSendersThatAreNotDaemons) {
    ASSERT_NO_FATAL_FAILURE(startNegotiator({}));
    // Root's command kind, here.
    JobManagerLink command;
    // The uid is root's, so what is refused here is the kind of sender, not the user.
    ASSERT_TRUE(command.open(negotiator_port_, KIND_COMMAND)) << command.why();
    ASSERT_TRUE(command.begin(24) && command.send());
    command.close();
    // A user's job manager kind, from a child that runs as nobody.
    pid_t child = ::fork();
    // The child must leave through _exit(): returning would run the fixture's teardown in a second
    // process and kill the negotiator under the parent. Its exit codes tell the failures apart, 2
    // for dropping root and 3 for the connection.
    if (child == 0) {
        // The groups go before the uid, because after setuid() the process no longer has the right
        // to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        JobManagerLink user;
        if (!user.open(negotiator_port_, KIND_SCHEDD) || !user.begin(24) || !user.send()) {
            ::_exit(3);
        }
        user.close();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Transaction 24 has no answer to wait for, so the log is polled. The count must be exactly 2,
    // one per sender; the code 0 records sent by close() must not add to it.
    EXPECT_TRUE(harness::eventually(
        [&] { return occurrences("Filter prevented transaction from executing.") == 2; }, kWaitMs))
        << log();
    EXPECT_TRUE(logged("uid 0 (root) kind 1 on "));
    EXPECT_TRUE(logged("uid 65534 (nobody) kind 2 on "));
    // Checked last: once both refusals are in the log, the absence of this line means that neither
    // transaction ran.
    EXPECT_EQ(log().find("Received transaction 24"), std::string::npos);
}

TEST_F(NegotiatorProcess, TakesItsPortsAndFairShareFromTheConfiguration) {
    frame_test::ConfigSegment segment(dir_.path());
    int negotiator = harness::free_port(SOCK_STREAM);
    int collector = harness::free_port(SOCK_STREAM);
    ASSERT_GT(negotiator, 0);
    ASSERT_GT(collector, 0);
    // The log path is the fixture's own, as logged() and listening_port() read that file. The
    // collector's port is set by the DGRAM keyword, yet the test connects to it with a stream.
    ASSERT_EQ(segment.write("CLUSTER_NAME = negtest\nCENTRAL_MANAGER_LIST = cm1\nRESOURCE_MGR_LIST = cm1\n"
                            "NEGOTIATOR_LOG = " +
                            log_ + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiator) +
                            "\nCOLLECTOR_DGRAM_PORT = " + std::to_string(collector) +
                            "\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\nmachine cm1 {\n}\n"),
              "");
    // Calls start() directly, because startNegotiator() would add --no-config and port options and
    // the configuration would not be tested.
    ASSERT_NO_FATAL_FAILURE(start(NEGOTIATOR_PROGRAM, {}, "Kelda_negotiator: Ready: "));
    EXPECT_EQ(listening_port(log(), "negotiator"), negotiator);
    EXPECT_EQ(listening_port(log(), "collector"), collector);
    JobManagerLink link;
    ASSERT_TRUE(link.open(collector, KIND_SCHEDD)) << link.why();
    int interval = -1;
    ASSERT_TRUE(send_machine(link, machine_record("schedd1.example", 1)));
    ASSERT_TRUE(link.answer(interval));
    EXPECT_EQ(interval, 2 * 3600);  // hours in the configuration, seconds on the wire
    link.close();
}

TEST_F(TestResMgrProcess, AnswersTheResetWithTheKeyBase) {
    // The listener line itself serves as the ready line, so the port can be read from the log at
    // once.
    ASSERT_NO_FATAL_FAILURE(start(
        TEST_RESMGR_PROGRAM, {"--no-config", "--log=" + log_, "--stream-port=any", "--key-base=0x00340000"},
        "(stream listener)."));
    int port = listening_port(log(), "stream");
    ASSERT_GT(port, 0);
    JobManagerLink link;
    ASSERT_TRUE(link.open(port, KIND_SCHEDD)) << link.why();
    // No answer is read for the machine record. If one were sent, the read after the reset would
    // get it in place of the key base.
    ASSERT_TRUE(send_machine(link, machine_record("schedd1.example", 1)));
    unsigned int base = 0;
    ASSERT_TRUE(link.begin(22, KIND_RESOURCE_MANAGER) && link.send());
    ASSERT_TRUE(link.answer(base));
    EXPECT_EQ(base, 0x00340000u);
    ASSERT_TRUE(link.begin(24, KIND_RESOURCE_MANAGER) && link.send());
    // The shutdown is not answered either, so each line is waited for in the log before the link
    // closes.
    for (int code : {19, 22, 24}) {
        EXPECT_TRUE(logged("Received transaction " + std::to_string(code) + from()));
    }
    link.close();
}

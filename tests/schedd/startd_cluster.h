// A job manager among test execution daemons, for the multi-process tests of dispatch and of the step
// lifecycle: a private cluster (schedd_cluster.h) whose configuration names machines 127.0.0.2, 127.0.0.3
// ... each with a port of its own, a test execution daemon (tests/peers/test_startd) per machine, the
// negotiator stand-in as the central manager, and the test itself speaking as the central manager (the
// credentials of host "localhost") when it sends a start order. The including target defines TEST_STARTD
// and KELDA_NEGOTIATOR.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace schedd_test {

constexpr int kNoAnswer = -99;

inline std::string machine_name(int i) {
    return "127.0.0." + std::to_string(2 + i);
}

// One test execution daemon.
struct Startd {
    std::string name;
    int port = 0;
    std::string log;
    schedd_test::Process process;
};

class StartdCluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void TearDown() override { MungeCredential::setLocalHost(nullptr); }

    // Machines 127.0.0.2 ... with a port each, in the configuration (started separately).
    void addMachines(int n) {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<Startd>();
            s->name = machine_name(static_cast<int>(startds.size()));
            s->port = harness::free_port(SOCK_STREAM);
            s->log = cluster.dir.file("startd-" + s->name + ".log");
            startds.push_back(std::move(s));
        }
    }

    // The configuration with the machines (startNegotiator and startSchedd need it); its administrators
    // are those of `administrators`.
    void writeConfiguration(const std::string& extra = "") {
        std::string stanzas = "KELDA_ADMIN = " + administrators + "\nSCHEDD_INTERVAL = 1\n" + extra;
        for (auto& s : startds) {
            stanzas +=
                "machine " + s->name + " {\n    STARTD_STREAM_PORT = " + std::to_string(s->port) + "\n}\n";
        }
        ASSERT_EQ(cluster.writeConfiguration(stanzas), "");
    }

    std::string administrators = "root";

    void startSchedd(const std::string& extra = "") {
        writeConfiguration(extra);
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    void startStartd(int i, const std::vector<std::string>& options = {}) {
        Startd& s = *startds[i];
        std::vector<std::string> words = {
            TEST_STARTD,           "-f",
            "--machine=" + s.name, "--munge-socket=" + harness::SuiteMunged::socket(),
            "--log=" + s.log,      "--shutdown-wait=1000"};
        words.insert(words.end(), options.begin(), options.end());
        s.process.start(words, s.log + ".out");
        ASSERT_TRUE(harness::eventually([&] { return startdCount(i, "TEST_STARTD: ready") == 1; }, kWaitMs))
            << harness::read_file(s.log) << harness::read_file(s.log + ".out");
    }

    // The stand-in; with schedule_interval_ms above 0 it places steps itself.
    void startNegotiator(int schedule_interval_ms = 0) {
        negotiator.start(
            {KELDA_NEGOTIATOR, "-f", "--machine=localhost",
             "--schedule-interval=" + std::to_string(schedule_interval_ms),
             "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
             "--collector-port=" + std::to_string(cluster.collectorPort), "--log=" + cmLogFile()},
            cluster.dir.file("cm.out"));
        ASSERT_TRUE(
            harness::eventually([&] { return cmLog().find("Ready:") != std::string::npos; }, kWaitMs));
    }
    std::string cmLogFile() const { return cluster.dir.file("cm.log"); }
    std::string cmLog() const { return harness::read_file(cmLogFile()); }
    int cmCount(const std::string& text) const {
        std::string all = cmLog();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    int startdCount(int i, const std::string& text) const {
        std::string all = harness::read_file(startds[i]->log);
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    // A job of `steps` steps with one executable, numbered by the job manager and sent whole; its id.
    // edit, when given, changes each step before the job is sent.
    std::string submit(int steps, int job_type = Step::SERIAL_JOB, int* number = nullptr,
                       const char* klass = "", const std::function<void(Step*)>& edit = {}) {
        std::string host;
        int n = -1;
        EXPECT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, n));
        Job* job = schedd_test::make_job(host, n, steps, 1);
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            s->jobType(job_type);
            s->stepVars()->className(klass);
            if (edit) {
                edit(s);
            }
        }
        std::string id = job->id().data();
        std::string exe = cluster.dir.file("program.sh");
        std::ofstream(exe) << "#!/bin/sh\necho hello from the spool\n";
        std::string jcf = cluster.dir.file("job.cmd");
        std::ofstream(jcf) << "#KZ queue\n";
        schedd_test::Submission s = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
        EXPECT_EQ(s.a2, 1);
        if (number != nullptr) {
            *number = n;
        }
        return id;
    }

    // JobStart (3, or 110 with an empty cluster list) from the central manager for the step on the machines
    // (indexes of startds); the answer, kNoAnswer when none came. A job manager that cannot be reached
    // fails the test unless may_be_down.
    // fill, when given, adds to the start order's step (its nodes, tasks and their placed instances).
    int jobStart(const std::string& step_id, const std::vector<int>& machines, int code = 3,
                 bool may_be_down = false, const std::function<void(Step&)>& fill = {}) {
        if (!speaking_as_central_manager) {
            MungeCredential::setLocalHost("localhost");
        }
        frame_test::Client c;
        std::string why;
        if (!c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER, &why)) {
            if (!may_be_down) {
                ADD_FAILURE() << why;
            }
            if (!speaking_as_central_manager) {
                MungeCredential::setLocalHost(nullptr);
            }
            return kNoAnswer;
        }
        if (!c.begin(code, KIND_CENTRAL_MANAGER, KIND_SCHEDD)) {
            return kNoAnswer;
        }
        NetRecordStream& s = c.stream();
        string id(step_id.c_str());
        s.route(id);
        if (code == 110) {
            Vector<string> clusters(0, 5);
            s.route(clusters);
        }
        Ref<Step> step(Step::_allocFcn(), "jobStart");
        step->id(id);
        step->machineCount(static_cast<int>(machines.size()));
        step->dispatchTime(1700000000);
        step->nodeLevel(210);
        Step::MachineStatusList::cursor_t at = nullptr;
        for (int i : machines) {
            Ref<Machine> m =
                Ref<Machine>::adopt(Machine::find_machine(startds[i]->name.c_str(), 1), "jobStart");
            auto* km = dynamic_cast<KzMachine*>(m.get());
            step->machineStatusList().insert_last(new Step::MachineStatusList::AttributedAssociation(*km),
                                                  at);
        }
        if (fill) {
            fill(*step);
        }
        Element* e = step.get();
        int answer = kNoAnswer;
        if (s.route(e) && c.send() && c.reply()) {
            s.decode();
            if (!s.route(answer)) {
                answer = kNoAnswer;
            }
        }
        c.endTransmission();
        if (!speaking_as_central_manager) {
            MungeCredential::setLocalHost(nullptr);
        }
        return answer;
    }

    // A transaction to the job manager as the named sender (a machine name, or "localhost" for the central
    // manager) of the given kind: body writes the body; the first int answered (kNoAnswer when none). after,
    // when given, runs once the answer is read (the follow-up record of a status report).
    int speak(const std::string& host, int kind, int code, const std::function<bool(NetRecordStream&)>& body,
              const std::function<void(frame_test::Client&, int)>& after = {}) {
        MungeCredential::setLocalHost(host.c_str());
        frame_test::Client c;
        std::string why;
        int answer = kNoAnswer;
        if (c.connectTcp(cluster.streamPort, kind, &why) && c.begin(code, kind, KIND_SCHEDD) &&
            body(c.stream()) && c.send() && c.reply()) {
            c.stream().decode();
            if (!c.stream().route(answer)) {
                answer = kNoAnswer;
            } else if (after) {
                after(c, answer);
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return answer;
    }

    // JobStatus (63) from the execution daemon of machine i; after an answer of 99 the number of networks.
    int jobStatus(int i, const std::string& step, long long dispatch_time, int code, int networks = 1) {
        return speak(
            machine_name(i), KIND_STARTD, 63,
            [&](NetRecordStream& s) {
                string id(step.c_str());
                int t = static_cast<int>(dispatch_time);
                Ref<Status> st(new Status(), "jobStatus");
                st->state(code);
                Element* e = st.get();
                return s.route(id) && s.route(t) && s.route(e);
            },
            [&](frame_test::Client& c, int answer) {
                if (answer == 99) {
                    c.stream().encode();
                    int n = networks;
                    c.stream().route(n);
                    c.stream().endofrecord(1);
                }
            });
    }

    // The stored step of a stopped job manager: its state and its machines' statuses (by machine name).
    bool storedStep(int number, const std::string& step_id, int& state,
                    std::vector<std::pair<std::string, int>>& out) {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(),
                   JobQueue::JOB_QUEUE);
        Ref<Job> job(q.fetch(number), "storedStep");
        if (!job) {
            return false;
        }
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            if (s->id() != step_id.c_str()) {
                continue;
            }
            state = s->state();
            Step::MachineStatusList::cursor_t mc = nullptr;
            for (KzMachine* m = s->getFirstMachine(mc); m != nullptr; m = s->getNextMachine(mc)) {
                Status* st = s->machineStatus(*m);
                out.emplace_back(m->name().data(), st != nullptr ? st->state() : -1);
            }
            return true;
        }
        return false;
    }

    void drainSchedd() {
        frame_test::Client master;
        ASSERT_TRUE(master.connectTcp(cluster.streamPort, KIND_MASTER));
        ASSERT_TRUE(master.begin(45, KIND_MASTER, KIND_SCHEDD));
        ASSERT_TRUE(master.send());
        ASSERT_TRUE(cluster.waitForLog("DRAIN_COMMAND: Schedd is draining."));
        master.endTransmission();
    }

    Cluster cluster;
    // Set while the test speaks as the central manager throughout (jobStart from several threads, with the
    // local host setting, which is the process's, left at "localhost").
    bool speaking_as_central_manager = false;
    std::vector<std::unique_ptr<Startd>> startds;
    schedd_test::Process negotiator;
};

}  // namespace schedd_test

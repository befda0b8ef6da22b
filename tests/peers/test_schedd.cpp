// A stand-in for the job manager in the execution daemon's tests: a daemon on the frame (kind KIND_SCHEDD)
// on --stream-port that takes the execution daemon's step statuses (JobStatus, 63: step id, dispatch time,
// Status) and answers them with --ack=N (default 1; 99 also reads the execution daemon's number of networks,
// logged as "TEST_SCHEDD: networks step=<id> count=<n>"), logging each as
//   "TEST_SCHEDD: status step=<id> dispatch=<time> state=<code> messages=<n> from=<host> first=<message>";
// it takes the usage reports (AcctUpdate, 60: step id, Status with its dispatch usage) too, answered 1 and
// logged as "TEST_SCHEDD: acct step=<id> state=<code> user=<seconds of the job's user time>"; the reports
// that come up the tree of execution daemons (158: step id, dispatch time, the machines and their statuses;
// 160: step id, the machines and their usage), answered with --ack=N and logged as
//   "TEST_SCHEDD: tree status step=<id> dispatch=<time> from=<host> machines=<name>:<state>,..."
//   "TEST_SCHEDD: tree acct step=<id> from=<host> machines=<name>:<state>:<user seconds>,...";
// the checkpoint updates (CkptUpdate, 93), logged as "TEST_SCHEDD: ckpt step=<id> event=<n> rc=<code>
// message=<text> start=<start time>" (a request is answered 1), and the checkpoint orders an execution daemon
// raises (CkptOrder, 94), logged as "TEST_SCHEDD: ckpt order step=<id> kind=<n> type=<command type>".
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/AttributedList.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/KzNetProcess.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int ack_value = 1;
// The machines the reports may name (--machines=A,B,...): a received machine list names only known ones.
std::vector<std::string> machines;

struct JobStatus : InboundTransAction {
    JobStatus(NetRecordStream* s, Machine* m) : InboundTransAction(63, s, m) {}
    void do_command() override {
        string id;
        int dispatch = 0;
        Ref<Status> st(new Status(), "TEST_SCHEDD");
        Element* target = st.get();
        if (!stream_->route(id) || !stream_->route(dispatch) || !Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        const char* first = st->messages().size() > 0 ? st->messages()[0].data() : "";
        dprintfx(D_ALWAYS, "TEST_SCHEDD: status step=%s dispatch=%d state=%d messages=%d from=%s first=%s\n",
                 id.data(), dispatch, static_cast<int>(st->state()), st->messages().size(),
                 stream_->sender_host().data(), first);
        // A final status also gives the tasks' exit status.
        if (st->isTerminated()) {
            dprintfx(D_ALWAYS, "TEST_SCHEDD: end step=%s state=%d exit=%d\n", id.data(),
                     static_cast<int>(st->state()), st->exitStatus());
        }
        stream_->encode();
        int a = ack_value;
        if (!stream_->route(a) || !stream_->endofrecord(1)) {
            status = 0;
            return;
        }
        // Acknowledgement 99 asks the execution daemon for its number of networks, in a record of its own.
        if (a == 99) {
            stream_->decode();
            int networks = -100;
            if (stream_->skiprecord() && stream_->route(networks)) {
                dprintfx(D_ALWAYS, "TEST_SCHEDD: networks step=%s count=%d\n", id.data(), networks);
            }
        }
    }
};

struct AcctUpdate : InboundTransAction {
    AcctUpdate(NetRecordStream* s, Machine* m) : InboundTransAction(60, s, m) {}
    void do_command() override {
        string id;
        Ref<Status> st(new Status(), "TEST_SCHEDD");
        Element* target = st.get();
        if (!stream_->route(id) || !Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        double user = 0;
        if (DispatchUsage* u = st->dispatchUsage()) {
            user = static_cast<double>(u->jobUsage().usage.ru_utime_sec) +
                   static_cast<double>(u->jobUsage().usage.ru_utime_usec) / 1e6;
        }
        dprintfx(D_ALWAYS, "TEST_SCHEDD: acct step=%s state=%d user=%.2f\n", id.data(),
                 static_cast<int>(st->state()), user);
        stream_->encode();
        int a = 1;
        if (!stream_->route(a) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

double user_seconds(Status& st) {
    DispatchUsage* u = st.dispatchUsage();
    return u == nullptr ? 0.0
                        : static_cast<double>(u->jobUsage().usage.ru_utime_sec) +
                              static_cast<double>(u->jobUsage().usage.ru_utime_usec) / 1e6;
}

std::string machines_text(AttributedSet<KzMachine, Status>& set, bool usage) {
    std::string text;
    AttributedSet<KzMachine, Status>::cursor_t c = nullptr;
    for (auto* a = set.next(c); a != nullptr; a = set.next(c)) {
        if (a->object == nullptr || a->attribute == nullptr) {
            continue;
        }
        text += (text.empty() ? "" : ",") + std::string(a->object->name().data()) + ":" +
                std::to_string(static_cast<int>(a->attribute->state()));
        if (usage) {
            char buf[32];
            std::snprintf(buf, sizeof buf, ":%.2f", user_seconds(*a->attribute));
            text += buf;
        }
    }
    return text;
}

struct TreeStatus : InboundTransAction {
    TreeStatus(NetRecordStream* s, Machine* m) : InboundTransAction(158, s, m) {}
    void do_command() override {
        string id;
        int dispatch = 0;
        AttributedSet<KzMachine, Status> set;
        Element* target = &set;
        if (!stream_->route(id) || !stream_->route(dispatch) || !Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_SCHEDD: tree status step=%s dispatch=%d from=%s machines=%s\n", id.data(),
                 dispatch, stream_->sender_host().data(), machines_text(set, false).c_str());
        stream_->encode();
        int a = ack_value;
        if (!stream_->route(a) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct CkptUpdate : InboundTransAction {
    CkptUpdate(NetRecordStream* s, Machine* m) : InboundTransAction(93, s, m) {}
    void do_command() override {
        Ref<CkptUpdateData> u(new CkptUpdateData(), "TEST_SCHEDD");
        Element* target = u.get();
        if (!Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_SCHEDD: ckpt step=%s event=%d rc=%d message=%s start=%lld\n",
                 u->stepId().data(), u->event(), u->returnCode(), u->message().data(), u->startTime());
        if (u->event() == CkptUpdateData::REQUEST) {
            stream_->encode();
            int a = 1;
            if (!stream_->route(a) || !stream_->endofrecord(1)) {
                status = 0;
            }
        }
    }
};

struct TreeAcct : InboundTransAction {
    TreeAcct(NetRecordStream* s, Machine* m) : InboundTransAction(160, s, m) {}
    void do_command() override {
        string id;
        AttributedSet<KzMachine, Status> set;
        Element* target = &set;
        if (!stream_->route(id) || !Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_SCHEDD: tree acct step=%s from=%s machines=%s\n", id.data(),
                 stream_->sender_host().data(), machines_text(set, true).c_str());
        stream_->encode();
        int a = ack_value;
        if (!stream_->route(a) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct CkptOrder : InboundTransAction {
    CkptOrder(NetRecordStream* s, Machine* m) : InboundTransAction(94, s, m) {}
    void do_command() override {
        Ref<CkptParms> p(new CkptParms(), "TEST_SCHEDD");
        Element* target = p.get();
        if (!Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_SCHEDD: ckpt order step=%s kind=%d type=%d\n", p->stepId().data(), p->kind(),
                 p->cmdType());
    }
};

class TestSchedd : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        register_model_allocators();
        for (const std::string& name : machines) {
            if (Machine* m = Machine::find_machine(name.c_str(), 1)) {
                m->rel_ref("TEST_SCHEDD");
            }
        }
        commandTable().set(63, "JobStatus", CommandDriver<JobStatus>::run);
        commandTable().set(60, "AcctUpdate", CommandDriver<AcctUpdate>::run);
        commandTable().set(158, "HierarchicalStatusCmd", CommandDriver<TreeStatus>::run);
        commandTable().set(160, "HierarchicalAcctCmd", CommandDriver<TreeAcct>::run);
        commandTable().set(93, "CkptUpdate", CommandDriver<CkptUpdate>::run);
        commandTable().set(94, "CkptOrder", CommandDriver<CkptOrder>::run);
        return 0;
    }
    int transactionOrigin() override { return KIND_SCHEDD; }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ack=", 6) == 0) {
            ack_value = std::atoi(argv[i] + 6);
        } else if (std::strncmp(argv[i], "--machines=", 11) == 0) {
            std::string list = argv[i] + 11;
            for (size_t at = 0; at < list.size();) {
                size_t comma = list.find(',', at);
                machines.push_back(
                    list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    auto* daemon = new TestSchedd;
    daemon->main(static_cast<int>(rest.size()) - 1, rest.data());
    delete daemon;
    return 0;
}

/*
 * Carries out priority, cancel, hold and modify orders that a job manager relays for users of
 * other clusters. A do_command() reads one parameter element through receive(), turns its user
 * into a JobControlRequester and passes the ids to control(), which asks the Scheduler for the
 * matching steps and hands them one by one to job_control_step(). The codes gathered there become
 * one int through summary(), and that decides what the sender reads back. Parameters that cannot
 * be read, or that carry no routing, are answered -1 before any step is touched.
 */
#include "peers/negotiator/RemoteJobControlTx.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/stream/KzStream.h"
#include "peers/negotiator/Negotiator.h"
#include "peers/negotiator/Scheduler.h"

namespace {

constexpr const char* kLabel = "RemoteJobControlTx";
// The kind of a modification (its low bits) that lengthens the wall-clock limits, and a start date.
constexpr int kModifyExtend = 3;
constexpr int kModifyStartDate = 20;

// The parameters of the stream's element, of class T; null (the element dropped) when it is none.
template <class T>
T* receive(KzStream& stream) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || e == nullptr) {
        return nullptr;
    }
    auto* parms = dynamic_cast<T*>(e);
    if (parms == nullptr || parms->remote() == nullptr) {
        // A wrong type and a missing routing end the same way as an unreadable stream, so callers
        // have one null case to answer. The element was already decoded, so it has to be discarded
        // here; on success it passes to the caller, who puts it in a Ref.
        kz_discard_received(e);
        return nullptr;
    }
    return parms;
}

// A user of KELDA_ADMIN; root never counts for another cluster's command.
bool configured_administrator(const string& name) {
    // Tested before the configuration is read, so listing root under KW_KELDA_ADMIN changes
    // nothing here. requester() also demands a uid other than 0.
    if (name.empty() || name == "root") {
        return false;
    }
    if (const KzStanza* v = KzConfig::local_values()) {
        Vector<string> names;
        v->get_list(KW_KELDA_ADMIN, names);
        for (int i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return true;
            }
        }
    }
    return false;
}

const char* text_of(int code) {
    switch (code) {
        case 1:
            return "The order went to the job manager of the step.";
        case -2:
            return "No such job or step is known.";
        case -3:
            return "The user may not change the step.";
        case -4:
            return "The step has nothing to change or has ended.";
        case -5:
            return "The job manager of the step cannot be reached.";
        // Also reached by -1, which ModifyCmdInboundTransaction records for a kind it does not
        // carry out.
        default:
            return "The change is not known.";
    }
}

}  // namespace

void register_remote_job_control_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    // UserCmdOf fixes the code and leaves a constructor of stream and machine, the same shape as
    // ModifyCmdInboundTransaction's, while one class serves both 38 and 39.
    t.set(38, "PrioCmd", CommandDriver<UserCmdOf<38>>::run, &negotiator);
    t.set(39, "CancelCmd", CommandDriver<UserCmdOf<39>>::run, &negotiator);
    t.set(35, "JobModify", CommandDriver<ModifyCmdInboundTransaction>::run, &negotiator);
}

int RemoteJobControlInboundTransaction::commandFilter() {
    return jobManagerFilter();
}

JobControlRequester RemoteJobControlInboundTransaction::requester(const CmdParms& parms) {
    const RemoteCmdParms* r = parms.remote();
    JobControlRequester who;
    who.account = parms.userName();
    who.uid = parms.uid();
    // User ann of cluster east becomes "ann@east"; the administrator test below uses the bare user
    // name.
    who.name = parms.userName() + "@" + (r != nullptr ? r->issuingCluster : string());
    who.admin = configured_administrator(parms.userName()) && parms.uid() != 0;
    return who;
}

// Appends to codes and steps and never clears them, so ModifyCmdInboundTransaction can call it
// once per change and answer for the lot. The two vectors grow together: entry i of one belongs to
// entry i of the other. stepsOf() returns copies, so the scheduler's lock is not held while
// job_control_step() is called.
void RemoteJobControlInboundTransaction::control(int action, long long value, const Vector<string>& ids,
                                                 const JobControlRequester& who, std::vector<int>& codes,
                                                 std::vector<string>& steps) {
    Scheduler& scheduler = negotiator().scheduler();
    for (int i = 0; i < ids.size(); ++i) {
        const string& id = ids[i];
        dprintfx(D_ALWAYS, "Job control: %s of %s (%lld) by %s (uid %d) through %s.\n",
                 job_control_action_name(action), id.data(), value, who.name.data(), who.uid,
                 senderHost().data());
        std::vector<Scheduler::StepView> found = scheduler.stepsOf(id.data());
        if (found.empty()) {
            dprintfx(D_ALWAYS, "Job control: no job or step %s is known.\n", id.data());
            // An unknown id still takes one entry, under the id as it was sent. The ids after it
            // are carried out all the same, and the second record of a modification can name it.
            codes.push_back(-2);
            steps.push_back(id);
            continue;
        }
        for (const Scheduler::StepView& v : found) {
            codes.push_back(job_control_step(scheduler, action, value, v, who));
            steps.push_back(string(v.id.c_str()));
        }
    }
}

// Codes 1, -3, -2 give -3: the first that is not 1 wins, in the order control() met the steps. An
// empty list counts as -2, not as success.
int RemoteJobControlInboundTransaction::summary(const std::vector<int>& codes) {
    if (codes.empty()) {
        return -2;
    }
    for (int c : codes) {
        if (c != 1) {
            return c;
        }
    }
    return 1;
}

void RemoteJobControlInboundTransaction::remoteHold(KzHoldParms& parms) {
    const int action = parms.release() != 0 ? JobControlRequestInboundTransaction::RELEASE
                                            : JobControlRequestInboundTransaction::HOLD;
    const long long value = parms.holdType() == KzHoldParms::HOLD_SYSTEM ? 1 : 0;
    // A copy, since the job ids are appended to it. Both kinds can share one list because
    // stepsOf() looks for a step of that id first and then for the steps of a job.
    Vector<string> ids = parms.list(KzHoldParms::L_STEPS);
    const Vector<string>& jobs = parms.list(KzHoldParms::L_JOBS);
    for (int i = 0; i < jobs.size(); ++i) {
        ids.insert(jobs[i]);
    }
    std::vector<int> codes;
    std::vector<string> steps;
    control(action, value, ids, requester(parms), codes, steps);
    answer(summary(codes));
}

void UserCmdInboundTransaction::do_command() {
    logReceived();
    // code_ picks the type to read, and the casts bring both branches to one pointer type. The
    // downcasts further down rest on the same test of code_, so the two must stay in agreement.
    CmdParms* parms = code_ == 38 ? static_cast<CmdParms*>(receive<KzPrioParms>(*stream_))
                                  : static_cast<CmdParms*>(receive<KzCancelParms>(*stream_));
    if (parms == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive the parameters of transaction %d from %s.\n", code_,
                 senderHost().data());
        answer(-1);
        return;
    }
    Ref<CmdParms> held(parms, kLabel);
    std::vector<int> codes;
    std::vector<string> steps;
    if (code_ == 38) {
        auto* prio = static_cast<KzPrioParms*>(parms);
        control(JobControlRequestInboundTransaction::PRIORITY, prio->priority(), prio->ids(),
                requester(*parms), codes, steps);
    } else {
        auto* cancel = static_cast<KzCancelParms*>(parms);
        control(JobControlRequestInboundTransaction::USER_CANCEL, 0, cancel->list(KzCancelParms::L_IDS),
                requester(*parms), codes, steps);
    }
    answer(summary(codes));
}

void ModifyCmdInboundTransaction::do_command() {
    logReceived();
    KzModifyParms* parms = receive<KzModifyParms>(*stream_);
    if (parms == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive the modification from %s.\n", senderHost().data());
        answer(-1);
        return;
    }
    Ref<KzModifyParms> held(parms, kLabel);
    const JobControlRequester who = requester(*parms);
    std::vector<int> codes;
    std::vector<string> steps;
    for (int c = 0; c < parms->changes(); ++c) {
        // Bits above the low eight do not affect the choice: 0x103 counts as kind 3. The log below
        // prints the kind whole.
        const int kind = parms->kind(c) & 0xff;
        const KzModifyParms::Value& value = parms->value(c);
        if (kind == kModifyExtend || kind == kModifyStartDate) {
            control(kind == kModifyExtend ? JobControlRequestInboundTransaction::EXTEND
                                          : JobControlRequestInboundTransaction::START_DATE,
                    value.number, parms->stepIds(), who, codes, steps);
        } else {
            dprintfx(D_ALWAYS, "Job control: the modification kind %d of %s is not carried out here.\n",
                     parms->kind(c), who.name.data());
            // The empty id keeps steps as long as codes, which the loop that builds the answer
            // relies on.
            codes.push_back(-1);
            steps.push_back(string());
        }
    }
    // A request without changes leaves codes empty, so summary() gives -2 and the answer is -1,
    // followed by three empty lists.
    int result = summary(codes) == 1 ? 0 : -1;
    stream_->encode();
    if (!(status = stream_->route(result) && stream_->endofrecord(1)) || result == 0) {
        return;
    }
    Vector<int> ints(0, 5);
    Vector<string> ids(0, 5);
    Vector<string> texts(0, 5);
    for (size_t i = 0; i < codes.size(); ++i) {
        ints.insert(codes[i]);
        ids.insert(steps[i]);
        // Steps whose order went out are listed too, with code 1 and its text, so the three lists
        // have equal length.
        texts.insert(string(text_of(codes[i])));
    }
    Element* lists[] = {allocate_int_vector(ints), Element::allocate_array(ids),
                        Element::allocate_array(texts)};
    status = 1;
    for (Element* e : lists) {
        // After a failed route the remaining lists are not sent, but the loop goes on so that each
        // element is deallocated.
        status = status && stream_->route(e);
        e->deallocate();
    }
    status = status && stream_->endofrecord(1);
}

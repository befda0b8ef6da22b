/*
 * Answers a query for the jobs of steps on this node. do_command() reads the request, works out
 * once what the sender's credential entitles it to, and collects the steps that maySee() lets
 * through. Only then does it turn the stream to sending and route their jobs. The unreadable
 * request and the normal answer both finish in sendEnd(), so either way the sender is given an end
 * marker. The parameters live in parms_ from the start of the command until the destructor.
 */
#include "startd/QueryJobInboundTransaction.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/InboundStartd.h"
#include "startd/StarterTable.h"

namespace {

constexpr const char* kLabel = "StartdStep* StarterTable::getEntry(const string&)";
constexpr unsigned int kJobWord = 0x4100001f;

// A daemon of the cluster (root, with a daemon kind) or an administrator (root, or a user of KELDA_ADMIN),
// as the connection's credential proved the sender.
bool sees_every_job(const PeerIdentity& who) {
    // Tested before the uid, so that a uid of 0 which no credential has proved gives no rights.
    if (!who.authenticated()) {
        return false;
    }
    return who.uid() == 0 || (!who.userName().empty() && KzConfig::isAdministrator(who.userName().data()));
}

}  // namespace

// Without everyone, each link must be there: a step with no job, or a job with no credential, has
// no known owner and is not shown. A sender with uid 1001 sees a step whose job's credential has
// uid 1001, and not one with 1002.
bool QueryJobInboundTransaction::maySee(const PeerIdentity& who, bool everyone, const Step& step) {
    if (everyone) {
        return true;
    }
    const Job* job = step.job();
    const Credential* owner = job != nullptr ? job->credential() : nullptr;
    return who.authenticated() && owner != nullptr && owner->uid() == who.uid();
}

QueryJobInboundTransaction::QueryJobInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(31, stream, peer) {}

QueryJobInboundTransaction::~QueryJobInboundTransaction() {
    if (parms_ != nullptr) {
        delete parms_;
    }
}

void QueryJobInboundTransaction::sendEnd(const char* prefix) {
    Element* end = Element::allocate_int(9);
    // Needed although do_command() may have called it already: after an unreadable request the
    // stream is still set to decode.
    stream_->encode();
    status = stream_->route(end) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "%sCannot send ending integer indicator, errno=%d.\n", prefix, errno);
    }
    end->deallocate();
}

void QueryJobInboundTransaction::do_command() {
    parms_ = new QueryParms(0);
    dprintfx(D_STEP, "Startd received QUERY JOB command.\n");
    dprintfx(D_TRANSACTION, "@@@ queryJobs\n");
    stream_->decode();
    Element* target = parms_;
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        sendEnd(" ");
        return;
    }
    StarterTable* table = StartdEntry::componentOf<StarterTable>(data());
    // The job goes out whole, its arguments and environment with it: only to its owner, an administrator
    // or a daemon of the cluster, whatever PRIVATE_JOB_QUERIES says.
    const PeerIdentity who = PeerIdentity::of(*stream_);
    const bool everyone = sees_every_job(who);
    const KzStanza* cluster = KzConfig::this_cluster;
    // Only the wording of the refusal message depends on this value; access is decided by everyone
    // and maySee().
    const bool private_queries = cluster != nullptr && cluster->get_bool(KW_PRIVATE_JOB_QUERIES);
    std::vector<Ref<Step>> found;
    Vector<string>& steps = parms_->list(QueryParms::L_STEPS);
    Vector<string>& pids = parms_->list(QueryParms::L_PROCESS_IDS);
    if (parms_->flags() == QueryParms::Q_STEP_IDS && table != nullptr) {
        // An id listed twice is looked up twice, so its job can go out twice.
        for (int i = 0; i < steps.size(); ++i) {
            dprintfx(D_STEP, "QUERY: Starting QUERY_STEPID.\n");
            dprintfx(D_STEP, "QUERY: Looking for stepid %s.\n", steps[i].data());
            if (Step* s = table->getEntry(steps[i])) {
                Ref<Step> step = Ref<Step>::adopt(s, kLabel);
                if (!maySee(who, everyone, *step)) {
                    dprintfx(
                        D_ALWAYS,
                        "QUERY: Step %s is not shown to %s: only its owner, an administrator or a daemon "
                        "of the cluster sees it%s.\n",
                        s->id().data(), who.describe().data(),
                        private_queries ? " (PRIVATE_JOB_QUERIES = true)" : "");
                    continue;
                }
                dprintfx(D_STEP, "QUERY: Found job %s.\n", s->id().data());
                found.push_back(std::move(step));
            }
        }
    } else if (parms_->flags() == QueryParms::Q_PROCESS_IDS && pids.size() > 0) {
        // Nothing in this loop adds to found, so a request by process ids is answered with the end
        // marker alone.
        for (int i = 0; i < pids.size(); ++i) {
            dprintfx(D_STEP, "QUERY: Starting QUERY_PROCID.\n");
            int pid = std::atoi(pids[i].data());
            dprintfx(D_STEP, "QUERY: Looking for pid %d.\n", pid);
            // No step is found by the pid of one of its processes on this platform.
        }
    }
    // Sending starts after the whole lookup. For ids s1, s2 and s3 with s2 refused, the record
    // holds the jobs of s1 and s3 and then the 9.
    stream_->encode();
    for (Ref<Step>& s : found) {
        if (Job* job = s->job()) {
            stream_->set_command(kJobWord);
            Element* e = job;
            stream_->route(e);
        }
    }
    // Drops the references first, so that no step is held while the record is being ended.
    found.clear();
    sendEnd("");
}

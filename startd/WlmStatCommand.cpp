/*
 * Answers a query for the resource figures of one step running on this machine. do_command()
 * decodes the query and, if it asks by step id and the cluster enforces some resource, has
 * step_figures() find the step in the StarterTable, put the sender to may_see() and measure the
 * step by its starter's pid. An unknown step, a refused sender and a missing starter look alike to
 * the asker: an answer without figures, with the reason in the log.
 */
#include "startd/WlmStatCommand.h"

#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/WlmStat.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/StarterTable.h"
#include "startd/WlmStatFigures.h"

namespace {

constexpr const char* kLabel = "void WlmStatCommand::do_command()";

// Whether who may see the figures of step (its owner, an administrator, or anyone without
// PRIVATE_JOB_QUERIES).
bool may_see(const PeerIdentity& who, StartdStep& step) {
    // Comes before the configuration is looked at, so "anyone" still means an authenticated sender
    // when PRIVATE_JOB_QUERIES is off.
    if (!who.authenticated()) {
        return false;
    }
    if (who.uid() == 0 || (!who.userName().empty() && KzConfig::isAdministrator(who.userName().data()))) {
        return true;
    }
    const KzStanza* cluster = KzConfig::this_cluster;
    // A missing cluster stanza counts as the setting being off.
    if (cluster == nullptr || !cluster->get_bool(KW_PRIVATE_JOB_QUERIES)) {
        return true;
    }
    const Job* job = step.job();
    const Credential* owner = job != nullptr ? job->credential() : nullptr;
    // When the job or its credential is absent, the owner is unknown and the figures are withheld.
    return owner != nullptr && owner->uid() == who.uid();
}

// The figures of the step the query names, when it runs here and who may see them.
bool step_figures(StarterTable* table, QueryParms& parms, const PeerIdentity& who, WlmStat& out) {
    // Just the first step of the list is looked at; further ones are ignored.
    Vector<string>& steps = parms.list(QueryParms::L_STEPS);
    if (table == nullptr || steps.size() == 0) {
        return false;
    }
    StepRef step = table->getEntryRef(steps[0], kLabel);
    if (!step) {
        dprintfx(D_SCHEDULER, "WLM(WlmStatCommand): Step %s does not run on this machine.\n",
                 steps[0].data());
        return false;
    }
    if (!may_see(who, *step)) {
        dprintfx(D_ALWAYS,
                 "WLM(WlmStatCommand): The figures of step %s are not shown to %s: only its owner or an "
                 "administrator sees them (PRIVATE_JOB_QUERIES = true).\n",
                 steps[0].data(), who.describe().data());
        return false;
    }
    // The pid is copied under the read lock, and then both lock and reference are given up, so
    // that the measuring holds up nobody who wants to change the step.
    int starter = 0;
    {
        NamedReadLock lock(step->stepLock(), kLabel, "Step");
        starter = step->starterPid();
    }
    step.reset();
    if (!wlm_figures::measure(starter, out)) {
        dprintfx(D_SCHEDULER, "WLM(WlmStatCommand): Step %s has no running starter.\n", steps[0].data());
        return false;
    }
    return true;
}

}  // namespace

void WlmStatCommand::do_command() {
    auto parms = std::make_unique<QueryParms>(0);
    dprintfx(D_SCHEDULER, "WLM(WlmStatCommand): Processing WlmStatCommand.\n");
    dprintfx(D_TRANSACTION, "@@@ QueryWlmStatCmd\n");
    stream_->decode();
    Element* target = parms.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Failure routing QueryParms.\n");
        status = 0;
        return;
    }
    int answer;
    int present = 0;
    WlmStat figures;
    if (parms->flags() & QueryParms::Q_STEP_IDS) {
        Vector<string> enforced(0, 5);
        if (const KzStanza* c = KzConfig::this_cluster) {
            c->get_list(KW_ENFORCE_RESOURCE_USAGE, enforced);
        }
        if (enforced.size() == 0) {
            dprintfx(D_SCHEDULER, "WLM(WlmStatCommand): Resources are not enforced for this machine.\n");
        } else if (step_figures(component<StarterTable>(), *parms, PeerIdentity::of(*stream_), figures)) {
            present = 1;
        }
        // Given for every query by step id, even when nothing is enforced or the step is not
        // found; present tells whether figures follow.
        answer = 3;
    } else {
        dprintfx(D_ALWAYS,
                 "WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Transaction not performed.\n");
        answer = 1;
    }
    stream_->encode();
    // The answer takes one of three shapes: 1 alone for an invalid query, 3 and 0 without figures,
    // or 3 and 1 followed by the figures. The reader has to test each value before expecting the
    // next.
    status = stream_->route(answer) &&
             (answer != 3 || (stream_->route(present) && (present == 0 || figures.route(*stream_)))) &&
             stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Cannot send ack.\n");
        return;
    }
    status = stream_->endofrecord(1);
}

/*
 * Keeps a list of host names fresh by polling and hands out its public part in rotation. Each tick
 * of the timer queues a request whose do_command gathers names from the stream and swaps them in
 * through setActiveSchedds once the closing integer has arrived. Client requests read the same
 * list through getActivePublicSchedds, which pairs each name with its configuration flag and
 * leaves the order to rotatePublicHosts. A shared mutex guards the list, while the rotation index
 * is atomic because readers move it under the shared lock.
 */
#include "master/schedds/ScheddHostList.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/net/KzNetProcess.h"

int nextScheddHostInterval(int ms) {
    if (ms >= 600000) {
        return ms;
    }
    // Above 300000 the double would pass the cap, so the cap is returned: from 5000 the steps run
    // 10000, 20000 and on to 320000, then 600000.
    return ms > 300000 ? 600000 : ms * 2;
}

std::vector<std::string> rotatePublicHosts(const std::vector<std::pair<std::string, bool>>& entries,
                                           std::atomic<int>& index) {
    std::vector<std::string> out;
    const int n = static_cast<int>(entries.size());
    int last = index.load();
    int start = 0;
    int found = -1;
    // Readers share the list: each moves the index in one step from the value it read.
    do {
        // With public a, non-public b, public c and last 0, start is 1, the probe passes over b
        // and found becomes 2, so the answer is c, a. An index left beyond the end of a shorter
        // list wraps to 0.
        start = last + 1 >= n ? 0 : last + 1;
        found = -1;
        for (int probe = 0; probe < n; ++probe) {
            int i = (start + probe) % n;
            if (entries[i].second) {
                found = i;
                break;
            }
        }
    } while (!index.compare_exchange_weak(last, found));
    // The exchange has stored -1 by now, so the next call starts from position 0.
    if (found < 0) {
        return out;
    }
    for (int k = 0; k < n; ++k) {
        const auto& e = entries[(found + k) % n];
        if (e.second) {
            out.push_back(e.first);
        }
    }
    return out;
}

void ScheddHostTimer::IntervalAction() {
    frame_.queueResourceManager(new GetActiveScheddsOutboundTransaction(list_));
    const int now = interval();
    if (now < 600000) {
        update_interval(nextScheddHostInterval(now));
    }
}

void GetActiveScheddsOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        return;
    }
    dprintfx(D_SCHEDULER, "Requesting list of active schedds from central manager.\n");
    // The answer is the next record of the connection: the reader moves to its start first.
    stream_->decode();
    if (!stream_->skiprecord()) {
        dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
        status = 0;
        return;
    }
    // Names gather here and not in the list, so a return halfway leaves the old list in force.
    std::vector<std::string> collected;
    for (;;) {
        Element* e = nullptr;
        status = Element::route_decode(*stream_, e);
        if (!status || e == nullptr) {
            dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
            status = 0;
            return;
        }
        // The integer ends the names; what remains of its record is skipped before the loop is
        // left.
        if (e->type() == KZ_INTEGER) {
            e->deallocate();
            stream_->skiprecord();
            break;
        }
        string name;
        e->to_string(name);
        e->deallocate();
        // Only the machines of the configuration count.
        if (KzConfig::get_stanza(name, KZ_MACHINE_STANZA) != nullptr) {
            collected.emplace_back(name.data());
        }
    }
    // A complete answer replaces the list, also an empty one: the job managers it no longer names are not
    // handed out any more.
    std::string names;
    for (const std::string& n : collected) {
        names += " " + n;
    }
    dprintfx(D_SCHEDULER, "Received %d active schedds from central manager:%s\n",
             static_cast<int>(collected.size()), names.c_str());
    list_.setActiveSchedds(collected);
}

void GetScheddListInboundTransaction::do_command() {
    Vector<string> hosts(0, 5);
    // Without a list the client still gets a complete answer, an empty array.
    if (auto* list = static_cast<ScheddHostList*>(data())) {
        for (const std::string& h : list->getActivePublicSchedds()) {
            hosts.insert(string(h.c_str()));
        }
    }
    dprintfx(D_TRANSACTION, "@@@ GetScheddListTx\n");
    stream_->encode();
    Element* list = Element::allocate_array(hosts);
    status = stream_->route(list);
    if (status) {
        status = stream_->endofrecord(1);
    }
    list->deallocate();
}

// ---- The list.

void ScheddHostList::setActiveSchedds(const std::vector<std::string>& hosts) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    list_ = hosts;
}

std::vector<std::string> ScheddHostList::getActiveSchedds() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return list_;
}

std::vector<std::string> ScheddHostList::getActivePublicSchedds() {
    std::vector<std::pair<std::string, bool>> entries;
    // Held until the return value is made, so no replacement of the list falls between reading the
    // names and moving the index.
    std::shared_lock<std::shared_mutex> hold(lock_);
    for (const std::string& h : list_) {
        const KzStanza* m = KzConfig::get_stanza(string(h.c_str()), KZ_MACHINE_STANZA);
        entries.emplace_back(h, m != nullptr && m->get_bool(KW_SCHEDD_HOST));
    }
    return rotatePublicHosts(entries, public_index_);
}

void ScheddHostList::startTimer(bool keep, bool now) {
    // Keeping the list sets 5000 again, which also undoes any doubling reached before.
    timer_.update_interval(keep ? 5000 : 0);
    if (keep && now) {
        timer_.wakeup();
    }
}

/*
 * Serves the stored configuration to other nodes through a listener of its own. Requests reach the
 * ConfigService through data() and take the configuration record from it: a fetch writes the
 * record's raw buffers, a statistics request compares the statistics in force with the database
 * times and may reconfigure before it answers, and a deregistration only changes the record. No
 * request body is read here, so host names come from the connection. prepareRawBuffers must have
 * filled the buffers before a fetch can send more than a count of 0.
 */
#include "master/config/ConfigService.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MasterConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/net/KzNetProcess.h"
#include "master/control/ControlCommand.h"
#include "kzrapi/net/SenderRule.h"

namespace {

// Command word the stream carries only while the statistics Element is routed; the request's own
// word is put back afterwards.
constexpr unsigned int kStatsWord = 0xD900000D;

bool in_database() {
    KzMasterConfig* m = KzConfig::masterConfig();
    // A null master configuration counts as not in a database, so callers can ask before anything
    // was read.
    return m != nullptr && (m->source_flags & KZ_SOURCE_DATABASE) != 0;
}

// The client's host as its connection proved it.
string client_host(Machine* peer, const NetRecordStream& stream) {
    return peer != nullptr ? peer->name() : PeerIdentity::of(stream).host();
}

void not_in_database() {
    dprintfx(D_ALWAYS, "%s: Keldane is not configured to use a database.\n", dprintf_command());
}

void send_failed(const string& host) {
    dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", dprintf_command(), host.data());
}

// Whether the sender's host may be registered or removed: root of a cluster host only.
bool registers(const NetRecordStream& stream) {
    return SenderRule::clusterRoot().admits(PeerIdentity::of(stream));
}

}  // namespace

// The reply goes out in steps (ack, count, buffers, end of record), and sent carries the first
// failure past the later ones. With three buffers and a failure on the second, the loop ends at i
// = 2, the end of record is skipped and status becomes 0.
void InboundRawConfiguratorTransAction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    const string host = client_host(machine(), *stream_);
    dprintfx(D_CONFIG, "%s: inbound raw trans action from machine %s.\n", dprintf_command(), host.data());
    auto* service = static_cast<ConfigService*>(data());
    KzConfigMaster* record = service != nullptr ? service->record() : nullptr;
    int ack = 0;
    // Without a component or a record the count stays 0 and the ack becomes -1, the same answer as
    // for a configuration outside the database.
    int count = record != nullptr ? record->raw_buffers.size() : 0;
    if (!in_database() || record == nullptr) {
        not_in_database();
        ack = -1;
    }
    stream_->encode();
    bool sent = stream_->route(ack) != 0;
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", dprintf_command(), host.data());
    }
    if (ack == 0 && sent) {
        dprintfx(D_CONFIG, "%s: Writing count of raw buffers to configurator.\n", dprintf_command());
        if (!stream_->route(count)) {
            // Nothing was given: the host is not registered.
            send_failed(host);
            status = 0;
            return;
        }
        for (int i = 0; i < count && sent; ++i) {
            sent = stream_->route(&record->raw_buffers[i]) != 0;
        }
        if (!sent) {
            send_failed(host);
        }
    }
    // Reached with ack -1 as well: the record must be ended for the client to get the refusal.
    if (sent) {
        dprintfx(D_XDR, "%s, fd = %d.\n", dprintf_command(), stream_->get_fd());
        if (!stream_->endofrecord(1)) {
            sent = false;
            send_failed(host);
        }
    }
    if (!sent) {
        status = 0;
    }
    // Being served and being registered are separate: a sender that registers() does not admit
    // still gets the buffers but leaves no registration.
    if (ack == 0 && registers(*stream_)) {
        const string self = KzConfig::local_host_name();
        record->registerHost(host.data(), self.data());
    }
}

// The ack is settled completely before the stream is written, because a reconfiguration on the way
// can replace the statistics and even end the use of a database.
void KzConfigStatsInboundTx::do_command() {
    static const char* fn = "virtual void KzConfigStatsInboundTx::do_command()";
    const string host = client_host(machine(), *stream_);
    dprintfx(D_CONFIG, "%s: Received ConfigStats request from machine = %s\n", dprintf_command(),
             host.data());
    dprintfx(D_TRANSACTION, "@@@ ConfigStatsCmd  machine = %s\n", host.data());
    int ack = 0;
    Ref<KzConfigStats> stats;
    if (!in_database()) {
        ack = -1;
        not_in_database();
    } else {
        Ref<KzConfigStats> times = Ref<KzConfigStats>::adopt(KzConfig::getDBTimes(), fn);
        if (times == nullptr) {
            ack = -2;
            dprintfx(D_ALWAYS, "%s: Unable to get KzConfigDBStats object.\n", dprintf_command());
        } else {
            stats = Ref<KzConfigStats>::adopt(KzConfig::getConfigStats(), fn);
            // Null statistics skip the reconfiguration and end as ack -2 below.
            if (stats != nullptr && (stats->isMasterFileChanged() || stats->differs(*times))) {
                stats.reset();
                // The dispatch holds the configuration lock shared, as the reconfiguration expects.
                if (auto* service = static_cast<ConfigService*>(data())) {
                    service->reconfigure();
                }
                // The new configuration may no longer come from a database, so the test is
                // repeated; the ack then turns from 0 to -1 and no statistics follow.
                if (in_database()) {
                    stats = Ref<KzConfigStats>::adopt(KzConfig::getConfigStats(), fn);
                } else {
                    ack = -1;
                }
            }
            if (ack == -1) {
                not_in_database();
            } else if (stats == nullptr) {
                ack = -2;
                dprintfx(D_ALWAYS, "%s: Unable to get KzConfigDBStats object.\n", dprintf_command());
            }
        }
    }
    stream_->encode();
    bool sent = stream_->route(ack) != 0;
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", dprintf_command(), host.data());
    }
    if (sent && ack == 0) {
        dprintfx(D_CONFIG, "Routing KzConfigDBStats.\n");
        // The word is restored whether or not the route succeeded, so that the rest of the
        // exchange sees the request's own command.
        const unsigned int word = stream_->command();
        stream_->set_command(kStatsWord);
        Element* e = stats.get();
        sent = stream_->route(e) != 0;
        stream_->set_command(word);
        stats.reset();
    }
    if (sent) {
        dprintfx(D_XDR, "%s, fd = %d.\n", dprintf_command(), stream_->get_fd());
        sent = stream_->endofrecord(1) != 0;
    }
    if (!sent) {
        send_failed(host);
        status = 0;
    }
}

void DeregisterHostCommandIn::do_command() {
    const string host = client_host(machine(), *stream_);
    dprintfx(D_TRANSACTION | D_CONFIG, "@@@ DeregisterHostCommandIn::do_command from %s\n", host.data());
    // The request has no reply, so a sender that is not admitted is not told; the registration
    // simply stays.
    if (!registers(*stream_)) {
        return;
    }
    auto* service = static_cast<ConfigService*>(data());
    if (KzConfigMaster* record = service != nullptr ? service->record() : nullptr) {
        record->deregisterHost(host.data());
    }
}

// ---- The service.

KzConfigMaster* ConfigService::record() {
    // The cast gives null both for no configuration and for one of another type, so callers test
    // the result.
    return dynamic_cast<KzConfigMaster*>(NetProcess::theConfig);
}

void ConfigService::reconfigure() {
    control_.reconfigCmd();
}

void ConfigService::startConfigConnectionThread() {
    KzConfigMaster* master = record();
    // A port of 0 or below counts as not configured and gives 9601, as does a missing record.
    const int port = master != nullptr && master->master_config_port > 0 ? master->master_config_port : 9601;
    config_listen_info.port = port;
    config_listen_info.service = "MasterConfigService";
    frame_.startStreamConnectionThread(&config_listen_info);
}

void ConfigService::prepareRawBuffers() {
    KzConfigMaster* master = record();
    if (master == nullptr) {
        return;
    }
    // The old buffers are released while the vector still lists them; emptying it first would
    // leave nothing to release.
    KzConfig::freeBuffers(master->raw_buffers);
    master->raw_buffers.resize(0);
    try {
        master->prepareRawConfigBuffers(master->raw_buffers);
    } catch (KzError* e) {
        // Without its buffers the service sends a count the configurators refuse.
        dprintfx(D_ALWAYS, "%s", e->explain(0).data());
        // The error is thrown by pointer, so this handler deletes it once its text is logged.
        // Buffers made before the throw are released too: a fetch then sends ack 0 and count 0,
        // not a partial set.
        delete e;
        KzConfig::freeBuffers(master->raw_buffers);
        master->raw_buffers.resize(0);
    }
}

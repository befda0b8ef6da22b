/*
 * Copies the settings each daemon needs from the parsed stanzas into plain fields of its
 * configuration record. Every fillRecord first picks one source stanza through values_of and then
 * reads typed values from it by keyword. With neither stanza present it returns early, and the
 * fields keep what they held: the header's defaults or the values of the previous reading.
 */
#include "kzrapi/config/DaemonConfig.h"

namespace {

// This host's values: its machine stanza (which falls back to the cluster), else the cluster.
const KzStanza* values_of(const KzStanza* cluster, const KzStanza* machine) {
    return machine != nullptr ? machine : cluster;
}

}  // namespace

void KzConfigSchedd::fillRecord(const KzStanza* cluster, const KzStanza* machine) {
    const KzStanza* v = values_of(cluster, machine);
    if (v == nullptr) {
        return;
    }
    schedd_stream_port = v->get_int(KW_SCHEDD_STREAM_PORT);
    schedd_status_port = v->get_int(KW_SCHEDD_STATUS_PORT);
    negotiator_stream_port = v->get_int(KW_NEGOTIATOR_STREAM_PORT);
    schedd_interval = v->get_int(KW_SCHEDD_INTERVAL);
    ckpt_cleanup_interval = v->get_int(KW_CKPT_CLEANUP_INTERVAL);
    ckpt_cleanup_program = v->get_string(KW_CKPT_CLEANUP_PROGRAM);
    spool = v->get_string(KW_SPOOL);
    history = v->get_string(KW_HISTORY);
    reservation_history = v->get_string(KW_RESERVATION_HISTORY);
    // These keywords belong to the top level only, so they are read from the cluster stanza
    // itself. It needs its own null test because v may be the machine stanza.
    if (cluster != nullptr) {
        security_mechanism = cluster->get_string(KW_SECURITY_MECHANISM);
        dce_enablement = cluster->get_int(KW_DCE_ENABLEMENT);
        max_job_reject = cluster->get_int(KW_MAX_JOB_REJECT);
        string action = cluster->get_string(KW_ACTION_ON_MAX_REJECT);
        // Splits one word into two fields: CANCEL gives action 0 and type 0, SYSHOLD gives 1 and
        // 1, HOLD gives 1 and 0. The comparison is exact in case, which works for a parsed Choice
        // value because parsing stores the keyword table's spelling.
        action_on_max_reject = action == "CANCEL" ? 0 : 1;
        hold_type_on_max_reject = action == "SYSHOLD" ? 1 : 0;
    }
}

void KzConfigStartd::fillRecord(const KzStanza* cluster, const KzStanza* machine) {
    const KzStanza* v = values_of(cluster, machine);
    if (v == nullptr) {
        return;
    }
    startd_stream_port = v->get_int(KW_STARTD_STREAM_PORT);
    startd_dgram_port = v->get_int(KW_STARTD_DGRAM_PORT);
    polling_frequency = v->get_int(KW_POLLING_FREQUENCY);
    polls_per_update = v->get_int(KW_POLLS_PER_UPDATE);
    job_acct_q_policy = v->get_int(KW_JOB_ACCT_Q_POLICY);
    job_limit_policy = v->get_int(KW_JOB_LIMIT_POLICY);
    process_tracking = v->get_int(KW_PROCESS_TRACKING);
    process_tracking_extension = v->get_string(KW_PROCESS_TRACKING_EXTENSION);
    starter = v->get_string(KW_STARTER);
    execute = v->get_string(KW_EXECUTE);
}

KzConfigMaster::KzConfigMaster() : raw_buffers(0, 5) {}

KzConfigMaster::~KzConfigMaster() {
    // Releases the buffers together with the record, so code that reads raw_buffers must be done
    // with them before the record is destroyed.
    freeBuffers(raw_buffers);
}

void KzConfigMaster::fillRecord(const KzStanza* cluster, const KzStanza* machine) {
    const KzStanza* v = values_of(cluster, machine);
    if (v == nullptr) {
        return;
    }
    master_stream_port = v->get_int(KW_MASTER_STREAM_PORT);
    master_dgram_port = v->get_int(KW_MASTER_DGRAM_PORT);
    master_config_port = v->get_int(KW_MASTER_CONFIG_PORT);
}

void KzConfigCM::fillRecord(const KzStanza* cluster, const KzStanza* machine) {
    const KzStanza* v = values_of(cluster, machine);
    if (v == nullptr) {
        return;
    }
    region_mgr_stream_port = v->get_int(KW_REGION_MGR_STREAM_PORT);
    adapter_heartbeat_port = v->get_int(KW_ADAPTER_HEARTBEAT_PORT);
    negotiator_stream_port = v->get_int(KW_NEGOTIATOR_STREAM_PORT);
}

void KzConfigKbdd::fillRecord(const KzStanza* cluster, const KzStanza* machine) {
    const KzStanza* v = values_of(cluster, machine);
    if (v == nullptr) {
        return;
    }
    startd_dgram_port = v->get_int(KW_STARTD_DGRAM_PORT);
}

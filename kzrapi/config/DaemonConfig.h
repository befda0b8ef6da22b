// The configuration records of the daemons: each daemon's allocateConfig makes one of these as the
// process's configuration object, and every successful reading of the configuration fills it
// (fillRecord) with the values of this host: its machine stanza's where it has one, else the cluster's.
// The records only copy values; every other value is read from the stanzas (KzConfig::this_cluster,
// KzConfig::local_values()).
#pragma once

#include "kzrapi/config/KzConfig.h"

// The job manager's record.
class KzConfigSchedd : public KzConfig {
public:
    const char* type_name() const override { return "KzConfigSchedd"; }
    void fillRecord(const KzStanza* cluster, const KzStanza* machine) override;

    int schedd_stream_port = 9605;
    int schedd_status_port = 9606;
    int negotiator_stream_port = 9614;
    int schedd_interval = 120;
    int ckpt_cleanup_interval = 0;
    string ckpt_cleanup_program;
    string security_mechanism;
    // 1 when DCE security is configured.
    int dce_enablement = 0;
    // Steps rejected this often (below 0: no limit) are held or cancelled.
    int max_job_reject = -1;
    // 0 cancel, 1 hold; the hold type: 1 system, 0 user.
    int action_on_max_reject = 1;
    int hold_type_on_max_reject = 0;
    string spool;
    string history;
    string reservation_history;
};

// The execution daemon's record. Timing values keep the configuration's 0 for "not set".
class KzConfigStartd : public KzConfig {
public:
    const char* type_name() const override { return "KzConfigStartd"; }
    void fillRecord(const KzStanza* cluster, const KzStanza* machine) override;

    int startd_stream_port = 9611;
    int startd_dgram_port = 9615;
    int polling_frequency = 0;
    int polls_per_update = 0;
    int job_acct_q_policy = 0;
    int job_limit_policy = 0;
    int process_tracking = 0;
    string process_tracking_extension;
    string starter;
    string execute;
};

// The master's record, with the raw configuration buffers that its configuration service sends.
class KzConfigMaster : public KzConfig {
public:
    KzConfigMaster();
    ~KzConfigMaster() override;
    const char* type_name() const override { return "KzConfigMaster"; }
    void fillRecord(const KzStanza* cluster, const KzStanza* machine) override;

    int master_stream_port = 9616;
    int master_dgram_port = 9617;
    int master_config_port = 9601;
    // The raw configuration buffers (the framework frees them with the record).
    SimpleVector<datum> raw_buffers;
};

// The record of the central-manager kind of daemons (region manager, negotiator).
class KzConfigCM : public KzConfig {
public:
    const char* type_name() const override { return "KzConfigCM"; }
    void fillRecord(const KzStanza* cluster, const KzStanza* machine) override;

    int region_mgr_stream_port = 9680;
    int adapter_heartbeat_port = 9681;
    int negotiator_stream_port = 9614;
};

// The keyboard-idle daemon's record.
class KzConfigKbdd : public KzConfig {
public:
    const char* type_name() const override { return "KzConfigKbdd"; }
    void fillRecord(const KzStanza* cluster, const KzStanza* machine) override;

    int startd_dgram_port = 9615;
};

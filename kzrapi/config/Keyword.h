// The configuration keywords: one table that drives the parser, the checks, the stanzas' wire form, the
// daemons' getters and docs/configuration.md.
//
// Every keyword has a name (matched without regard to case in the files), a specification number (its
// tag in a stanza's wire form), a value type, the stanza kinds it may stand in, a default text (read by
// the same value parser as the files, so "$(BIN)/Kelda_master" defaults work), the programs that read it
// and a line of meaning. The enum below and the table in Keyword.cpp are in the same order; new keywords
// are appended (the tag numbers of old ones never change).
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Specification.h"

// Stanza kinds (their KZ_Type codes). Machine stanzas use the machine type code, adapter stanzas the
// framework's adapter code; region stanzas have a code of the configuration's own.
constexpr int KZ_MACHINE_STANZA = KZ_MACHINE;  // 6
constexpr int KZ_ADAPTER_STANZA = 66;          // the framework's KzAdapter code
constexpr int KZ_REGION_STANZA = 250;          // configuration only; never decoded without a target

// The value types of keywords and how each travels (Element type):
//   Int (IntegerElement), Int64, Time (seconds), Size (bytes) (Integer64Element), Bool (IntegerElement 0/1),
//   Float (FloatElement), String, Choice (StringElement), List (ArrayElement), TimeLimit, SizeLimit
//   (ArrayElement of two decimal texts: hard then soft; -1 is unlimited), SizeRange (the same: low then
//   high, low not above high).
enum class KwType : int {
    Int,
    Int64,
    Bool,
    Float,
    String,
    Choice,
    List,
    Time,
    Size,
    TimeLimit,
    SizeLimit,
    SizeRange
};

// Where a keyword may stand (bits).
enum KwScope : unsigned {
    S_CLUSTER = 0x1,  // top level of the file: the cluster stanza
    S_MACHINE = 0x2,  // machine stanzas and machine_group stanzas
    S_CLASS = 0x4,
    S_USER = 0x8,
    S_GROUP = 0x10,
    S_ADAPTER = 0x20,   // adapter blocks inside a machine stanza
    S_MCLUSTER = 0x40,  // multicluster stanzas
    S_REGION = 0x80,
};

// The programs that read a keyword (bits), for the documentation and the configuration dumps.
enum KwReader : unsigned {
    R_MASTER = 0x1,
    R_SCHEDD = 0x2,
    R_STARTD = 0x4,
    R_STARTER = 0x8,
    R_NEGOTIATOR = 0x10,
    R_RESMGR = 0x20,
    R_REGMGR = 0x40,
    R_KBDD = 0x80,
    R_COMMANDS = 0x100,
    R_CONFIGURATOR = 0x200,
    R_ALL = 0x3ff,
};

// The keywords. Per-daemon program settings follow one pattern for each of the daemons (DAEMON is
// MASTER, SCHEDD, STARTD, STARTER, NEGOTIATOR, KBDD, RESOURCE_MGR, REGION_MGR): DAEMON (program path),
// DAEMON_LOG, MAX_DAEMON_LOG, DAEMON_DEBUG, DAEMON_LOG_BUFFER, TRUNC_DAEMON_LOG_ON_OPEN, DAEMON_COREDUMP_DIR.
enum KzKw : int {
    // Cluster identity, administration and managers.
    KW_CLUSTER_NAME,
    KW_KELDA_ADMIN,
    KW_SECURITY_MECHANISM,
    KW_DCE_ENABLEMENT,
    KW_DCE_AUTHENTICATION_PAIR,
    KW_SEC_ADMIN_GROUP,
    KW_SEC_SERVICES_GROUP,
    KW_MACHINE_AUTHENTICATE,
    KW_CENTRAL_MANAGER_LIST,
    KW_RESOURCE_MGR_LIST,
    KW_MULTICLUSTER,
    KW_ADMIN_FILE,
    KW_MAIL,
    KW_KZ_RSH_COMMAND,
    // Directories.
    KW_RELEASEDIR,
    KW_BIN,
    KW_LIB,
    KW_LOG,
    KW_SPOOL,
    KW_EXECUTE,
    KW_COMM,
    KW_MANAGER_RECORD_DIR,
    KW_SAVELOGS,
    // Ports.
    KW_MASTER_STREAM_PORT,
    KW_MASTER_DGRAM_PORT,
    KW_MASTER_CONFIG_PORT,
    KW_SCHEDD_STREAM_PORT,
    KW_SCHEDD_STATUS_PORT,
    KW_STARTD_STREAM_PORT,
    KW_STARTD_DGRAM_PORT,
    KW_NEGOTIATOR_STREAM_PORT,
    KW_COLLECTOR_DGRAM_PORT,
    KW_RESOURCE_MGR_STREAM_PORT,
    KW_REGION_MGR_STREAM_PORT,
    KW_ADAPTER_HEARTBEAT_PORT,
    // Master.
    KW_START_DAEMONS,
    KW_RESTARTS_PER_HOUR,
    KW_PUBLISH_OBITUARIES,
    KW_OBITUARY_LOG_LENGTH,
    KW_FAILOVER_HEARTBEAT_INTERVAL,
    KW_FAILOVER_HEARTBEAT_RETRIES,
    KW_FS_INTERVAL,
    KW_FS_NOTIFY,
    KW_FS_SUSPEND,
    KW_FS_TERMINATE,
    KW_INODE_NOTIFY,
    KW_INODE_SUSPEND,
    KW_INODE_TERMINATE,
    // Job manager.
    KW_SCHEDD_INTERVAL,
    KW_CKPT_CLEANUP_INTERVAL,
    KW_CKPT_CLEANUP_PROGRAM,
    KW_ACCT,
    KW_HISTORY,
    KW_RESERVATION_HISTORY,
    KW_HISTORY_PERMISSION,
    KW_GLOBAL_HISTORY,
    KW_MAX_JOB_REJECT,
    KW_ACTION_ON_MAX_REJECT,
    KW_FAIR_SHARE_INTERVAL,
    KW_FAIR_SHARE_TOTAL_SHARES,
    KW_PREEMPTION_SUPPORT,
    KW_CLUSTER_METRIC,
    KW_CLUSTER_USER_MAPPER,
    KW_CLUSTER_REMOTE_JOB_FILTER,
    // Execution daemon.
    KW_POLLING_FREQUENCY,
    KW_POLLS_PER_UPDATE,
    KW_JOB_ACCT_Q_POLICY,
    KW_JOB_LIMIT_POLICY,
    KW_JOB_PROLOG,
    KW_JOB_EPILOG,
    KW_PROCESS_TRACKING,
    KW_PROCESS_TRACKING_EXTENSION,
    KW_CPU_AFFINITY_MODE,
    KW_ACTION_ON_SWITCH_TABLE_ERROR,
    KW_DRAIN_ON_SWITCH_TABLE_ERROR,
    KW_RESUME_ON_SWITCH_TABLE_ERROR_CLEAR,
    KW_MIN_CKPT_INTERVAL,
    KW_MAX_CKPT_INTERVAL,
    KW_CKPT_EXECUTE_DIR,
    KW_KEYBOARD_DEVICE,
    KW_MOUSE_DEVICE,
    KW_CUSTOM_METRIC_COMMAND,
    KW_CENTRAL_EVALUATION,
    KW_ENFORCE_RESOURCE_USAGE,
    // Negotiator and resource manager.
    KW_NEGOTIATOR_INTERVAL,
    KW_MACHINE_UPDATE_INTERVAL,
    KW_DOWN_UNCONFIGURED_MACHINES,
    // Per-daemon program settings (7 keywords each, in the order of the pattern above).
    KW_MASTER,
    KW_MASTER_LOG,
    KW_MAX_MASTER_LOG,
    KW_MASTER_DEBUG,
    KW_MASTER_LOG_BUFFER,
    KW_TRUNC_MASTER_LOG_ON_OPEN,
    KW_MASTER_COREDUMP_DIR,
    KW_SCHEDD,
    KW_SCHEDD_LOG,
    KW_MAX_SCHEDD_LOG,
    KW_SCHEDD_DEBUG,
    KW_SCHEDD_LOG_BUFFER,
    KW_TRUNC_SCHEDD_LOG_ON_OPEN,
    KW_SCHEDD_COREDUMP_DIR,
    KW_STARTD,
    KW_STARTD_LOG,
    KW_MAX_STARTD_LOG,
    KW_STARTD_DEBUG,
    KW_STARTD_LOG_BUFFER,
    KW_TRUNC_STARTD_LOG_ON_OPEN,
    KW_STARTD_COREDUMP_DIR,
    KW_STARTER,
    KW_STARTER_LOG,
    KW_MAX_STARTER_LOG,
    KW_STARTER_DEBUG,
    KW_STARTER_LOG_BUFFER,
    KW_TRUNC_STARTER_LOG_ON_OPEN,
    KW_STARTER_COREDUMP_DIR,
    KW_NEGOTIATOR,
    KW_NEGOTIATOR_LOG,
    KW_MAX_NEGOTIATOR_LOG,
    KW_NEGOTIATOR_DEBUG,
    KW_NEGOTIATOR_LOG_BUFFER,
    KW_TRUNC_NEGOTIATOR_LOG_ON_OPEN,
    KW_NEGOTIATOR_COREDUMP_DIR,
    KW_KBDD,
    KW_KBDD_LOG,
    KW_MAX_KBDD_LOG,
    KW_KBDD_DEBUG,
    KW_KBDD_LOG_BUFFER,
    KW_TRUNC_KBDD_LOG_ON_OPEN,
    KW_KBDD_COREDUMP_DIR,
    KW_RESOURCE_MGR,
    KW_RESOURCE_MGR_LOG,
    KW_MAX_RESOURCE_MGR_LOG,
    KW_RESOURCE_MGR_DEBUG,
    KW_RESOURCE_MGR_LOG_BUFFER,
    KW_TRUNC_RESOURCE_MGR_LOG_ON_OPEN,
    KW_RESOURCE_MGR_COREDUMP_DIR,
    KW_REGION_MGR,
    KW_REGION_MGR_LOG,
    KW_MAX_REGION_MGR_LOG,
    KW_REGION_MGR_DEBUG,
    KW_REGION_MGR_LOG_BUFFER,
    KW_TRUNC_REGION_MGR_LOG_ON_OPEN,
    KW_REGION_MGR_COREDUMP_DIR,
    // Machines (also allowed in machine_group stanzas).
    KW_MACHINE_GROUP,
    KW_REGION,
    KW_SCHEDD_RUNS_HERE,
    KW_STARTD_RUNS_HERE,
    KW_X_RUNS_HERE,
    KW_SUBMIT_ONLY,
    KW_SCHEDD_HOST,
    KW_GATEWAY,
    KW_ALIAS,
    KW_CLASS,
    KW_MAX_STARTERS,
    KW_DSTG_MAX_STARTERS,
    KW_PRESTARTED_STARTERS,
    KW_SPEED,
    KW_RESOURCES,
    KW_START,
    KW_SUSPEND,
    KW_CONTINUE,
    KW_VACATE,
    KW_KILL,
    // Classes, users and groups.
    KW_CLASS_COMMENT,
    KW_PRIORITY,
    KW_MAXJOBS,
    KW_MAXIDLE,
    KW_MAX_NODE,
    KW_MAX_PROCESSORS,
    KW_NICE,
    KW_ADMIN,
    KW_INCLUDE_USERS,
    KW_EXCLUDE_USERS,
    KW_INCLUDE_GROUPS,
    KW_EXCLUDE_GROUPS,
    KW_DEFAULT_CLASS,
    KW_DEFAULT_GROUP,
    KW_ACCOUNT,
    KW_FAIR_SHARES,
    KW_CKPT_DIR,
    KW_DEFAULT_NODE_RESOURCES,
    KW_DEFAULT_TASK_RESOURCES,
    KW_WALL_CLOCK_LIMIT,
    KW_CKPT_TIME_LIMIT,
    KW_CPU_LIMIT,
    KW_JOB_CPU_LIMIT,
    KW_DATA_LIMIT,
    KW_CORE_LIMIT,
    KW_FILE_LIMIT,
    KW_RSS_LIMIT,
    KW_STACK_LIMIT,
    KW_AS_LIMIT,
    KW_NPROC_LIMIT,
    KW_NOFILE_LIMIT,
    // Adapters.
    KW_INTERFACE_NAME,
    KW_INTERFACE_ADDRESS,
    KW_INTERFACE_NETMASK,
    KW_NETWORK_TYPE,
    KW_ADAPTER_KIND,
    KW_SWITCH_WINDOWS,
    KW_NETWORK_ID,
    KW_LOGICAL_ID,
    // Multiclusters.
    KW_LOCAL,
    KW_OUTBOUND_HOSTS,
    KW_INBOUND_HOSTS,
    KW_INBOUND_SCHEDD_PORT,
    KW_SECURE_SCHEDD_PORT,
    KW_MULTICLUSTER_SECURITY,
    KW_SSL_CIPHER_LIST,
    KW_SSL_LIBRARY_PATH,
    KW_ALLOW_SCALE_ACROSS_JOBS,
    KW_MAIN_SCALE_ACROSS_CLUSTER,
    KW_SSL_CERTIFICATE_FILE,
    KW_SSL_PRIVATE_KEY_FILE,
    KW_SSL_TRUSTED_CERTIFICATES,
    // Regions.
    KW_REGION_MGR_LIST,
    KW_ADAPTER_HEARTBEAT_INTERVAL,
    KW_ADAPTER_HEARTBEAT_RETRIES,
    // Helper programs.
    KW_COMMAND_DEBUG,
    KW_KBDD_DISPLAY,
    // Job queries.
    KW_PRIVATE_JOB_QUERIES,
    // The architecture and operating system a machine reports (machine stanzas; empty: uname's).
    KW_ARCH,
    KW_OPSYS,
    // The directory of the cluster's authentication keys (kzrclusterauth).
    KW_CLUSTER_AUTH_DIR,
    // The virtual-IP servers of the cluster's networks (checkpointable parallel steps).
    KW_VIPSERVER_LIST,
    // Seconds a run of the cluster_metric or cluster_user_mapper exit, or of kzrq -s, may take.
    KW_CLUSTER_EXIT_TIME_LIMIT,
    // Seconds the ACTION_ON_SWITCH_TABLE_ERROR command may run before it is killed.
    KW_ACTION_ON_SWITCH_TABLE_ERROR_LIMIT,
    // Seconds a parallel step's starters wait for a recovery starter of a machine whose starter is gone.
    KW_PARALLEL_RECOVERY_WINDOW,

    KW_COUNT
};

struct KzKeyword {
    KzKw id;
    const char* name;
    KZ_Specification spec;
    KwType type;
    unsigned scopes;
    // Read by the value parser of the files; may use $(NAME) of cluster keywords.
    const char* default_text;
    // Allowed words of a Choice or of the words of a List ("A_ON|A_OFF"); null for any.
    const char* choices;
    unsigned readers;
    const char* meaning;
};

// Specification numbers of the configuration's items: each keyword's own (KZ_CFG_KEYWORD_FIRST + its
// place in the table), the stanza's name, and the stanzas that travel inside another (machines and regions
// in the cluster stanza, adapters in their machine).
constexpr KZ_Specification KZ_CFG_STANZA_NAME = 40000;
constexpr KZ_Specification KZ_CFG_KEYWORD_FIRST = 40001;
constexpr KZ_Specification KZ_CFG_NESTED_MACHINE = 41001;
constexpr KZ_Specification KZ_CFG_NESTED_ADAPTER = 41002;
constexpr KZ_Specification KZ_CFG_NESTED_REGION = 41003;

class KzKeywords {
public:
    static const KzKeyword& get(KzKw id);
    // The keyword of a name (any case), null when there is none.
    static const KzKeyword* find(const char* name);
    // The keyword of a specification number, null when there is none.
    static const KzKeyword* by_spec(KZ_Specification spec);
    static int count() { return KW_COUNT; }

    // The scope bit of a stanza kind (S_CLUSTER for the cluster, S_MACHINE for machines and machine
    // groups ...), 0 for an unknown kind.
    static unsigned scope_of_kind(int kind);
    // The word of a stanza kind in the files ("class", "machine_group" ...), and back (0 when unknown).
    static const char* kind_word(int kind);
    static int kind_of_word(const char* word);
    // "class", "user", "group", "cluster", "machine", "adapter", "machine_group", "multicluster", "region".
    static const char* scope_words(unsigned scopes, string& out);
    static const char* reader_words(unsigned readers, string& out);
    static const char* type_word(KwType type);
    // The Element type a keyword's value travels as.
    static int element_type(KwType type);

    // Parses one value text (already expanded) for a keyword. Returns a new Element, or null with the
    // reason in error ("expected a number", "not one of NONE, PHYSICAL, LOGICAL" ...).
    static Element* parse_value(const KzKeyword& kw, const string& text, string& error);
    // The text of a value as the files would write it (lists joined by blanks, limits "hard,soft").
    static string value_text(const KzKeyword& kw, const Element* value);
};

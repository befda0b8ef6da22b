/*
 * Defines the configuration keywords in one static table and converts their values between text
 * and typed Elements. A keyword is looked up by id, by name or by item number; its table row then
 * steers parse_value, which picks the parser for the row's type, checks the words against the
 * row's choices and returns an Element or an error text. value_text goes the other way for
 * display. A second small table ties stanza kinds to their words and scope bits. The tables are
 * constant, so the lookups share no changing state.
 */
#include "kzrapi/config/Keyword.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/kzformat.h"
#include "kzrapi/lib/Vector.h"

namespace {

// Most host settings carry both bits: they may stand at the top level for the whole cluster and
// again in a machine stanza for one host.
constexpr unsigned CM = S_CLUSTER | S_MACHINE;
// For limits and priorities that a class, a user and a group can each set on their own.
constexpr unsigned CUG = S_CLASS | S_USER | S_GROUP;
// The starter is not part of this mask. A row that concerns it as well adds the bit itself, as
// COMM does with DAEMONS | R_STARTER.
constexpr unsigned DAEMONS = R_MASTER | R_SCHEDD | R_STARTD | R_NEGOTIATOR | R_RESMGR | R_REGMGR | R_KBDD;

// The name is made from the id: #id gives the text "KW_BIN", and the address of its character 3
// skips "KW_" and leaves "BIN". The item number is KZ_CFG_KEYWORD_FIRST plus the id, which by_spec
// undoes. Renaming an id therefore renames the keyword that users write, and moving an id changes
// its item number.
#define KW(id, type, scopes, def, choices, readers, meaning) \
    { id, &#id[3], KZ_CFG_KEYWORD_FIRST + id, KwType::type, scopes, def, choices, readers, meaning }

// The seven program settings of one daemon.
#define DAEMON_KEYWORDS(D, program, log, reader, who)                                                    \
    KW(KW_##D, String, CM, "$(BIN)/" program, nullptr, R_MASTER | reader, "program of the " who),        \
        KW(KW_##D##_LOG, String, CM, "$(LOG)/" log, nullptr, R_MASTER | reader, "log file of the " who), \
        KW(KW_MAX_##D##_LOG, Size, CM, "64mb", nullptr, reader,                                          \
           "size limit of the " who "'s log (0: none)"),                                                 \
        KW(KW_##D##_DEBUG, String, CM, "", nullptr, reader, "debug categories of the " who "'s log"),    \
        KW(KW_##D##_LOG_BUFFER, Size, CM, "0", nullptr, reader,                                          \
           "bytes of recent messages the " who " keeps in memory for a log dump (0: none)"),             \
        KW(KW_TRUNC_##D##_LOG_ON_OPEN, Bool, CM, "false", nullptr, reader,                               \
           "empty the " who "'s log when it is opened"),                                                 \
        KW(KW_##D##_COREDUMP_DIR, String, CM, "", nullptr, R_MASTER,                                     \
           "directory the master passes to the " who " with -C (empty: no -C)")

// The rows must stand in the order of the KzKw ids, because get and by_spec use the id as the
// index. Each DAEMON_KEYWORDS line expands to seven rows, so the ids of a daemon must follow each
// other in the macro's order: program, log, log size, debug, buffer, truncate, core directory.
// Defaults are texts in the form a user would write, and may refer to other keywords, as "$(BIN)"
// does. A null choices column means that any text of the type will do.
const KzKeyword kTable[] = {
    KW(KW_CLUSTER_NAME, String, S_CLUSTER, "kelda", nullptr, R_ALL, "name of this cluster"),
    KW(KW_KELDA_ADMIN, List, S_CLUSTER, "", nullptr, DAEMONS | R_COMMANDS,
       "administrators: mail recipients, users allowed to control the daemons"),
    KW(KW_SECURITY_MECHANISM, Choice, S_CLUSTER, "MUNGE", "MUNGE|ZKAUTH|DCE",
       R_MASTER | R_SCHEDD | R_COMMANDS,
       "security mechanism of the cluster (the master refuses DCE and ZKAUTH)"),
    KW(KW_DCE_ENABLEMENT, Bool, S_CLUSTER, "false", nullptr, R_MASTER | R_SCHEDD, "DCE security (refused)"),
    KW(KW_DCE_AUTHENTICATION_PAIR, String, S_CLUSTER, "", nullptr, R_STARTD, "DCE token service of steps"),
    KW(KW_SEC_ADMIN_GROUP, String, S_CLUSTER, "", nullptr, R_MASTER | R_COMMANDS,
       "security administrators group (ZKAUTH)"),
    KW(KW_SEC_SERVICES_GROUP, String, S_CLUSTER, "", nullptr, R_MASTER, "security services group (ZKAUTH)"),
    KW(KW_MACHINE_AUTHENTICATE, Bool, S_CLUSTER, "false", nullptr, R_MASTER,
       "a master refuses to run on a host that has no machine stanza"),
    KW(KW_CENTRAL_MANAGER_LIST, List, S_CLUSTER, "", nullptr, R_ALL,
       "hosts of the negotiator: the primary first, then the alternates"),
    KW(KW_RESOURCE_MGR_LIST, List, S_CLUSTER, "", nullptr, R_ALL,
       "hosts of the resource manager: the primary first, then the alternates"),
    KW(KW_MULTICLUSTER, Bool, S_CLUSTER, "false", nullptr, R_SCHEDD, "multicluster processing"),
    KW(KW_ADMIN_FILE, String, S_CLUSTER, "", nullptr, R_CONFIGURATOR,
       "a second file of stanzas, read after this one (relative to this file's directory)"),
    KW(KW_MAIL, String, S_CLUSTER, "/usr/sbin/sendmail -t", nullptr, DAEMONS, "mail program"),
    KW(KW_KZ_RSH_COMMAND, String, S_CLUSTER, "default", nullptr, R_COMMANDS,
       "remote shell of kzrctl (default: /usr/bin/rsh)"),

    KW(KW_RELEASEDIR, String, CM, "/opt/kelda", nullptr, R_ALL, "release directory"),
    KW(KW_BIN, String, CM, "$(RELEASEDIR)/bin", nullptr, R_ALL, "directory of the programs"),
    KW(KW_LIB, String, CM, "$(RELEASEDIR)/lib", nullptr, R_ALL, "directory of the libraries"),
    KW(KW_LOG, String, CM, "/var/kelda/log", nullptr, DAEMONS, "log directory"),
    KW(KW_SPOOL, String, CM, "/var/kelda/spool", nullptr,
       R_SCHEDD | R_RESMGR | R_MASTER | R_STARTD | R_STARTER, "spool directory"),
    KW(KW_EXECUTE, String, CM, "/var/kelda/execute", nullptr, R_STARTD | R_STARTER | R_MASTER,
       "execute directory"),
    KW(KW_COMM, String, CM, "/var/kelda/comm", nullptr, DAEMONS | R_STARTER,
       "communication directory (Unix-domain sockets); all users must be able to use it"),
    KW(KW_MANAGER_RECORD_DIR, String, CM, "$(SPOOL)", nullptr, R_MASTER,
       "directory where the master keeps the last known managers"),
    KW(KW_SAVELOGS, String, CM, "", nullptr, R_MASTER, "directory of saved logs (empty: logs are not saved)"),

    KW(KW_MASTER_STREAM_PORT, Int, CM, "9616", nullptr, DAEMONS | R_COMMANDS, "master stream port"),
    KW(KW_MASTER_DGRAM_PORT, Int, CM, "9617", nullptr, R_MASTER, "master datagram port (heartbeats)"),
    KW(KW_MASTER_CONFIG_PORT, Int, CM, "9601", nullptr, R_MASTER | R_CONFIGURATOR,
       "port of the master's configuration service"),
    KW(KW_SCHEDD_STREAM_PORT, Int, CM, "9605", nullptr, R_ALL, "job manager stream port"),
    KW(KW_SCHEDD_STATUS_PORT, Int, CM, "9606", nullptr, R_SCHEDD | R_STARTD, "job manager status port"),
    KW(KW_STARTD_STREAM_PORT, Int, CM, "9611", nullptr, R_ALL, "execution daemon stream port"),
    KW(KW_STARTD_DGRAM_PORT, Int, CM, "9615", nullptr, R_STARTD | R_KBDD, "execution daemon datagram port"),
    KW(KW_NEGOTIATOR_STREAM_PORT, Int, CM, "9614", nullptr, R_ALL, "negotiator stream port"),
    KW(KW_COLLECTOR_DGRAM_PORT, Int, CM, "9613", nullptr, R_NEGOTIATOR | R_STARTD | R_SCHEDD,
       "collector datagram port"),
    KW(KW_RESOURCE_MGR_STREAM_PORT, Int, CM, "9618", nullptr, R_ALL, "resource manager stream port"),
    KW(KW_REGION_MGR_STREAM_PORT, Int, CM, "9680", nullptr, R_REGMGR | R_STARTD | R_MASTER,
       "region manager stream port"),
    KW(KW_ADAPTER_HEARTBEAT_PORT, Int, CM, "9681", nullptr, R_REGMGR | R_STARTD,
       "datagram port of the adapter heartbeats"),

    KW(KW_START_DAEMONS, Bool, CM, "true", nullptr, R_MASTER, "the master starts the daemons of its host"),
    KW(KW_RESTARTS_PER_HOUR, Int, S_CLUSTER, "12", nullptr, R_MASTER,
       "restarts of a daemon allowed per hour (at most 120)"),
    KW(KW_PUBLISH_OBITUARIES, Bool, S_CLUSTER, "true", nullptr, R_MASTER,
       "mail the administrators when a daemon dies"),
    KW(KW_OBITUARY_LOG_LENGTH, Int, S_CLUSTER, "25", nullptr, R_MASTER, "log lines in an obituary mail"),
    KW(KW_FAILOVER_HEARTBEAT_INTERVAL, Int, S_CLUSTER, "300", nullptr, R_MASTER,
       "seconds between the heartbeats of the managers (central, resource and region managers)"),
    KW(KW_FAILOVER_HEARTBEAT_RETRIES, Int, S_CLUSTER, "6", nullptr, R_MASTER,
       "missed heartbeats after which an alternate manager takes over"),
    KW(KW_FS_INTERVAL, Int, CM, "5", nullptr, R_MASTER, "minutes between file-system checks (below 1: none)"),
    KW(KW_FS_NOTIFY, SizeRange, CM, "100mb,200mb", nullptr, R_MASTER,
       "free space low,high marks: mail the administrators"),
    KW(KW_FS_SUSPEND, SizeRange, CM, "50mb,100mb", nullptr, R_MASTER,
       "free space low,high marks: drain the daemons"),
    KW(KW_FS_TERMINATE, SizeRange, CM, "10mb,50mb", nullptr, R_MASTER,
       "free space low,high marks: stop the master"),
    KW(KW_INODE_NOTIFY, SizeRange, CM, "1000,2000", nullptr, R_MASTER,
       "free inodes low,high marks: mail the administrators"),
    KW(KW_INODE_SUSPEND, SizeRange, CM, "500,1000", nullptr, R_MASTER,
       "free inodes low,high marks: drain the daemons"),
    KW(KW_INODE_TERMINATE, SizeRange, CM, "100,500", nullptr, R_MASTER,
       "free inodes low,high marks: stop the master"),

    KW(KW_SCHEDD_INTERVAL, Int, CM, "120", nullptr, R_SCHEDD, "seconds between the job manager's updates"),
    KW(KW_CKPT_CLEANUP_INTERVAL, Int, CM, "0", nullptr, R_SCHEDD,
       "seconds between checkpoint clean-ups (0 or less: none)"),
    KW(KW_CKPT_CLEANUP_PROGRAM, String, CM, "", nullptr, R_SCHEDD, "program of the checkpoint clean-up"),
    KW(KW_ACCT, List, S_CLUSTER, "A_OFF", "A_ON|A_OFF|A_DETAIL|A_RES", R_SCHEDD | R_STARTD | R_MASTER,
       "accounting: A_ON job history, A_DETAIL accounting updates of running steps, A_RES reservation "
       "history"),
    KW(KW_HISTORY, String, CM, "$(SPOOL)/history", nullptr, R_SCHEDD | R_MASTER, "job history file"),
    KW(KW_RESERVATION_HISTORY, String, CM, "$(SPOOL)/reservation_history", nullptr, R_SCHEDD | R_MASTER,
       "reservation history file"),
    KW(KW_HISTORY_PERMISSION, String, S_CLUSTER, "", nullptr, R_SCHEDD,
       "permission of the history files (octal; empty: 0660)"),
    KW(KW_GLOBAL_HISTORY, String, S_CLUSTER, "$(SPOOL)", nullptr, R_COMMANDS,
       "directory of kzracctmrg's global history files"),
    KW(KW_MAX_JOB_REJECT, Int, S_CLUSTER, "-1", nullptr, R_SCHEDD,
       "rejections of a step before ACTION_ON_MAX_REJECT (below 0: no limit)"),
    KW(KW_ACTION_ON_MAX_REJECT, Choice, S_CLUSTER, "HOLD", "HOLD|SYSHOLD|CANCEL", R_SCHEDD,
       "what happens to a step rejected MAX_JOB_REJECT times: user hold, system hold or cancel"),
    KW(KW_FAIR_SHARE_INTERVAL, Int, S_CLUSTER, "168", nullptr, R_SCHEDD | R_NEGOTIATOR,
       "hours of the fair-share decay"),
    KW(KW_FAIR_SHARE_TOTAL_SHARES, Int, S_CLUSTER, "0", nullptr, R_SCHEDD | R_NEGOTIATOR,
       "fair shares of the cluster (0: fair share off)"),
    KW(KW_PREEMPTION_SUPPORT, Bool, S_CLUSTER, "false", nullptr, R_SCHEDD | R_NEGOTIATOR, "preemption"),
    KW(KW_CLUSTER_METRIC, String, S_CLUSTER, "", nullptr, R_SCHEDD, "cluster metric installation exit"),
    KW(KW_CLUSTER_USER_MAPPER, String, S_CLUSTER, "", nullptr, R_SCHEDD, "user mapper installation exit"),
    KW(KW_CLUSTER_REMOTE_JOB_FILTER, String, S_CLUSTER, "", nullptr, R_SCHEDD,
       "filter installation exit for jobs from other clusters"),

    KW(KW_POLLING_FREQUENCY, Int, CM, "0", nullptr, R_STARTD,
       "seconds between the execution daemon's polls (0: 5)"),
    KW(KW_POLLS_PER_UPDATE, Int, CM, "0", nullptr, R_STARTD,
       "polls between machine updates (0: keep the value in force, 24 at start-up)"),
    KW(KW_JOB_ACCT_Q_POLICY, Int, CM, "0", nullptr, R_STARTD | R_MASTER,
       "seconds between accounting updates (0: 300)"),
    KW(KW_JOB_LIMIT_POLICY, Int, CM, "0", nullptr, R_STARTD | R_MASTER,
       "seconds between limit checks (0: POLLING_FREQUENCY x POLLS_PER_UPDATE)"),
    KW(KW_JOB_PROLOG, String, CM, "", nullptr, R_STARTD | R_STARTER, "program run before each step"),
    KW(KW_JOB_EPILOG, String, CM, "", nullptr, R_STARTD | R_STARTER, "program run after each step"),
    KW(KW_PROCESS_TRACKING, Bool, CM, "false", nullptr, R_STARTD | R_SCHEDD, "process tracking"),
    KW(KW_PROCESS_TRACKING_EXTENSION, String, CM, "$(BIN)", nullptr, R_STARTD,
       "directory of the process-tracking module"),
    KW(KW_CPU_AFFINITY_MODE, Choice, CM, "NONE", "NONE|PHYSICAL|LOGICAL", R_STARTD, "CPU affinity of tasks"),
    KW(KW_ACTION_ON_SWITCH_TABLE_ERROR, String, CM, "", nullptr, R_STARTD,
       "command run on a switch-table error"),
    KW(KW_DRAIN_ON_SWITCH_TABLE_ERROR, Bool, CM, "false", nullptr, R_STARTD,
       "drain the execution daemon on a switch-table error"),
    KW(KW_RESUME_ON_SWITCH_TABLE_ERROR_CLEAR, Bool, CM, "false", nullptr, R_STARTD,
       "resume it when the failed adapters recover"),
    KW(KW_MIN_CKPT_INTERVAL, Int, S_CLUSTER, "900", nullptr, R_STARTD, "first checkpoint interval (seconds)"),
    KW(KW_MAX_CKPT_INTERVAL, Int, S_CLUSTER, "7200", nullptr, R_STARTD, "longest checkpoint interval"),
    KW(KW_CKPT_EXECUTE_DIR, String, CM, "", nullptr, R_STARTD | R_STARTER,
       "directory of the executables of checkpointed steps"),
    KW(KW_KEYBOARD_DEVICE, String, CM, "", nullptr, R_STARTD,
       "device under /dev whose use counts as keyboard activity"),
    KW(KW_MOUSE_DEVICE, String, CM, "", nullptr, R_STARTD, "a second such device"),
    KW(KW_CUSTOM_METRIC_COMMAND, String, CM, "", nullptr, R_STARTD,
       "command whose exit code is the machine's custom metric"),
    KW(KW_CENTRAL_EVALUATION, Bool, S_CLUSTER, "false", nullptr, R_STARTD,
       "machine policies are evaluated by the negotiator only: the execution daemon neither evaluates START "
       "itself nor sends immediate machine updates"),
    KW(KW_ENFORCE_RESOURCE_USAGE, List, S_CLUSTER, "", nullptr, R_STARTD | R_RESMGR,
       "consumable resources whose use is enforced"),

    KW(KW_NEGOTIATOR_INTERVAL, Int, S_CLUSTER, "60", nullptr, R_NEGOTIATOR, "seconds between negotiations"),
    KW(KW_MACHINE_UPDATE_INTERVAL, Int, S_CLUSTER, "300", nullptr, R_RESMGR | R_REGMGR,
       "seconds after which a machine that sent no update is down; the region manager's keep-alive period"),
    KW(KW_DOWN_UNCONFIGURED_MACHINES, Bool, S_CLUSTER, "false", nullptr, R_RESMGR,
       "on reconfiguration, take down machines that are no longer configured"),

    DAEMON_KEYWORDS(MASTER, "Kelda_master", "MasterLog", R_MASTER, "master"),
    DAEMON_KEYWORDS(SCHEDD, "Kelda_schedd", "ScheddLog", R_SCHEDD, "job manager"),
    DAEMON_KEYWORDS(STARTD, "Kelda_startd", "StartdLog", R_STARTD, "execution daemon"),
    DAEMON_KEYWORDS(STARTER, "Kelda_starter", "StarterLog", R_STARTD | R_STARTER, "starter"),
    DAEMON_KEYWORDS(NEGOTIATOR, "Kelda_negotiator", "NegotiatorLog", R_NEGOTIATOR, "negotiator"),
    DAEMON_KEYWORDS(KBDD, "Kelda_kbdd", "KbddLog", R_KBDD, "keyboard-idle daemon"),
    DAEMON_KEYWORDS(RESOURCE_MGR, "Kelda_resource_mgr", "ResourceMgrLog", R_RESMGR, "resource manager"),
    DAEMON_KEYWORDS(REGION_MGR, "Kelda_region_mgr", "RegionMgrLog", R_REGMGR, "region manager"),

    KW(KW_MACHINE_GROUP, String, S_MACHINE, "default", nullptr, R_ALL,
       "machine group of the machine (a machine_group stanza, or default)"),
    KW(KW_REGION, String, S_MACHINE, "", nullptr, R_STARTD | R_REGMGR | R_RESMGR,
       "region of the machine (a region stanza; empty: none)"),
    KW(KW_SCHEDD_RUNS_HERE, Bool, S_MACHINE, "true", nullptr, R_MASTER, "a job manager runs on the machine"),
    KW(KW_STARTD_RUNS_HERE, Bool, S_MACHINE, "true", nullptr, R_MASTER,
       "an execution daemon runs on the machine"),
    KW(KW_X_RUNS_HERE, Bool, S_MACHINE, "false", nullptr, R_MASTER,
       "the keyboard-idle daemon runs on the machine"),
    KW(KW_SUBMIT_ONLY, Bool, S_MACHINE, "false", nullptr, R_MASTER | R_COMMANDS,
       "the machine only submits jobs"),
    KW(KW_SCHEDD_HOST, Bool, S_MACHINE, "false", nullptr, R_SCHEDD | R_MASTER,
       "the job manager takes jobs submitted on other hosts"),
    KW(KW_GATEWAY, Bool, S_MACHINE, "false", nullptr, R_SCHEDD,
       "the machine's job manager exchanges jobs with other clusters"),
    KW(KW_ALIAS, List, S_MACHINE, "", nullptr, R_ALL, "other names of the machine"),
    KW(KW_CLASS, List, S_MACHINE | S_USER, "", nullptr, R_STARTD | R_SCHEDD | R_NEGOTIATOR,
       "classes the machine runs (NAME or NAME(count)); for a user: the classes the user may use"),
    KW(KW_MAX_STARTERS, Int, S_MACHINE, "-1", nullptr, R_STARTD | R_NEGOTIATOR,
       "steps that may run at once (below 0: the number of class slots)"),
    KW(KW_DSTG_MAX_STARTERS, Int, S_MACHINE, "0", nullptr, R_STARTD,
       "data-staging steps that may run at once"),
    KW(KW_PRESTARTED_STARTERS, Int, S_MACHINE, "1", nullptr, R_STARTD, "starters kept ready"),
    KW(KW_SPEED, Float, S_MACHINE, "1.0", nullptr, R_STARTD | R_NEGOTIATOR, "speed factor of the machine"),
    KW(KW_RESOURCES, List, S_MACHINE, "", nullptr, R_STARTD | R_NEGOTIATOR | R_RESMGR,
       "consumable resources of the machine, NAME(amount)"),
    KW(KW_START, String, S_MACHINE, "T", nullptr, R_STARTD | R_NEGOTIATOR, "when a step may start"),
    KW(KW_SUSPEND, String, S_MACHINE, "F", nullptr, R_STARTD, "when running steps are suspended"),
    KW(KW_CONTINUE, String, S_MACHINE, "T", nullptr, R_STARTD, "when suspended steps continue"),
    KW(KW_VACATE, String, S_MACHINE, "F", nullptr, R_STARTD, "when suspended steps are vacated"),
    KW(KW_KILL, String, S_MACHINE, "F", nullptr, R_STARTD, "when vacating steps are killed"),

    KW(KW_CLASS_COMMENT, String, S_CLASS, "", nullptr, R_COMMANDS, "description of the class"),
    KW(KW_PRIORITY, Int, CUG, "0", nullptr, R_SCHEDD | R_NEGOTIATOR, "priority"),
    KW(KW_MAXJOBS, Int, CUG, "-1", nullptr, R_SCHEDD | R_NEGOTIATOR, "jobs allowed at once (-1: no limit)"),
    KW(KW_MAXIDLE, Int, CUG, "-1", nullptr, R_SCHEDD | R_NEGOTIATOR,
       "idle jobs considered at once (-1: no limit)"),
    KW(KW_MAX_NODE, Int, CUG, "-1", nullptr, R_SCHEDD, "nodes a step may ask for (-1: no limit)"),
    KW(KW_MAX_PROCESSORS, Int, CUG, "-1", nullptr, R_SCHEDD, "processors a step may ask for (-1: no limit)"),
    KW(KW_NICE, Int, S_CLASS, "0", nullptr, R_STARTER, "nice value of the steps"),
    KW(KW_ADMIN, List, S_CLASS | S_GROUP, "", nullptr, R_SCHEDD | R_COMMANDS,
       "administrators of the class or group"),
    KW(KW_INCLUDE_USERS, List, S_CLASS | S_GROUP | S_MCLUSTER, "", nullptr, R_SCHEDD,
       "users allowed (empty: all)"),
    KW(KW_EXCLUDE_USERS, List, S_CLASS | S_GROUP | S_MCLUSTER, "", nullptr, R_SCHEDD, "users refused"),
    KW(KW_INCLUDE_GROUPS, List, S_CLASS, "", nullptr, R_SCHEDD, "groups allowed (empty: all)"),
    KW(KW_EXCLUDE_GROUPS, List, S_CLASS, "", nullptr, R_SCHEDD, "groups refused"),
    KW(KW_DEFAULT_CLASS, String, S_USER, "No_Class", nullptr, R_SCHEDD, "class of the user's steps"),
    KW(KW_DEFAULT_GROUP, String, S_USER, "No_Group", nullptr, R_SCHEDD, "group of the user's steps"),
    KW(KW_ACCOUNT, List, S_USER, "", nullptr, R_SCHEDD, "account numbers the user may give"),
    KW(KW_FAIR_SHARES, Int, S_USER | S_GROUP, "0", nullptr, R_SCHEDD | R_NEGOTIATOR, "fair shares"),
    KW(KW_CKPT_DIR, String, S_CLASS, "", nullptr, R_SCHEDD | R_STARTER, "checkpoint directory of the steps"),
    KW(KW_DEFAULT_NODE_RESOURCES, List, S_CLASS, "", nullptr, R_SCHEDD,
       "resources each node of a step gets when it asks for none, NAME(amount)"),
    KW(KW_DEFAULT_TASK_RESOURCES, List, S_CLASS, "", nullptr, R_SCHEDD,
       "resources each task of a step gets when it asks for none, NAME(amount)"),
    KW(KW_WALL_CLOCK_LIMIT, TimeLimit, S_CLASS, "unlimited", nullptr, R_SCHEDD | R_STARTD | R_NEGOTIATOR,
       "hard,soft elapsed-time limit of a step"),
    KW(KW_CKPT_TIME_LIMIT, TimeLimit, S_CLASS, "unlimited", nullptr, R_SCHEDD | R_STARTD,
       "hard,soft limit of one checkpoint"),
    KW(KW_CPU_LIMIT, TimeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft CPU time of a process"),
    KW(KW_JOB_CPU_LIMIT, TimeLimit, S_CLASS, "unlimited", nullptr, R_STARTD, "hard,soft CPU time of a step"),
    KW(KW_DATA_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft data segment size"),
    KW(KW_CORE_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft core file size"),
    KW(KW_FILE_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft file size"),
    KW(KW_RSS_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft resident set size"),
    KW(KW_STACK_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft stack size"),
    KW(KW_AS_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft address space"),
    KW(KW_NPROC_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft number of processes"),
    KW(KW_NOFILE_LIMIT, SizeLimit, S_CLASS, "unlimited", nullptr, R_STARTER, "hard,soft open files"),

    KW(KW_INTERFACE_NAME, String, S_ADAPTER, "", nullptr, R_STARTD | R_REGMGR,
       "interface of the adapter (empty: the adapter's name)"),
    KW(KW_INTERFACE_ADDRESS, String, S_ADAPTER, "", nullptr, R_STARTD | R_REGMGR, "address of the adapter"),
    KW(KW_INTERFACE_NETMASK, String, S_ADAPTER, "", nullptr, R_STARTD | R_REGMGR, "netmask of the adapter"),
    KW(KW_NETWORK_TYPE, String, S_ADAPTER, "ethernet", nullptr, R_STARTD | R_NEGOTIATOR, "network type"),
    KW(KW_ADAPTER_KIND, Choice, S_ADAPTER, "ETHERNET", "ETHERNET|SWITCH", R_STARTD,
       "plain adapter, or a simulated switch adapter with windows"),
    KW(KW_SWITCH_WINDOWS, Int, S_ADAPTER, "0", nullptr, R_STARTD, "windows of a switch adapter"),
    KW(KW_NETWORK_ID, Int64, S_ADAPTER, "0", nullptr, R_STARTD | R_NEGOTIATOR,
       "network id of a switch adapter"),
    KW(KW_LOGICAL_ID, Int, S_ADAPTER, "0", nullptr, R_STARTD, "logical id of a switch adapter"),

    KW(KW_LOCAL, Bool, S_MCLUSTER, "false", nullptr, R_SCHEDD, "this stanza describes this cluster"),
    KW(KW_OUTBOUND_HOSTS, List, S_MCLUSTER, "", nullptr, R_SCHEDD,
       "job managers of the cluster the stanza describes that send jobs to other clusters"),
    KW(KW_INBOUND_HOSTS, List, S_MCLUSTER, "", nullptr, R_SCHEDD,
       "job managers of the cluster the stanza describes that take jobs from other clusters"),
    KW(KW_INBOUND_SCHEDD_PORT, Int, S_MCLUSTER, "9605", nullptr, R_SCHEDD,
       "job manager port of that cluster"),
    KW(KW_SECURE_SCHEDD_PORT, Int, S_MCLUSTER, "0", nullptr, R_SCHEDD, "SSL port of that cluster"),
    KW(KW_MULTICLUSTER_SECURITY, Choice, S_MCLUSTER, "NONE", "NONE|SSL", R_SCHEDD,
       "security between clusters"),
    KW(KW_SSL_CIPHER_LIST, String, S_MCLUSTER, "", nullptr, R_SCHEDD, "SSL ciphers"),
    KW(KW_SSL_LIBRARY_PATH, String, S_MCLUSTER, "", nullptr, R_SCHEDD, "SSL library"),
    KW(KW_ALLOW_SCALE_ACROSS_JOBS, Bool, S_MCLUSTER | S_CLASS, "false", nullptr, R_SCHEDD,
       "scale-across jobs (in a class: its steps may be scheduled across clusters)"),
    KW(KW_MAIN_SCALE_ACROSS_CLUSTER, Bool, S_MCLUSTER, "false", nullptr, R_SCHEDD,
       "the main cluster of scale-across scheduling"),
    KW(KW_SSL_CERTIFICATE_FILE, String, S_MCLUSTER, "", nullptr, R_SCHEDD,
       "LOCAL stanza: this cluster's certificate (empty: kelda_cert.pem in CLUSTER_AUTH_DIR)"),
    KW(KW_SSL_PRIVATE_KEY_FILE, String, S_MCLUSTER, "", nullptr, R_SCHEDD,
       "LOCAL stanza: the certificate's private key (empty: kelda_private.pem in CLUSTER_AUTH_DIR)"),
    KW(KW_SSL_TRUSTED_CERTIFICATES, String, S_MCLUSTER, "", nullptr, R_SCHEDD,
       "LOCAL stanza: the trusted certificates, a file or a directory of them (empty: authorized_keys in "
       "CLUSTER_AUTH_DIR)"),

    KW(KW_REGION_MGR_LIST, List, S_REGION, "", nullptr, R_REGMGR | R_MASTER | R_STARTD,
       "hosts of the region's manager: the primary first"),
    KW(KW_ADAPTER_HEARTBEAT_INTERVAL, Int, S_REGION, "10", nullptr, R_REGMGR | R_STARTD,
       "seconds between adapter heartbeats"),
    KW(KW_ADAPTER_HEARTBEAT_RETRIES, Int, S_REGION, "3", nullptr, R_REGMGR,
       "missed heartbeats after which an adapter is down"),

    KW(KW_COMMAND_DEBUG, String, CM, "", nullptr, R_SCHEDD | R_COMMANDS,
       "debug categories of the helper programs the daemons start (kzuserproxy)"),
    KW(KW_KBDD_DISPLAY, String, CM, ":0", nullptr, R_KBDD,
       "X display whose idle time the keyboard-idle daemon watches"),
    KW(KW_PRIVATE_JOB_QUERIES, Bool, S_CLUSTER, "false", nullptr, R_SCHEDD | R_RESMGR,
       "users who are not administrators see only their own jobs in job queries"),
    KW(KW_ARCH, String, S_MACHINE, "", nullptr, R_STARTD | R_COMMANDS,
       "architecture the execution daemon reports (empty: the machine hardware name of uname)"),
    KW(KW_OPSYS, String, S_MACHINE, "", nullptr, R_STARTD | R_COMMANDS,
       "operating system the execution daemon reports (empty: the operating system name of uname)"),
    KW(KW_CLUSTER_AUTH_DIR, String, S_CLUSTER, "/var/kelda/auth", nullptr, R_COMMANDS,
       "directory of the cluster's authentication keys, certificate and authorized keys (kzrclusterauth -k)"),
    KW(KW_VIPSERVER_LIST, List, S_CLUSTER, "", nullptr, R_SCHEDD,
       "virtual-IP servers, one NETWORK=HOST:PORT per network; the first network is the one checkpointable "
       "parallel steps use"),
    KW(KW_CLUSTER_EXIT_TIME_LIMIT, Int, S_CLUSTER, "60", nullptr, R_SCHEDD,
       "seconds a run of CLUSTER_METRIC, CLUSTER_USER_MAPPER or kzrq -s may take before it is killed (0 or "
       "less: 60)"),
    KW(KW_ACTION_ON_SWITCH_TABLE_ERROR_LIMIT, Int, CM, "60", nullptr, R_STARTD,
       "seconds the ACTION_ON_SWITCH_TABLE_ERROR command may run before it is killed (0 or less: 60)"),
    KW(KW_PARALLEL_RECOVERY_WINDOW, Int, CM, "60", nullptr, R_STARTER,
       "seconds a parallel step's starters wait for a recovery starter of a machine whose starter is gone "
       "(0 or less: 60)"),
};

#undef DAEMON_KEYWORDS
#undef KW

// Catches a keyword that was added to the enum but not here, or the reverse. It compares counts
// only: two rows in swapped places still compile, and each id would then return the other's row.
static_assert(sizeof kTable / sizeof kTable[0] == KW_COUNT, "one table entry per keyword");

// One stanza kind with the word that names it and the scope bit that a keyword's scopes are tested
// against.
struct KindWord {
    int kind;
    const char* word;
    unsigned scope;
};

// Two kinds share S_MACHINE: a machine_group stanza has the same scope as a machine stanza. The
// way back from a scope bit to a kind is therefore not unique, and lookups go by kind or by word.
constexpr KindWord kKinds[] = {
    {KZ_CLUSTER_STANZA, "cluster", S_CLUSTER},
    {KZ_CLASS_STANZA, "class", S_CLASS},
    {KZ_USER_STANZA, "user", S_USER},
    {KZ_GROUP_STANZA, "group", S_GROUP},
    {KZ_MACHINE_STANZA, "machine", S_MACHINE},
    {KZ_ADAPTER_STANZA, "adapter", S_ADAPTER},
    {KZ_MACHINE_GROUP_STANZA, "machine_group", S_MACHINE},
    {KZ_MULTICLUSTER_STANZA, "multicluster", S_MCLUSTER},
    {KZ_REGION_STANZA, "region", S_REGION},
};

// Reads a decimal number that must fill the whole text. out is written only on success, so a
// caller's initial value survives a failure. A sign is accepted here; callers that want no
// negative numbers check for that themselves.
bool parse_ll(const char* text, long long& out) {
    if (*text == '\0') {
        return false;
    }
    // strtoll sets errno on a range error but does not reset it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // Three separate failures: errno for a number beyond 64 bits, end == text for a text without
    // digits, and a remaining character for trailing text, as in "12x", where end stops at the x.
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    out = v;
    return true;
}

// Seconds: "N", "M:S" or "H:M:S"; "unlimited" is -1.
bool parse_time(const string& t, long long& out, string& error) {
    // -1 can stand for "unlimited" because negative parts are refused below, so no written number
    // gives the same result.
    if (strcasecmp(t.data(), "unlimited") == 0) {
        out = -1;
        return true;
    }
    long long total = 0;
    int parts = 0;
    int start = 0;
    for (;;) {
        int colon = t.find(':', start);
        // Without a further colon the length is -1, which asks for the rest of the text. An empty
        // part, as in "5:" or "::3", is refused by parse_ll.
        string part = t.substr(start, colon < 0 ? -1 : colon - start);
        long long v = 0;
        if (!parse_ll(part.data(), v) || v < 0) {
            error = "expected a time: seconds, [[hours:]minutes:]seconds or unlimited";
            return false;
        }
        // Each further part moves the sum so far up by a factor of 60. "1:30:00" gives 1, then 60
        // + 30 = 90, then 5400 + 0 = 5400. The parts are not held below 60, so "90:00" is 5400 as
        // well.
        total = total * 60 + v;
        // The count goes up after the part is added, so three parts pass and the fourth, as in
        // "1:2:3:4", ends in the error.
        if (++parts > 3) {
            error = "expected a time: seconds, [[hours:]minutes:]seconds or unlimited";
            return false;
        }
        if (colon < 0) {
            break;
        }
        start = colon + 1;
    }
    // Reached only when every part was good; on an error the caller's value is left as it was.
    out = total;
    return true;
}

// Bytes: a number with an optional unit b, k(b), m(b), g(b), t(b) (powers of 1024); "unlimited" is -1.
bool parse_size(const string& t, long long& out, string& error) {
    if (strcasecmp(t.data(), "unlimited") == 0) {
        out = -1;
        return true;
    }
    int i = 0;
    // Only digits are taken, not a sign. For "-5" the digits are empty and parse_ll refuses them,
    // which keeps -1 free for "unlimited".
    while (i < t.length() && t[i] >= '0' && t[i] <= '9') {
        ++i;
    }
    string digits = t.substr(0, i);
    string unit = t.substr(i);
    // Lets blanks stand between number and unit: "64 mb" splits into "64" and " mb", and the strip
    // leaves "mb".
    unit.strip();
    long long v = 0;
    static const char* kReason =
        "expected a size: a number with an optional unit b, kb, mb, gb, tb, or unlimited";
    if (!parse_ll(digits.data(), v)) {
        error = kReason;
        return false;
    }
    // The unit becomes a shift count, 10 bits per step. "64mb" gives 64 << 20 = 67108864 bytes,
    // and a number without a unit is taken as bytes.
    int shift = 0;
    const char* u = unit.data();
    if (*u == '\0' || strcasecmp(u, "b") == 0) {
        shift = 0;
    } else if (strcasecmp(u, "k") == 0 || strcasecmp(u, "kb") == 0) {
        shift = 10;
    } else if (strcasecmp(u, "m") == 0 || strcasecmp(u, "mb") == 0) {
        shift = 20;
    } else if (strcasecmp(u, "g") == 0 || strcasecmp(u, "gb") == 0) {
        shift = 30;
    } else if (strcasecmp(u, "t") == 0 || strcasecmp(u, "tb") == 0) {
        shift = 40;
    } else {
        error = kReason;
        return false;
    }
    // Tests before shifting, since the shifted value could no longer show that bits were lost. For
    // tb the bound is LLONG_MAX >> 40 = 8388607, so 8388607tb is accepted and 8388608tb is
    // refused. A shift of 0 needs no test, as parse_ll has already refused numbers beyond 64 bits.
    if (shift > 0 && v > (LLONG_MAX >> shift)) {
        error = "size too large";
        return false;
    }
    out = v << shift;
    return true;
}

// The words of a list value: separated by blanks, tabs or commas.
void split_words(const string& text, Vector<string>& out) {
    // A run of separators counts as one: "a,, b" gives the two words a and b. The words are
    // appended to out, so a caller that wants only these words passes an empty vector.
    int i = 0;
    while (i < text.length()) {
        while (i < text.length() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) {
            ++i;
        }
        int start = i;
        while (i < text.length() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') {
            ++i;
        }
        // With separators at the end of the text, the skipping loop reaches the end and leaves
        // start equal to i; without this test an empty word would be added.
        if (i > start) {
            out.insert(text.substr(start, i - start));
        }
    }
}

// The canonical (table) spelling of word among choices, or empty when it is none of them.
string match_choice(const char* choices, const string& word) {
    // Compares whole alternatives between the bars, ignoring case: "cancel" returns "CANCEL", and
    // "HOLD" does not match inside "SYSHOLD". As the empty string is the answer for no match, a
    // choices text must not contain an empty alternative.
    string all(choices);
    int start = 0;
    for (;;) {
        int bar = all.find('|', start);
        string c = all.substr(start, bar < 0 ? -1 : bar - start);
        if (strcasecmp(c.data(), word.data()) == 0) {
            return c;
        }
        if (bar < 0) {
            return string();
        }
        start = bar + 1;
    }
}

// Makes the table's form readable for error messages: "NONE|SSL" becomes "NONE, SSL".
string choices_text(const char* choices) {
    string out;
    for (const char* p = choices; *p != '\0'; ++p) {
        if (*p == '|') {
            out += ", ";
        } else {
            out += *p;
        }
    }
    return out;
}

// Packs two numbers as an array of decimal texts, the hard limit first. For a size range the same
// two places carry the low and the high mark, so a reader needs the keyword's type to know what
// the pair means.
Element* make_pair(long long hard, long long soft) {
    Vector<string> v(2, 5);
    v.insert(to_string(hard));
    v.insert(to_string(soft));
    return Element::allocate_array(v);
}

}  // namespace

// Indexes without a range check: id must be a keyword's id, so KW_COUNT is not allowed. The row is
// static and the reference stays valid for the whole run.
const KzKeyword& KzKeywords::get(KzKw id) {
    return kTable[id];
}

// Ignores case and compares the name without the "KW_" prefix, going through the table from the
// start. A null or unknown name gives nullptr, so callers must test the result.
const KzKeyword* KzKeywords::find(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const KzKeyword& k : kTable) {
        if (strcasecmp(k.name, name) == 0) {
            return &k;
        }
    }
    return nullptr;
}

const KzKeyword* KzKeywords::by_spec(KZ_Specification spec) {
    // The reverse of the sum in the KW macro: the first item number gives row 0. Numbers below the
    // range turn negative here, which is why i is signed and both ends are tested before the table
    // is touched.
    int i = spec - KZ_CFG_KEYWORD_FIRST;
    if (i < 0 || i >= KW_COUNT) {
        return nullptr;
    }
    return &kTable[i];
}

unsigned KzKeywords::scope_of_kind(int kind) {
    for (const KindWord& k : kKinds) {
        if (k.kind == kind) {
            return k.scope;
        }
    }
    // 0 has no scope bit set, so testing any keyword's scopes against the result of an unknown
    // kind finds nothing allowed.
    return 0;
}

const char* KzKeywords::kind_word(int kind) {
    for (const KindWord& k : kKinds) {
        if (k.kind == kind) {
            return k.word;
        }
    }
    // Gives a printable word in place of null, so the result can go straight into a message.
    return "unknown";
}

// The reverse of kind_word, ignoring case; 0 reports a word that names no stanza kind. Unlike
// find, it hands word to strcasecmp untested, so word must not be null.
int KzKeywords::kind_of_word(const char* word) {
    for (const KindWord& k : kKinds) {
        if (strcasecmp(k.word, word) == 0) {
            return k.kind;
        }
    }
    return 0;
}

// Builds the text in the caller's string and returns a pointer to that string's characters. The
// pointer is good only while out lives and is not changed, so two calls in one message need two
// strings. The words come in the order of kWords: the scopes of BIN give "top level, machine".
const char* KzKeywords::scope_words(unsigned scopes, string& out) {
    static const struct {
        unsigned bit;
        const char* word;
    } kWords[] = {
        {S_CLUSTER, "top level"}, {S_MACHINE, "machine"}, {S_CLASS, "class"},           {S_USER, "user"},
        {S_GROUP, "group"},       {S_ADAPTER, "adapter"}, {S_MCLUSTER, "multicluster"}, {S_REGION, "region"}};
    // Emptied before the loop because a reused string would keep its old words, and because the
    // loop takes an empty string as the sign that no comma is due yet.
    out = "";
    for (const auto& w : kWords) {
        if (scopes & w.bit) {
            if (!out.empty()) {
                out += ", ";
            }
            out += w.word;
        }
    }
    return out.data();
}

// Works as scope_words does, with the text kept in the caller's string, but has a short form for
// keywords that everyone reads.
const char* KzKeywords::reader_words(unsigned readers, string& out) {
    static const struct {
        unsigned bit;
        const char* word;
    } kWords[] = {{R_MASTER, "master"},         {R_SCHEDD, "schedd"},
                  {R_STARTD, "startd"},         {R_STARTER, "starter"},
                  {R_NEGOTIATOR, "negotiator"}, {R_RESMGR, "resource_mgr"},
                  {R_REGMGR, "region_mgr"},     {R_KBDD, "kbdd"},
                  {R_COMMANDS, "commands"},     {R_CONFIGURATOR, "configurator"}};
    out = "";
    // The whole mask has to be present. A plain test for a non-zero result would answer "all" as
    // soon as a single reader within R_ALL was set.
    if ((readers & R_ALL) == R_ALL) {
        out = "all";
        return out.data();
    }
    for (const auto& w : kWords) {
        if (readers & w.bit) {
            if (!out.empty()) {
                out += ", ";
            }
            out += w.word;
        }
    }
    return out.data();
}

// The switch has no default, so a compiler that warns about unhandled enum values can point here
// when a type is added. element_type is written the same way.
const char* KzKeywords::type_word(KwType type) {
    switch (type) {
        case KwType::Int:
            return "integer";
        case KwType::Int64:
            return "64-bit integer";
        case KwType::Bool:
            return "boolean";
        case KwType::Float:
            return "number";
        case KwType::String:
            return "text";
        case KwType::Choice:
            return "choice";
        case KwType::List:
            return "list";
        case KwType::Time:
            return "time";
        case KwType::Size:
            return "size";
        case KwType::TimeLimit:
            return "time limit";
        case KwType::SizeLimit:
            return "size limit";
        case KwType::SizeRange:
            return "size range";
    }
    // Reached only by a value that matches none of the cases.
    return "?";
}

// Tells the Element type that parse_value makes for a keyword type, so the two switches have to
// change together. If they differ, code that prepares for one Element type would be handed
// another.
int KzKeywords::element_type(KwType type) {
    switch (type) {
        case KwType::Int:
        case KwType::Bool:
            // A Bool has no Element type of its own: parse_value stores it as the integer 1 or 0.
            return KZ_INTEGER;
        case KwType::Int64:
        case KwType::Time:
        case KwType::Size:
            // Sizes and times are 64 bits wide because an int is too small for common values: 8gb
            // is 8589934592 bytes.
            return KZ_INTEGER64;
        case KwType::Float:
            return KZ_FLOAT;
        case KwType::String:
        case KwType::Choice:
            // A Choice is stored as its word, not as a number, so readers compare it with the
            // table's spelling.
            return KZ_STRING;
        case KwType::List:
        case KwType::TimeLimit:
        case KwType::SizeLimit:
        case KwType::SizeRange:
            // Limits and ranges are arrays of exactly the two texts that make_pair writes; a List
            // may have any number of words, including none.
            return KZ_ARRAY;
    }
    return KZ_NULL_TYPE;
}

// Turns the text of one assignment into an Element. On failure it returns nullptr and sets error
// to a text that describes the expected form; on success error is not touched, so callers must go
// by the result and not by the error text. The messages do not name the keyword, which leaves that
// to the caller.
Element* KzKeywords::parse_value(const KzKeyword& kw, const string& raw, string& error) {
    // A copy, because strip changes the string in place and raw belongs to the caller.
    string text(raw);
    text.strip();
    switch (kw.type) {
        case KwType::Int: {
            long long v = 0;
            // The number is read with 64 bits first and then held to the range of int, so the cast
            // below cannot cut it off: "2147483648" is refused instead of turning negative.
            if (!parse_ll(text.data(), v) || v < INT_MIN || v > INT_MAX) {
                error = "expected an integer";
                return nullptr;
            }
            return Element::allocate_int(static_cast<int>(v));
        }
        case KwType::Int64: {
            long long v = 0;
            if (!parse_ll(text.data(), v)) {
                error = "expected an integer";
                return nullptr;
            }
            return Element::allocate_int64(v);
        }
        case KwType::Bool: {
            // The comparison ignores case and wants the whole word, so "T" is true but "tr" is an
            // error. START and the other policy keywords also have T or F as defaults, but they
            // are of type String and do not come through here.
            static const char* kTrue[] = {"true", "yes", "on", "t", "y", "1"};
            static const char* kFalse[] = {"false", "no", "off", "f", "n", "0"};
            for (const char* w : kTrue) {
                if (strcasecmp(w, text.data()) == 0) {
                    return Element::allocate_int(1);
                }
            }
            for (const char* w : kFalse) {
                if (strcasecmp(w, text.data()) == 0) {
                    return Element::allocate_int(0);
                }
            }
            error = "expected true or false";
            return nullptr;
        }
        case KwType::Float: {
            errno = 0;
            char* end = nullptr;
            double v = std::strtod(text.data(), &end);
            // The empty text needs its own test: strtod would stop at once with end on the closing
            // zero, and the value 0 would pass as a good number. errno is cleared above for the
            // same reason as in parse_ll.
            if (text.empty() || errno != 0 || *end != '\0') {
                error = "expected a number";
                return nullptr;
            }
            return Element::allocate_float(v);
        }
        // Any text is accepted, the empty one too; many rows use an empty default to say that
        // nothing is set.
        case KwType::String:
            return Element::allocate_string(text);
        case KwType::Choice: {
            string c = match_choice(kw.choices, text);
            // No alternative is empty, so an empty result means that the word was not found. An
            // empty value is therefore an error for a Choice, unlike for a String or a List.
            if (c.empty()) {
                error = "expected one of " + choices_text(kw.choices);
                return nullptr;
            }
            return Element::allocate_string(c);
        }
        case KwType::List: {
            // An empty text gives an array without words and no error, which is what the many
            // empty List defaults rely on.
            Vector<string> words(0, 5);
            split_words(text, words);
            // Only a row with choices limits its words. ACCT does: "a_on a_detail" is stored as
            // A_ON and A_DETAIL, while one unknown word makes the whole list fail and is quoted in
            // the message.
            if (kw.choices != nullptr) {
                for (int i = 0; i < words.size(); ++i) {
                    string c = match_choice(kw.choices, words[i]);
                    if (c.empty()) {
                        error = "\"" + words[i] + "\" is not one of " + choices_text(kw.choices);
                        return nullptr;
                    }
                    // Stores the table's spelling over the user's, so later code can compare the
                    // words exactly.
                    words[i] = c;
                }
            }
            return Element::allocate_array(words);
        }
        case KwType::Time:
        case KwType::Size: {
            long long v = 0;
            // Both types end as one 64-bit number, seconds or bytes, and differ only in the
            // parser. The parser has filled in error when ok is false.
            bool ok = kw.type == KwType::Time ? parse_time(text, v, error) : parse_size(text, v, error);
            return ok ? Element::allocate_int64(v) : nullptr;
        }
        case KwType::TimeLimit:
        case KwType::SizeLimit:
        case KwType::SizeRange: {
            int comma = text.find(',');
            // Without a comma, find gives -1 and the first half is the whole text. Only the first
            // comma splits; a second one stays in the soft half, where the parser refuses it.
            string hard_text = text.substr(0, comma);
            // A single value serves as both limits: "1:00:00" gives 3600 and 3600, and "unlimited"
            // gives -1 and -1.
            string soft_text = comma < 0 ? hard_text : text.substr(comma + 1);
            // Blanks around the comma are allowed, so "100mb, 200mb" reads like "100mb,200mb". The
            // strip of the whole text did not reach these inner blanks.
            hard_text.strip();
            soft_text.strip();
            long long hard = 0;
            long long soft = 0;
            bool time = kw.type == KwType::TimeLimit;
            // The hard half is parsed first, and the soft half only if that worked, so error
            // describes the first half that failed. An empty half, as in "100,", fails in either
            // parser.
            if (!(time ? parse_time(hard_text, hard, error) : parse_size(hard_text, hard, error)) ||
                !(time ? parse_time(soft_text, soft, error) : parse_size(soft_text, soft, error))) {
                return nullptr;
            }
            if (kw.type == KwType::SizeRange) {
                // For a range the variables hold other things than their names say: hard is the
                // low mark and soft the high one. Both must be written and "unlimited" is refused,
                // since it arrives as -1. "100mb,200mb" gives 104857600 and 209715200; two equal
                // marks are accepted.
                if (comma < 0 || hard < 0 || soft < 0 || hard > soft) {
                    error = "expected low,high: two sizes, the low one first";
                    return nullptr;
                }
                return make_pair(hard, soft);
            }
            // -1 must be handled apart, because as a plain number it would look smaller than every
            // limit. With an unlimited hard limit any soft limit passes, so "unlimited,100" is
            // good. With a finite one, "100,unlimited" is refused for its soft -1, and the time
            // limit "1:00,2:00" because 120 is above 60.
            if (hard >= 0 && (soft < 0 || soft > hard)) {
                error = "the soft limit is above the hard limit";
                return nullptr;
            }
            return make_pair(hard, soft);
        }
    }
    // Each case above returns, so only a type value outside the switch gets here.
    error = "unknown type";
    return nullptr;
}

// Writes the stored value, not the text the user typed: a Size given as "64mb" comes out as
// 67108864, a Time given as "1:30" as 90, and an unlimited limit as -1. A null value gives an
// empty string.
string KzKeywords::value_text(const KzKeyword& kw, const Element* value) {
    if (value == nullptr) {
        return string();
    }
    string out;
    switch (kw.type) {
        case KwType::Bool: {
            // Starts at 0, so the text is "false" unless to_int delivers something else.
            int v = 0;
            value->to_int(v);
            return v ? "true" : "false";
        }
        case KwType::List:
        case KwType::TimeLimit:
        case KwType::SizeLimit:
        case KwType::SizeRange: {
            Vector<string> words(0, 5);
            value->to_vector(words);
            // The separators match what parse_value expects: it splits a List at blanks and looks
            // for a comma in a pair. The limit "unlimited,100" is shown as "-1,100".
            const char* sep = kw.type == KwType::List ? " " : ",";
            for (int i = 0; i < words.size(); ++i) {
                if (i > 0) {
                    out += sep;
                }
                out += words[i];
            }
            return out;
        }
        default:
            // Covers the types with a single number or text, where the Element's own text form is
            // enough.
            value->to_string(out);
            return out;
    }
}

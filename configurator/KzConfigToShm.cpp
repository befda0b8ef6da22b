/*
 * Carries the configuration from its source to the shared-memory segment, and clears away or
 * signals what runs on it. read() drives a refresh: it attaches a segment, tests whether that is
 * current, lets the master record's source_flags pick one reader, then builds the segment's
 * buffers from the refined objects. The server fetch, the raw output and the segment write share
 * raw_buffers, so each of them clears it before filling it. mode must be set before read(), and
 * signal_action before updateShm(), which acts on the processes found through MasterProcess.
 */
#include "configurator/KzConfigToShm.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "configurator/ConfigServerTx.h"
#include "configurator/Configurator.h"
#include "configurator/MasterProcess.h"
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/NetProcess.h"

namespace {

const char* kReadFn = "virtual int KzConfigToShm::read()";

// Leaves n empty entries. The old contents are freed first because the loop overwrites each dptr,
// and memory still held there would be lost.
void clearBuffers(SimpleVector<datum>& buffers, int n) {
    KzConfig::freeBuffers(buffers);
    buffers.resize(n);
    for (int i = 0; i < n; ++i) {
        buffers[i].dptr = nullptr;
        buffers[i].dsize = 0;
    }
}

}  // namespace

KzConfigToShm::KzConfigToShm() : raw_buffers(10, 5) {
    // Gives the entries null pointers and zero sizes from the start, so that the destructor has
    // defined values to free even when no read ever filled them.
    clearBuffers(raw_buffers, 9);
}

KzConfigToShm::~KzConfigToShm() {
    freeBuffers(raw_buffers);
}

int KzConfigToShm::read() {
    int key = 0;
    int new_key = 0;
    // Stands before the try block: when attaching itself throws, there is no segment for the
    // handler to release.
    KzShmConfig* seg = attachShmForRefresh(key, new_key);
    try {
        KzMasterConfig* m = master_config;
        if ((m->source_flags & KZ_SOURCE_DATABASE) &&
            !initDBConnectionPool(m->data_source_name.data(), 10, 20)) {
            // The database cannot be used: nothing else is tried.
            ::exit(1);
        }
        // From here on a null seg means that nothing is to be written, and it keeps the handler
        // below from releasing the segment twice. With a current segment, mode 1 returns here,
        // mode 3 (-r) goes on to send the raw buffers, and mode 17 (-p) goes on through
        // refineConfigObjects().
        if (isUpToDate(seg)) {
            dprintfx(D_CONFIG, "%s: The configuration segment 0x%08x is current.\n", dprintf_command(), key);
            releaseShm(seg);
            seg = nullptr;
            if (!(mode & (CFG_MODE_RAW | CFG_MODE_PROCESS))) {
                if ((m->source_flags & KZ_SOURCE_DATABASE) && (mode & CFG_MODE_SERVER)) {
                    // A current segment is not read again, but the host still reads the configuration.
                    registerLocalHost();
                }
                return 0;
            }
        }
        // The flags are bits and may be combined; the first match wins. A record with both the
        // database and the servers bit is read from the database alone.
        if (m->source_flags & KZ_SOURCE_DATABASE) {
            readFromDatabase();
        } else if (m->source_flags & KZ_SOURCE_FILES) {
            getRawConfigFromFiles();
        } else if (m->source_flags & KZ_SOURCE_SERVERS) {
            getRawConfigFromServer();
        } else {
            throw new KzError(1, 1, nullptr, "%s: Wrong source type.\n", kReadFn);
        }
        if (mode & CFG_MODE_RAW) {
            clearBuffers(raw_buffers, KZ_RAW_CONFIG_BUFFERS);
            prepareRawConfigBuffers(raw_buffers);
            Configurator::theConfigurator->sendRawConfigBuffs(raw_buffers);
            clearBuffers(raw_buffers, KZ_RAW_CONFIG_BUFFERS);
        }
        // Raw output from a current segment ends here; with -p the objects are still refined, and
        // the run ends at the next test of seg.
        if (seg == nullptr && !(mode & CFG_MODE_PROCESS)) {
            return 0;
        }
        refineConfigObjects();
        if ((m->source_flags & KZ_SOURCE_DATABASE) && (mode & CFG_MODE_SERVER)) {
            // The preemption and reservation-set conditions are checked by the configuration reader.
            registerLocalHost();
        }
        if (seg == nullptr) {
            return 0;
        }
        Ref<KzConfigStats> stats = Ref<KzConfigStats>::adopt(getConfigStats(), kReadFn);
        if (stats == nullptr) {
            // Raw buffers from a configuration service carry no statistics: the source is this host's
            // master configuration file.
            stats.reset(new KzConfigStats, kReadFn);
            stats->source_flags = m->source_flags;
            stats->master_path = m->path;
            stats->master_hash = m->content_hash;
            stats->taken = static_cast<long long>(kz_time());
        }
        // Recording the key has to come before copyToSharedSegment(), since the hash and the flag
        // changed here belong to the source record that call receives.
        if (new_key) {
            string why;
            unsigned long long written = 0;
            if (KzMasterConfig::saveShmKey(key, stats->path(), &why, &written) != 0) {
                // The segment is still written; the programs will not find it until the key is recorded.
                dprintfx(D_ALWAYS, "%s: Cannot record the key 0x%08x in %s: %s\n", dprintf_command(), key,
                         stats->path().data(), why.data());
            } else {
                // The source record describes the master file as it stands now, key line included, so
                // that the next run finds the segment current.
                stats->master_hash = written;
                stats->source_flags |= KZ_SOURCE_SHM_KEY;
            }
        }
        // The segment takes six entries, so the vector is sized anew. The change bits are set
        // before prepareShmBuffers(), so the machines already carry them when the buffers are
        // built.
        clearBuffers(raw_buffers, 6);
        localChangeBits();
        prepareShmBuffers(115, raw_buffers);
        copyToSharedSegment(stats.get(), seg, raw_buffers);
        dprintfx(D_CONFIG, "%s: The configuration was written to the segment 0x%08x.\n", dprintf_command(),
                 key);
    } catch (KzError*) {
        // seg is null here when it was released as current. The error is rethrown undeleted, so it
        // is the caller's to explain and delete.
        if (seg != nullptr) {
            releaseShm(seg);
        }
        throw;
    }
    // Outside the try block, so that the handler cannot release the same segment a second time.
    releaseShm(seg);
    return 0;
}

// The process's machine name serves as both arguments of registerHost(). read() comes here only
// for a database source with -s, on the path of a current segment as well as after a full read.
void KzConfigToShm::registerLocalHost() {
    const char* host =
        NetProcess::theNetProcess != nullptr ? NetProcess::theNetProcess->settings().machine_name.data() : "";
    registerHost(host, host);
}

// Needs the connection pool that read() sets up first. The schema error is held back during the
// read: if verifyDBVersion() gives -1 and the read throws too, the read's error is deleted and the
// schema error leaves; with a current schema the read's own error passes through.
void KzConfigToShm::readFromDatabase() {
    KzError* old_schema = nullptr;
    if (verifyDBVersion() < 0) {
        // Thrown below, once the read is done.
        // NOLINTBEGIN(bugprone-throw-keyword-missing)
        old_schema =
            new KzError(0x83, 1, nullptr, 59, 19,
                        "%1$s: 8396-019 The Keldane database schema is not current. Run the kzdbupdate "
                        "command to install the current schema.\n",
                        dprintf_command());
        // NOLINTEND(bugprone-throw-keyword-missing)
    }
    try {
        getRawConfigFromDB(nullptr);
    } catch (KzError* e) {
        if (old_schema == nullptr) {
            throw;
        }
        // A database of an older schema is refused for that reason, whatever reading it gave.
        delete e;
    }
    if (old_schema != nullptr) {
        throw old_schema;
    }
}

// The clearing pass must come first: it covers each KzMachine in the table, so running it second
// could wipe the marks just set on the process's own machine.
int KzConfigToShm::localChangeBits() {
    static const char* fn = "int KzConfigToShm::localChangeBits()";
    // The attributes of a configuration load, in the order they are cleared and set. The change bits count
    // from the machine's first identifier, so these are the machine's 25034, 25006, 25054, 25074 and 25087
    // as the execution daemon's reports number them (one above the machine's own identifiers).
    static const KZ_Specification kLoadAttributes[] = {25033, 25005, 25053, 25073, 25086};
    Machine::MachineSync.lock_read(fn, "MachineSync");
    BT_Path::PathVector path;
    for (void* e = Machine::machineNamePath.locate_first(path); e != nullptr;
         e = Machine::machineNamePath.locate_next(path)) {
        // The path hands out void pointers, and dynamic_cast cannot start from one, hence the
        // static_cast to Machine first. Entries that are not KzMachine objects are skipped.
        if (auto* m = dynamic_cast<KzMachine*>(static_cast<Machine*>(e))) {
            for (KZ_Specification s : kLoadAttributes) {
                m->clear_changed(s);
            }
        }
    }
    // The lock covers the table walk alone; find_machine() below is called without it.
    Machine::MachineSync.release(fn, "MachineSync");
    NetProcess* process = NetProcess::theNetProcess;
    const char* own = process != nullptr ? process->settings().machine_name.data() : nullptr;
    if (own != nullptr && *own != '\0') {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(own, 1), fn);
        // An unknown name gives a null pointer, for which dynamic_cast answers null, so no machine
        // is marked.
        if (auto* km = dynamic_cast<KzMachine*>(m.get())) {
            for (KZ_Specification s : kLoadAttributes) {
                km->mark_changed(s);
            }
        }
    }
    return 0;
}

// The buffers live only for this call when it succeeds. After a throw they stay in raw_buffers
// until the next clearBuffers() or the destructor frees them.
int KzConfigToShm::getRawConfigFromServer() {
    clearBuffers(raw_buffers, KZ_RAW_CONFIG_BUFFERS);
    if (getBufferFromServer() != 0) {
        throw new KzError(1, 1, nullptr,
                          "%1$s: Failed to get configuration data from any configuration server.\n",
                          dprintf_command());
    }
    string why;
    if (!readRawConfigBuffers(raw_buffers, &why)) {
        throw new KzError(1, 1, nullptr,
                          "%1$s: Failed read configuration data from all raw configuration buffers.\n",
                          dprintf_command());
    }
    clearBuffers(raw_buffers, KZ_RAW_CONFIG_BUFFERS);
    return 0;
}

int KzConfigToShm::getBufferFromServer() {
    KzMasterConfig* m = master_config;
    int servers = m != nullptr ? m->config_servers.size() : 0;
    dprintfx(D_CONFIG, "There are %d machine(s).\n", servers);
    if (servers == 0) {
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n",
                 "int KzConfigToShm::sendTransactionToConfigServer(KzConfigOutboundTx*)");
        return -1;
    }
    // With -s the servers are tried up to seven times over; otherwise each once.
    int rounds = (mode & CFG_MODE_SERVER) ? 7 : 1;
    // The pause falls between rounds, not after the last. With -s and three servers that is at
    // most 21 tries and six sleeps of one second.
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < servers; ++i) {
            RawConfigOutboundConfiguratorTx tx(raw_buffers);
            // run() answers nonzero for success, the reverse of this method's 0. A fresh
            // transaction object is made for each try.
            if (tx.run(m->config_servers[i].data())) {
                return 0;
            }
        }
        if (round + 1 < rounds) {
            ::sleep(1);
        }
    }
    return -1;
}

// keep is applied by listSegments(), before the loop. The result is 0 in each case, so a caller
// that wants to know what was removed must pass the counters; either may be null.
int KzConfigToShm::deleteShm(int keep, int* semaphores, int* segments) {
    if (semaphores != nullptr) {
        *semaphores = 0;
    }
    if (segments != nullptr) {
        *segments = 0;
    }
    for (int id : KzShmConfig::listSegments(keep)) {
        KzShmConfig::removeSegment(id, semaphores, segments, 5);
    }
    return 0;
}

void KzConfigToShm::deregisterLocalHost() {
    KzMasterConfig* m = master_config;
    // A configuration that comes only from files has nobody to tell. When both bits are set, the
    // database branch below is taken and no server is contacted.
    if (m == nullptr || !(m->source_flags & (KZ_SOURCE_SERVERS | KZ_SOURCE_DATABASE))) {
        return;
    }
    KzShmConfig* seg = getShm(D_CONFIG);
    if (seg == nullptr) {
        return;
    }
    // The segment is released before the result is tested, so both outcomes leave it released;
    // only an answer of 1 goes on.
    int rc = readFromShm(seg);
    releaseShm(seg);
    if (rc != 1) {
        return;
    }
    if (m->source_flags & KZ_SOURCE_DATABASE) {
        // As in read(), a database that cannot be used ends the whole process, not just this call.
        if (!initDBConnectionPool(m->data_source_name.data(), 1, 2)) {
            ::exit(1);
        }
        const char* host = NetProcess::theNetProcess != nullptr
                               ? NetProcess::theNetProcess->settings().machine_name.data()
                               : "";
        dprintfx(D_CONFIG, "Deregistering host %s\n", host);
        deregisterHost(host);
        return;
    }
    dprintfx(D_CONFIG, "Sending deregister transaction to config host\n");
    int sent = 0;
    // Only the first server is tried, without a retry, and the outcome is just logged; with an
    // empty list sent stays 0.
    if (m->config_servers.size() > 0) {
        DeregisterHostTx tx;
        sent = tx.run(m->config_servers[0].data());
    }
    dprintfx(D_CONFIG, "Deregister transaction rc=%d\n", sent);
}

int KzConfigToShm::updateShm() {
    KzMasterConfig* m = master_config;
    std::string program = configurator::masterProgramPath(m);
    std::vector<pid_t> masters = configurator::findProcessesOf(program);
    // Tested before signal_action is looked at: without a master the segments go whatever the
    // action is, and keep 0 names none to spare.
    if (masters.empty()) {
        dprintfx(D_CONFIG, "Deleting shared memory\n");
        return deleteShm(0, nullptr, nullptr);
    }
    // The list is in ascending order, so this is the lowest pid: from 412 and 9031 it takes 412,
    // and only that process is signalled here.
    pid_t pid = masters.front();
    int sig = 0;
    const char* name = nullptr;
    switch (signal_action) {
        case CFG_ACTION_RECYCLE:
            dprintfx(D_CONFIG, "Sending SIGINT(recycle) to Kelda_master(%d) and other daemons\n", pid);
            sig = SIGINT;
            name = "SIGINT";
            break;
        case CFG_ACTION_RECONFIG:
            dprintfx(D_CONFIG, "Sending SIGHUP(reconfig) to Kelda_master(%d)\n", pid);
            sig = SIGHUP;
            name = "SIGHUP";
            break;
        case CFG_ACTION_STOP:
            dprintfx(D_CONFIG, "Sending SIGTERM(shutdown) to Kelda_master(%d)\n", pid);
            sig = SIGTERM;
            name = "SIGTERM";
            break;
        default:
            return 0;
    }
    // A master that ended after the scan makes kill() fail with ESRCH; the -1 is logged and handed
    // to the caller.
    int rc = ::kill(pid, sig);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s to Kelda_master pid %d failed. errno=%d\n", name, pid, errno);
    }
    return rc;
}

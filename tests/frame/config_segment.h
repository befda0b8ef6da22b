// A private configuration segment for the frame's tests: a master configuration file of its own (named
// by KELDA_CONFIG, for this process and the daemons it starts), keys derived from the process id (tests
// may run at once), and a configuration written into the segment the way the configurator writes it,
// through the configuration module. The destructor removes the segments and semaphore sets of its keys,
// also after a failed assertion.
#pragma once

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/config/KzConfig.h"

namespace frame_test {

class ConfigSegment {
public:
    // dir: an existing directory for the master and configuration files; keys_of: the live process whose id
    // the keys are derived from (this one unless a test holds two segments at once).
    explicit ConfigSegment(const std::string& dir, pid_t keys_of = ::getpid())
        : base_(base_of(keys_of)), master_(dir + "/Kelda.cfg"), config_(dir + "/kelda.conf") {
        KzConfig::set_shm_key_base(base_);
        KzShmConfig::lock_timeout = 10;
        write_file(master_, "KeldaConfig = kelda.conf\nKeldaConfigShmKey = " + std::to_string(key()) + "\n");
        ::setenv("KELDA_CONFIG", master_.c_str(), 1);
        KzConfig::resetMasterConfig();
    }
    ~ConfigSegment() {
        remove();
        ::unsetenv("KELDA_CONFIG");
        KzConfig::resetMasterConfig();
        KzConfig::initialize();
    }
    ConfigSegment(const ConfigSegment&) = delete;
    ConfigSegment& operator=(const ConfigSegment&) = delete;

    // The key the master file names.
    int key() const { return base_ + 40; }
    const std::string& masterFile() const { return master_; }

    // Writes text as the configuration file and the configuration into the segment. Empty, or the error.
    std::string write(const std::string& text) {
        write_file(config_, text);
        KzConfig cfg;
        int key = 0;
        int fresh = 0;
        KzShmConfig* seg = nullptr;
        SimpleVector<datum> buffers(10, 5);
        std::string error;
        try {
            seg = cfg.attachShmForRefresh(key, fresh);
            cfg.getRawConfigFromFiles();
            Ref<KzConfigStats> stats = Ref<KzConfigStats>::adopt(cfg.getConfigStats(), "ConfigSegment");
            cfg.prepareShmBuffers(115, buffers);
            cfg.copyToSharedSegment(stats.get(), seg, buffers);
            if (fresh) {
                error = "the segment's key was taken";
            }
        } catch (KzError* e) {
            error = e->explain(0).data();
            delete e;
        }
        KzConfig::freeBuffers(buffers);
        cfg.releaseShm(seg);
        return error;
    }

    // Removes the segments and semaphore sets of this test's keys.
    void remove() { remove_keys(base_); }

    // Removes what the segment of process pid left: for a child of the test that made one and was killed,
    // so that its destructor never ran.
    static void remove_left_by(pid_t pid) { remove_keys(base_of(pid)); }

    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    // The first of the 64 keys of the process pid.
    static int base_of(pid_t pid) { return 0x30000000 + ((static_cast<int>(pid) & 0x3FFFFF) << 6); }
    static void remove_keys(int base) {
        for (int k = base + 1; k < base + 64; ++k) {
            int shm = ::shmget(k, 0, 0);
            if (shm >= 0) {
                ::shmctl(shm, IPC_RMID, nullptr);
            }
            int sem = ::semget(k, 0, 0);
            if (sem >= 0) {
                ::semctl(sem, 0, IPC_RMID);
            }
        }
    }

    int base_;
    std::string master_;
    std::string config_;
};

}  // namespace frame_test

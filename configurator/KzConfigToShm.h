// KzConfigToShm: the configurator's configuration object. It reads the configuration from where the master
// configuration file says it lives (the configuration database, the configuration files, or a master's
// configuration service) and
// writes it into the shared-memory segment; it removes the configuration segments; and it signals the
// running master.
#pragma once

#include "kzrapi/config/KzConfig.h"

class KzConfigToShm : public KzConfig {
public:
    KzConfigToShm();
    ~KzConfigToShm() override;

    const char* type_name() const override { return "KzConfigToShm"; }

    // The refresh: choose the key and attach the segment, return when it is current (unless raw mode or
    // -p asks for more), read the configuration, write the raw buffers in raw mode, write the segment.
    // 0; throws a KzError* on failure, always after the segment object was released.
    int read() override;
    // Removes every configuration segment of the host (and its semaphore set) except the one of keep;
    // segments of other applications stay. The counters (when given) count what was removed. 0.
    int deleteShm(int keep, int* semaphores, int* segments) override;
    // Signals the running master (the configurator's signal action), or removes the segments when no
    // master runs. The result of the signal or of the removal.
    int updateShm() override;
    int runConfigurator(string&) override { return 0; }

    // Tells the configuration database (the host's registration goes) or the configuration service
    // (transaction 224) that this host leaves, when the segment holds a configuration.
    void deregisterLocalHost();
    // Reads the configuration from the database; a database of an older schema is refused (8396-019)
    // after it was read. Throws a KzError*.
    void readFromDatabase();
    // Registers this host in the database as a reader of the configuration.
    void registerLocalHost();
    // Clears, in every machine of the process's machine table, the change bits of the attributes that a
    // configuration load sets for all machines, and sets them on the process's own machine. Answers 0.
    int localChangeBits();
    // Fetches the eight raw buffers from the first configuration server that gives them and installs
    // them. Throws a KzError* on failure.
    int getRawConfigFromServer();
    // Runs transaction 79 against the servers in order; 0 when one of them gave the buffers, else -1.
    int getBufferFromServer();

    // The mode word and signal action of the program (set by the Configurator).
    int mode = 1;
    int signal_action = -1;
    SimpleVector<datum> raw_buffers;
};

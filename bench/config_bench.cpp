// The configuration at scale: a configuration of 5,000 machine stanzas and 100 classes loaded by the real
// Kelda_configurator into a private segment, then read back by a reader. Prints the configurator's run
// time, the segment size, and the time a reader takes to attach and build its KzConfig.
//
// Then the same configuration is loaded with kzrconfig -i into the embedded SQLite database and into a
// private PostgreSQL server, and read back by the configurator from each: its time beside the file source's.
//
// Run as root (the configurator requires it): build/bench/config_bench [path of Kelda_configurator]
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzShmConfig.h"
#include "tests/harness/postgres.h"

namespace {

// The count drives both the stanzas written and the divisor of the bytes-per-machine figure, so
// the two stay in step when it changes.
constexpr int kMachines = 5000;
constexpr int kClasses = 100;

std::string configuration() {
    std::string text =
        "CLUSTER_NAME = bench\nKELDA_ADMIN = root\nCENTRAL_MANAGER_LIST = node0\nRESOURCE_MGR_LIST = node0\n"
        "LOG = /var/kelda/log\nSPOOL = /var/kelda/spool\nEXECUTE = /var/kelda/execute\nCOMM = "
        "/var/kelda/comm\n";
    for (int c = 0; c < kClasses; ++c) {
        // Priorities repeat after 50 classes: c73 gets 73 % 50 = 23, the same as c23.
        text += "class c" + std::to_string(c) + " {\n    CLASS_COMMENT = class " + std::to_string(c) +
                "\n    PRIORITY = " + std::to_string(c % 50) + "\n}\n";
    }
    for (int m = 0; m < kMachines; ++m) {
        std::string n = std::to_string(m);
        text += "machine node" + n + " {\n    CLASS = c" + std::to_string(m % kClasses) + "(2)\n" +
                "    adapter eth0 {\n        INTERFACE_ADDRESS = 10." + std::to_string(m / 65536 % 256) +
                "." + std::to_string(m / 256 % 256) + "." + std::to_string(m % 256) +
                "\n        INTERFACE_NETMASK = 255.255.0.0\n    }\n}\n";
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program to its end: its time in seconds, negative when it failed.
double timed(const std::vector<const char*>& words) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard output goes to /dev/null while standard error stays open, so a failing program
        // can still say why.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const char* w : words) {
            argv.push_back(const_cast<char*>(w));
        }
        // execv needs the null pointer at the end of the list, and it does not search PATH, so
        // words[0] has to be a path.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after waitpid, so the figure covers fork, exec and the whole run of the program.
    double s = seconds_since(start);
    // A program that could not be executed ends with 127 and one killed by a signal fails
    // WIFEXITED; both give -1, which no real time can be.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Loads the configuration into the data source dsn and reads it back with the configurator.
void database_run(const char* label, const std::string& dir, const std::string& dsn, int key,
                  double files_s) {
    std::string master = dir + "/Kelda.cfg";
    // Both files are written through temporary streams, which close at the end of their
    // statements, so the contents are on file before the programs start. KELDA_CONFIG, set in
    // main, already names this master file, and a second call replaces the data source of the
    // first.
    std::ofstream(master) << "KeldaConfig = kelda.conf\nKeldaConfigShmKey = " << key << "\n";
    std::ofstream(dir + "/Kelda.dsn") << "DSN = " << dsn << "\n";
    // The load has to come first: the configurator run after it reads what kzrconfig stored.
    double load_s = timed({KZRCONFIG, "-i", "-q"});
    double read_s = timed({KELDA_CONFIGURATOR});
    if (load_s < 0 || read_s < 0) {
        std::printf("%s: the load or the read failed\n", label);
        return;
    }
    // The ratio is to the file run timed in main: 0.60 s from the database against 0.50 s from the
    // files prints 1.20.
    std::printf(
        "%s: kzrconfig -i %.3f s; Kelda_configurator from the database %.3f s (%.2f times the files)\n",
        label, load_s, read_s, read_s / files_s);
    bench::row(bench::text("the configuration through the database, %s", label),
               bench::text("kzrconfig -i %.2f s, configurator %.2f s", load_s, read_s),
               bench::text("the configurator on the files: %.2f s", files_s),
               bench::text("%.2f", read_s / files_s));
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 1 ? argv[1] : KELDA_CONFIGURATOR;
    char tmpl[] = "/tmp/kelda-config-bench.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string master = dir + "/Kelda.cfg";
    // The low 16 bits of the process id vary the key between concurrent runs: process 4660
    // (0x1234) gets 0x5e001234. The stream writes it in decimal into the master file.
    int key = 0x5e000000 | (::getpid() & 0xffff);
    {
        std::ofstream(dir + "/kelda.conf") << configuration();
        std::ofstream(master) << "KeldaConfig = kelda.conf\nKeldaConfigShmKey = " << key << "\n";
    }
    ::setenv("KELDA_CONFIG", master.c_str(), 1);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program, program, static_cast<char*>(nullptr));
        // Reached just when execl has failed; _exit then ends the child without running the
        // parent's exit handlers or flushing its copied buffers.
        std::perror(program);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double configurator_s = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "config_bench: %s failed (status %d)\n", program, status);
        return 1;
    }

    // Size 0 without IPC_CREAT looks up an existing segment and creates none, so a negative id
    // means the key has no segment and the size below becomes -1.
    int id = ::shmget(key, 0, 0);
    struct shmid_ds ds {};
    long long segment_bytes =
        (id >= 0 && ::shmctl(id, IPC_STAT, &ds) == 0) ? static_cast<long long>(ds.shm_segsz) : -1;

    KzConfig::resetMasterConfig();
    start = std::chrono::steady_clock::now();
    int reads = 0;
    double read_s = 0;
    // At least one read is made, so the division by reads is defined. It stops at 20 reads or once
    // 2 seconds have passed: reads of 0.3 s each end after the seventh, at 2.1 s.
    do {
        KzConfig reader;
        string why;
        if (!reader.readConfiguration(&why)) {
            std::fprintf(stderr, "config_bench: reader failed: %s\n", why.data());
            return 1;
        }
        ++reads;
        read_s = seconds_since(start);
    } while (read_s < 2.0 && reads < 20);

    std::printf("configuration: %d machine stanzas (one adapter each), %d classes\n", kMachines, kClasses);
    std::printf("Kelda_configurator run (parse, check, write the segment): %.3f s\n", configurator_s);
    // The whole segment is divided by the machine count, so the share of the classes and global
    // keywords is in the figure too.
    std::printf("segment size: %lld bytes (%.1f bytes per machine)\n", segment_bytes,
                static_cast<double>(segment_bytes) / kMachines);
    std::printf("reader attach and build KzConfig: %.3f s (mean of %d)\n", read_s / reads, reads);
    bench::row(
        bench::text("a configuration of %d machine stanzas and %d classes", kMachines, kClasses),
        bench::text(
            "Kelda_configurator %.2f s; segment %.0f bytes per machine; a reader builds KzConfig in %.0f ms",
            configurator_s, static_cast<double>(segment_bytes) / kMachines, read_s / reads * 1000));

    // The database runs use the same key, so the segment of the file run is removed before them.
    if (id >= 0) {
        int semaphores = 0;
        int segments = 0;
        KzShmConfig::removeSegment(id, &semaphores, &segments, 0);
    }

    // The file starts without any section; ODBCINI keeps pointing at it, so the section written
    // later for PostgreSQL needs no change of the environment.
    std::ofstream(dir + "/odbc.ini") << "";
    ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    database_run("SQLite (embedded)", dir, "benchdb", key, configurator_s);
    {
        ::chmod(dir.c_str(), 0755);
        // mkdtemp creates the directory with mode 0700. PostgreSQL refuses to run as root, so
        // another user must be able to enter it, hence the 0755 above. The server object ends with
        // this block, before the directory is deleted.
        harness::PrivatePostgres server(dir);
        if (server.running()) {
            std::ofstream(dir + "/odbc.ini") << server.odbcIniSection("benchpg", "postgres");
            database_run("PostgreSQL", dir, "benchpg", key, configurator_s);
        } else {
            // A machine without a usable server still completes the benchmark; the reason is
            // printed and the exit status is unaffected.
            std::printf("PostgreSQL: skipped: %s\n", server.reason().c_str());
        }
    }
    // Looked up afresh, because the earlier id belonged to the segment already removed.
    id = ::shmget(key, 0, 0);
    if (id >= 0) {
        int semaphores = 0;
        int segments = 0;
        KzShmConfig::removeSegment(id, &semaphores, &segments, 0);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

// kzuserproxy's file transfer through its pipe protocol, beside cp on the same disk in the same run (a plain
// program; run as root: the proxy's first stage takes on the owner "nobody").
//
//     userproxy_bench [directory]      (default: a new directory under the current one)
//
// The bench plays the job manager: it starts "kzuserproxy -i -w", hands it nobody's credential and the
// write list, and sends each file (NetFile's chunks); the proxy writes each into a temporary file beside the
// destination, syncs it and renames it into place. Rivals: one cp of the same files, and cp followed by an
// fsync of each copy (the proxy's files are on the disk when it acknowledges them). Figures: 1,000 files of
// 4 KiB (files per second) and one file of 1 GiB (MB/s).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "tests/frame/config_segment.h"
#include "tests/helpers/proxy_driver.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 4096;
constexpr size_t kLargeSize = 1ull << 30;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_file(const std::string& path, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 131 + 7);
    }
    for (size_t done = 0; done < size;) {
        size_t n = std::min(block.size(), size - done);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            std::perror("write");
            std::exit(1);
        }
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
}

// Sends the files through one proxy run into the destinations; seconds, or -1 on failure.
double through_proxy(const std::string& bin, const std::string& errors,
                     const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
    proxytest::ProxyDriver p;
    auto t0 = std::chrono::steady_clock::now();
    if (!p.start(bin + "/kzuserproxy", {"-i", "-w"}, errors)) {
        return -1;
    }
    Credential c(static_cast<int>(kNobody), static_cast<int>(kNobody), "nobody", "nogroup");
    int flag = 0;
    if (!p.sendElement(&c) || !p.readInt(flag) || flag != 1 || !p.sendLists({destinations})) {
        std::fprintf(stderr, "the proxy did not start: %s\n", p.errors().c_str());
        return -1;
    }
    for (const std::string& s : sources) {
        int ack = 0;
        if (!p.readInt(flag) || flag != 1 || !p.sendFile(s) || !p.readInt(ack) || ack != 1) {
            std::fprintf(stderr, "the transfer of %s failed: %s\n", s.c_str(), p.errors().c_str());
            return -1;
        }
    }
    int final_ack = 0;
    if (!p.readInt(final_ack) || final_ack != 1 || p.wait() != 0) {
        return -1;
    }
    return seconds_since(t0);
}

// One cp of the sources into the directory (with fsync of each copy afterwards when sync is set); seconds.
double with_cp(const std::vector<std::string>& sources, const std::string& directory, bool sync) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> words{"/bin/cp"};
    words.insert(words.end(), sources.begin(), sources.end());
    words.push_back(directory);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (sync) {
        for (const std::string& s : sources) {
            int fd = ::open((directory + "/" + fs::path(s).filename().string()).c_str(), O_RDONLY);
            ::fsync(fd);
            ::close(fd);
        }
        int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dfd);
        ::close(dfd);
    }
    return seconds_since(t0);
}

void fresh_directory(const std::string& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    ::chown(path.c_str(), kNobody, kNobody);
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "userproxy_bench: run it as root (the proxy takes on the user nobody)\n");
        return 1;
    }
    register_job_allocators();
    std::string root =
        argc > 1 ? argv[1]
                 : (fs::current_path() / ("userproxy-bench." + std::to_string(::getpid()))).string();
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    const std::string bin = root + "/bin";
    fs::create_directories(bin);
    fs::copy_file(KZUSERPROXY, bin + "/kzuserproxy", fs::copy_options::overwrite_existing);
    ::chmod((bin + "/kzuserproxy").c_str(), 0755);
    frame_test::ConfigSegment segment(root);
    if (!segment.write("CLUSTER_NAME = bench\nBIN = " + bin + "\n").empty()) {
        std::fprintf(stderr, "userproxy_bench: cannot write the configuration segment\n");
        return 1;
    }

    const std::string src = root + "/src";
    fs::create_directories(src);
    std::vector<std::string> small;
    for (int i = 0; i < kSmallFiles; ++i) {
        small.push_back(src + "/small" + std::to_string(i));
        write_file(small.back(), kSmallSize);
    }
    const std::string large = src + "/large";
    write_file(large, kLargeSize);

    auto destinations = [](const std::string& dir, const std::vector<std::string>& sources) {
        std::vector<std::string> out;
        for (const std::string& s : sources) {
            out.push_back(dir + "/" + fs::path(s).filename().string());
        }
        return out;
    };
    const std::string out = root + "/out";
    struct Row {
        const char* what;
        std::vector<std::string> files;
        double units;
        const char* unit;
    } rows[] = {
        {"1,000 files of 4 KiB", small, static_cast<double>(kSmallFiles), "files/s"},
        {"one file of 1 GiB", {large}, static_cast<double>(kLargeSize) / 1e6, "MB/s"},
    };
    for (const Row& r : rows) {
        fresh_directory(out);
        double proxy = through_proxy(bin, root + "/proxy.err", r.files, destinations(out, r.files));
        fresh_directory(out);
        double cp = with_cp(r.files, out, false);
        fresh_directory(out);
        double cp_sync = with_cp(r.files, out, true);
        if (proxy < 0) {
            std::fprintf(stderr, "userproxy_bench: the proxy run failed\n");
            return 1;
        }
        std::printf(
            "%-22s kzuserproxy %10.1f %s | cp %10.1f %s (ratio %.2f) | cp + fsync %10.1f %s (ratio %.2f)\n",
            r.what, r.units / proxy, r.unit, r.units / cp, r.unit, cp / proxy, r.units / cp_sync, r.unit,
            cp_sync / proxy);
        bench::row(
            bench::text("kzuserproxy receiving %s", r.what), bench::text("%.1f %s", r.units / proxy, r.unit),
            bench::text("cp: %.1f %s; cp + fsync: %.1f %s", r.units / cp, r.unit, r.units / cp_sync, r.unit),
            bench::text("%.2f / %.2f", cp / proxy, cp_sync / proxy));
    }
    fs::remove_all(root);
    return 0;
}

// A stand-in for the checkpoint helper kz_pfdq-checkpoint that the master runs as a job's owner:
//   kz_pfdq-checkpoint <job id> <checkpoint file> [-k]
// writes "uid=<uid> euid=<euid> gid=<gid> groups=<count> args=<its arguments>" into <the file's
// directory>/<job id>.out, writes "checkpoint of <job id> taken" to its standard error and exits 0. A job
// id ending in ".slow" waits for a signal after writing its .out file (a checkpoint that takes long), and
// ends by it.
#include <sys/types.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <job id> <checkpoint file> [-k]\n", argv[0]);
        return 2;
    }
    std::string file = argv[2];
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    std::string out = dir + "/" + argv[1] + ".out";
    FILE* f = std::fopen(out.c_str(), "w");
    if (f == nullptr) {
        std::perror(out.c_str());
        return 3;
    }
    std::fprintf(f, "uid=%d euid=%d gid=%d groups=%d args=", static_cast<int>(::getuid()),
                 static_cast<int>(::geteuid()), static_cast<int>(::getgid()), ::getgroups(0, nullptr));
    for (int i = 1; i < argc; ++i) {
        std::fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
    }
    std::fprintf(f, "\n");
    std::fclose(f);
    const std::string id = argv[1];
    if (id.size() > 5 && id.compare(id.size() - 5, 5, ".slow") == 0) {
        for (;;) {
            ::pause();
        }
    }
    std::fprintf(stderr, "checkpoint of %s taken\n", argv[1]);
    return 0;
}

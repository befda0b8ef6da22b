// road_history [--count] FILE: prints the records of a job manager's history file (one paragraph per
// finished step), or with --count only their number.
#include <cstdio>
#include <cstring>

#include "tests/road/road_history.h"

int main(int argc, char** argv) {
    bool count = argc > 1 && std::strcmp(argv[1], "--count") == 0;
    if (argc != (count ? 3 : 2)) {
        std::fprintf(stderr, "usage: road_history [--count] FILE\n");
        return 2;
    }
    bool ok = true;
    std::vector<road::HistoryRecord> records = road::read_history(argv[count ? 2 : 1], &ok);
    if (count) {
        std::printf("%zu\n", records.size());
    } else {
        for (const road::HistoryRecord& r : records) {
            std::printf("%s", road::describe(r).c_str());
        }
    }
    return ok ? 0 : 1;
}

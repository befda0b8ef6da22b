#include <cstdio>
#include <cstring>

#include "commands/kzrconfig/kzrconfig.h"
#include "kzrapi/base/dprintf.h"

namespace {

// One answer character; false at the end of the input. The rest of its line is dropped.
bool read_answer(char& answer) {
    char buffer[2] = {0, 0};
    if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) {
        return false;
    }
    answer = buffer[0];
    if (answer != '\n') {
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        }
    }
    return true;
}

}  // namespace

int ask_yes_no() {
    for (;;) {
        char answer = 0;
        if (!read_answer(answer)) {
            // The input ended before an answer: nothing is done without one.
            return 0;
        }
        if (answer == 'y' || answer == 'Y') {
            return 1;
        }
        if (answer == 'n' || answer == 'N') {
            return 0;
        }
        dprintfx(0x83, 61, 9, "Enter y or n: ");
        std::fflush(stdout);
    }
}

// Kelda_kbdd: the keyboard-idle daemon (Kbdd.h).
#include "helpers/kbdd/Kbdd.h"

int main(int argc, char** argv) {
    Kbdd* kbdd = new Kbdd(1);
    kbdd->main(argc, argv);
    delete kbdd;
    return 0;
}

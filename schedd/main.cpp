// Kelda_schedd: the job manager.
#include "schedd/KwDaemon.h"

int main(int argc, char** argv) {
    KwDaemon* daemon = new KwDaemon(1);
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}

// Kelda_starter: runs one step's tasks as the step's owner (Starter.h).
#include "peers/starter/Starter.h"

int main(int argc, char** argv) {
    Starter* starter = new Starter;
    starter->main(argc, argv);
    delete starter;
    return 0;
}

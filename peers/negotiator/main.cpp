// Kelda_negotiator: the central manager (Negotiator.h).
#include "peers/negotiator/Negotiator.h"

int main(int argc, char** argv) {
    Negotiator* negotiator = new Negotiator;
    negotiator->main(argc, argv);
    delete negotiator;
    return 0;
}

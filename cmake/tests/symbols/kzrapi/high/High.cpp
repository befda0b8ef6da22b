/*
 * Defines two Gauge members and high_value, which Gauge::read calls.
 */
#include "kzrapi/low/Low.h"

int Gauge::scaled() const {
    return read() * 2;
}

void Gauge::reset() {}

int high_value() {
    return 1;
}

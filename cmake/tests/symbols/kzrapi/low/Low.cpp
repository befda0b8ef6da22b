/*
 * Defines Gauge::read, which adds high_value from above to value_.
 */
#include "kzrapi/low/Low.h"

int Gauge::read() const {
    return value_ + high_value();
}

// A module whose header names members a module above it defines: the faults the symbol layer check must
// report, and one member listed as allowed.
#pragma once

class Gauge {
public:
    int read() const;
    // Defined above and listed in README.md: allowed.
    int scaled() const;
    // Defined above and not listed: a fault, though nothing here calls it.
    void reset();

private:
    int value_ = 0;
};

// Defined above, called here and not listed: a fault.
int high_value();

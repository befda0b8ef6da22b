// ScaledNumber: a count or size as people read it. Values below 1024 (in magnitude) are written whole
// ("512 B", "40"); larger ones in the largest binary unit that keeps the figure at 1 or more, with three
// decimals ("50.000 MB", "1.953 K"). The unit label (such as "B") follows the prefix; an empty label gives
// the bare prefix.
#pragma once

#include "kzrapi/base/kzstring.h"

class ScaledNumber {
public:
    ScaledNumber(long long value, const char* unit) : value_(value), unit_(unit != nullptr ? unit : "") {}
    string text() const;
    long long value() const { return value_; }

private:
    long long value_;
    string unit_;
};

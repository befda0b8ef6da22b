/*
 * Scales the magnitude by 1024 until it drops below 1024 or the prefixes run out, and puts the
 * sign back in front.
 */
#include "kzrapi/base/ScaledNumber.h"

#include "kzrapi/base/kzformat.h"

string ScaledNumber::text() const {
    static const char kPrefixes[] = "KMGTPE";
    const bool negative = value_ < 0;
    // The magnitude as unsigned, so that the smallest value has one too.
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value_) : static_cast<unsigned long long>(value_);
    const char* blank = unit_.empty() ? "" : " ";
    if (magnitude < 1024) {
        return kz_format("%lld%s%s", value_, blank, unit_.data());
    }
    int prefix = -1;
    long double scaled = static_cast<long double>(magnitude);
    // At least one pass is made here, so prefix ends within 0 to 5; 1536 becomes 1.500 with prefix
    // K.
    while (scaled >= 1024.0L && prefix < 5) {
        scaled /= 1024.0L;
        ++prefix;
    }
    return kz_format("%s%.3Lf %c%s", negative ? "-" : "", scaled, kPrefixes[prefix], unit_.data());
}

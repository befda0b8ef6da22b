/*
 * Transfers a single resource requirement and parses two kinds of text. The requirement travels
 * either as numbered items, through encode, fetch and do_insert, or as bare fields in a fixed
 * order through routeFastPath. The two parsers are free functions that share no state with the
 * class. They treat errors differently: the resource list parser records a bad entry and reads on,
 * while parseDimension gives up at the first mismatch.
 */
#include "kzrapi/model/KzResourceReq.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kName = 64001;
constexpr KZ_Specification kValue = 64002;
constexpr KZ_Specification kMplCount = 64003;
constexpr KZ_Specification kMplId = 64004;

}  // namespace

KzResourceReq::KzResourceReq(const string& name, long long value, int mplCount)
    : name_(name), value_(value), mpl_count_(mplCount) {}

int KzResourceReq::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kName, kValue, kMplCount, kMplId};
    // The 4 is the length of specs and has to be changed together with it.
    return route_variables(*this, stream, specs, 4, "virtual int KzResourceReq::encode(KzStream&)");
}

Element* KzResourceReq::fetch(KZ_Specification specification) {
    switch (specification) {
        case kName:
            return Element::allocate_string(name_);
        case kValue:
            return Element::allocate_int64(value_);
        case kMplCount:
            return Element::allocate_int(mpl_count_);
        case kMplId:
            return Element::allocate_int(mpl_id_);
        default:
            return nullptr;
    }
}

int KzResourceReq::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kName:
            return element_string(value, name_);
        case kValue:
            return element_int64(value, value_);
        case kMplCount:
            return element_int(value, mpl_count_);
        case kMplId:
            return element_int(value, mpl_id_);
        default:
            return 1;
    }
}

int KzResourceReq::routeFastPath(KzStream& stream) {
    return stream.route(name_) && stream.route(value_) && stream.route(mpl_count_) && stream.route(mpl_id_);
}

// The four vectors are parallel: one entry adds one element to each. They must arrive with equal
// lengths, because a position found in names is also used as an index into repeated.
int ParseConsumableResourceNameCount(const string& text, int whole_counts, Vector<string>& names,
                                     Vector<long long>& counts, Vector<int>& malformed,
                                     Vector<int>& repeated) {
    const char* p = text.data();
    int result = 0;
    // Elements already in the vectors are left alone; repeats are looked for only among the
    // entries of this text.
    const int first = names.size();
    while (*p != '\0') {
        while (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        // An entry runs to its closing parenthesis, or to the next blank when it has none.
        const char* start = p;
        const char* open = nullptr;
        // Once a parenthesis is open, blanks no longer end the entry: "A( 2 )" is one entry with
        // count 2. "A (2)" becomes two, "A" and "(2)", both malformed.
        while (*p != '\0' && *p != ')' &&
               (open != nullptr || !std::isspace(static_cast<unsigned char>(*p)))) {
            if (*p == '(' && open == nullptr) {
                open = p;
            }
            ++p;
        }
        const bool closed = *p == ')';
        // Stepping over the parenthesis starts the next entry after it, so "A(1)B(2)" gives two
        // entries without a blank. It also guarantees progress when an entry is a lone ")".
        const char* end = closed ? p + 1 : p;
        long long count = 0;
        bool bad = open == nullptr || open == start || !closed;
        if (!bad) {
            string digits(open + 1, static_cast<int>(p - open - 1));
            char* stop = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE
            // would spoil a good count.
            errno = 0;
            count = std::strtoll(digits.data(), &stop, 10);
            while (stop != nullptr && std::isspace(static_cast<unsigned char>(*stop))) {
                ++stop;
            }
            bad = digits.empty() || stop == digits.data() || *stop != '\0' || errno == ERANGE ||
                  (whole_counts != 0 && count < 0);
        }
        // A malformed entry still gets a name: the text before the parenthesis when there is some,
        // otherwise the whole entry.
        string name = open != nullptr && open > start ? string(start, static_cast<int>(open - start))
                                                      : string(start, static_cast<int>(end - start));
        // Done before the new name is added, so that an entry does not match itself. "A(1) a(2)
        // A(3)" ends with the repeated marks 1, 1, 0.
        for (int i = first; i < names.size(); ++i) {
            if (::strcasecmp(names[i].data(), name.data()) == 0) {
                repeated[i] = 1;
            }
        }
        names.insert(name);
        counts.insert(bad ? 0 : count);
        malformed.insert(bad ? 1 : 0);
        repeated.insert(0);
        // One bad entry fixes the result at -1, but parsing goes on so that later entries are
        // reported as well.
        if (bad) {
            result = -1;
        }
        p = end;
    }
    return result;
}

int parseDimension(const string& text, Size3D& out) {
    const char* p = text.data();
    // Collected here first, so that out is written only after the whole text has been accepted.
    long long dims[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        while (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        // strtoll would accept a sign; asking for a digit first refuses "-1x2x3" as well as an
        // absent number.
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return -1;
        }
        char* stop = nullptr;
        errno = 0;
        // Base 10 is needed: with base 0, the start of "0x2x1" would be taken as a hexadecimal
        // number.
        dims[i] = std::strtoll(p, &stop, 10);
        // The upper limit is 2147483647, so the casts to int below lose nothing.
        if (errno == ERANGE || dims[i] > 0x7fffffff) {
            return -1;
        }
        p = stop;
        while (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        // Only the first two numbers need a separator after them. " 4 x 2X1 " gives 4, 2, 1; "4x2"
        // fails here for lack of a second separator, and "4x2x1x3" fails at the end test below.
        if (i < 2) {
            if (*p != 'x' && *p != 'X') {
                return -1;
            }
            ++p;
        }
    }
    if (*p != '\0') {
        return -1;
    }
    out.x = static_cast<int>(dims[0]);
    out.y = static_cast<int>(dims[1]);
    out.z = static_cast<int>(dims[2]);
    return 0;
}

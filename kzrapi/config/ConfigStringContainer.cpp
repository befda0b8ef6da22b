/*
 * Holds the configuration's assignments in six parallel vectors and moves them to and from the
 * wire. add and clear touch all six together, so one index means the same assignment in each, and
 * the size can be taken from keywords alone. encode routes the six item numbers in order; fetch
 * turns one item number into an array Element, and do_insert stores such an array back into the
 * matching vector.
 */
#include "kzrapi/config/ConfigStringContainer.h"

#include <cstdlib>

#include "kzrapi/stream/KzStream.h"

ConfigStringContainer::ConfigStringContainer()
    : keywords(0, 5), values(0, 5), stanzas(0, 5), files(0, 5), lines(0, 5), flags(0, 5) {}

ConfigStringContainer::~ConfigStringContainer() = default;

void ConfigStringContainer::add(const string& keyword, const string& value, const string& stanza,
                                const string& file, int line, int f) {
    keywords.insert(keyword);
    values.insert(value);
    stanzas.insert(stanza);
    files.insert(file);
    lines.insert(line);
    flags.insert(f);
}

void ConfigStringContainer::clear() {
    keywords.clear();
    values.clear();
    stanzas.clear();
    files.clear();
    lines.clear();
    flags.clear();
}

void ConfigStringContainer::assign(const ConfigStringContainer& other) {
    keywords = other.keywords;
    values = other.values;
    stanzas = other.stanzas;
    files = other.files;
    lines = other.lines;
    flags = other.flags;
}

int ConfigStringContainer::encode(KzStream& stream) {
    for (int i = 0; i < 6; ++i) {
        if (!route_variable(stream, KZ_CFG_STRINGS_FIRST + i)) {
            return 0;
        }
    }
    return 1;
}

Element* ConfigStringContainer::fetch(KZ_Specification specification) {
    Vector<string>* texts[] = {&keywords, &values, &stanzas, &files};
    int i = specification - KZ_CFG_STRINGS_FIRST;
    if (i >= 0 && i < 4) {
        return Element::allocate_array(*texts[i]);
    }
    if (i == 4 || i == 5) {
        Vector<int>& ints = i == 4 ? lines : flags;
        Vector<string> out(0, 5);
        for (int k = 0; k < ints.size(); ++k) {
            out.insert(::to_string(ints[k]));
        }
        return Element::allocate_array(out);
    }
    return nullptr;
}

int ConfigStringContainer::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr || value->type() != KZ_ARRAY) {
        return 0;
    }
    Vector<string>* texts[] = {&keywords, &values, &stanzas, &files};
    int i = specification - KZ_CFG_STRINGS_FIRST;
    if (i >= 0 && i < 4) {
        return value->to_vector(*texts[i]);
    }
    if (i == 4 || i == 5) {
        Vector<string> in(0, 5);
        value->to_vector(in);
        Vector<int>& ints = i == 4 ? lines : flags;
        // Emptied first, so the received numbers replace the old ones instead of following them.
        ints.clear();
        for (int k = 0; k < in.size(); ++k) {
            ints.insert(std::atoi(in[k].data()));
        }
        return 1;
    }
    // An item number outside the six is skipped and still counts as success, while a value that is
    // not an array gives 0 for whatever item.
    return 1;
}

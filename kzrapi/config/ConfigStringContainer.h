// ConfigStringContainer: the configuration's assignments as they were written, for tools that show or
// pass on the raw configuration.
//
// KzConfig keeps two: globalNonExpandableConfigStrings (assignments without $(...)) and
// globalExpandableConfigStrings (those with it). Each record holds, per assignment at the same index:
// the keyword, the value text as written, the stanza ("" for the top level, else "kind name"), the file
// (four string vectors), the line number and the flags (bit 1: the value uses $(...)) (two int vectors).
//
// Wire form: type KZ_CONTEXT (17), then the items 42001 to 42004 (the string vectors) and 42005, 42006
// (the int vectors as decimal texts), each an array Element, then 0.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

constexpr KZ_Specification KZ_CFG_STRINGS_FIRST = 42001;

class ConfigStringContainer : public Context {
public:
    ConfigStringContainer();
    ~ConfigStringContainer() override;
    ConfigStringContainer(const ConfigStringContainer&) = delete;
    ConfigStringContainer& operator=(const ConfigStringContainer&) = delete;

    const char* type_name() const override { return "ConfigStringContainer"; }

    void add(const string& keyword, const string& value, const string& stanza, const string& file, int line,
             int flags);
    int size() const { return keywords.size(); }
    void clear() override;
    // Copies other's entries (replacing this record's).
    void assign(const ConfigStringContainer& other);

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

    Vector<string> keywords;
    Vector<string> values;
    Vector<string> stanzas;
    Vector<string> files;
    Vector<int> lines;
    Vector<int> flags;
};

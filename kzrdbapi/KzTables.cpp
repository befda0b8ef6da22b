/*
 * Describes the configuration tables as constant data and binds each row class to its description.
 * A row's constructor hands the table to DBRow, which sizes its values and builds its statements
 * from it. Names and kinds must agree with the CREATE TABLE statements in DBSchema.
 */
#include "kzrdbapi/KzTables.h"

namespace {

// No key column, so the statements built from the key carry no WHERE for this table.
constexpr DBColumn kVersion[] = {{"version", DBValue::Int, false}};
constexpr DBColumn kCluster[] = {{"name", DBValue::Text, true},
                                 {"generation", DBValue::Int, false},
                                 {"loaded", DBValue::Int, false},
                                 {"loaded_by", DBValue::Text, false}};
constexpr DBColumn kStanza[] = {{"id", DBValue::Int, true},
                                {"kind", DBValue::Int, false},
                                {"name", DBValue::Text, false},
                                {"parent", DBValue::Int, false}};
// Two key columns: a row is identified by stanza and keyword together, leaving setting as the only
// column that getUpdateStatement sets.
constexpr DBColumn kValue[] = {
    {"stanza_id", DBValue::Int, true}, {"keyword", DBValue::Text, true}, {"setting", DBValue::Text, false}};
constexpr DBColumn kHost[] = {{"host", DBValue::Text, true},
                              {"registered_by", DBValue::Text, false},
                              {"registered", DBValue::Int, false}};

// Each count must equal the length of its array, since DBRow loops up to it. The tables have
// static storage and so outlive the rows that refer to them.
const DBTable kVersionTable{"tkz_version", kVersion, 1};
const DBTable kClusterTable{"tkz_cluster", kCluster, 4};
const DBTable kStanzaTable{"tkz_stanza", kStanza, 4};
const DBTable kValueTable{"tkz_value", kValue, 3};
const DBTable kHostTable{"tkz_host", kHost, 3};

}  // namespace

TKZ_Version::TKZ_Version() : DBRow(kVersionTable) {}
const DBTypeInfo& TKZ_Version::typeinfo() const {
    static const DBTypeInfo info{"TKZ_Version"};
    return info;
}

TKZ_Cluster::TKZ_Cluster() : DBRow(kClusterTable) {}
const DBTypeInfo& TKZ_Cluster::typeinfo() const {
    static const DBTypeInfo info{"TKZ_Cluster"};
    return info;
}

TKZ_Stanza::TKZ_Stanza() : DBRow(kStanzaTable) {}
const DBTypeInfo& TKZ_Stanza::typeinfo() const {
    static const DBTypeInfo info{"TKZ_Stanza"};
    return info;
}

TKZ_Value::TKZ_Value() : DBRow(kValueTable) {}
const DBTypeInfo& TKZ_Value::typeinfo() const {
    static const DBTypeInfo info{"TKZ_Value"};
    return info;
}

TKZ_Host::TKZ_Host() : DBRow(kHostTable) {}
const DBTypeInfo& TKZ_Host::typeinfo() const {
    static const DBTypeInfo info{"TKZ_Host"};
    return info;
}

// The tables of the configuration database (docs/configuration-database.md):
//
//   tkz_version  the schema version (one row)
//   tkz_cluster  one row when the database holds a configuration: the cluster's name, a generation that
//                every change raises, when and by whom it was loaded
//   tkz_stanza   every stanza: id, kind (the configuration's stanza codes), name, parent (the machine of
//                an adapter, else 0); the top level is the stanza of kind 3 (cluster)
//   tkz_value    every setting as written: stanza id, keyword, the value text ($(...) unexpanded)
//   tkz_host     the hosts registered as readers of the configuration: host, by whom, when
#pragma once

#include "kzrdbapi/DBObj.h"

class TKZ_Version : public DBRow {
public:
    enum { VERSION };
    TKZ_Version();
    const DBTypeInfo& typeinfo() const override;
};

class TKZ_Cluster : public DBRow {
public:
    enum { NAME, GENERATION, LOADED, LOADED_BY };
    TKZ_Cluster();
    const DBTypeInfo& typeinfo() const override;
};

class TKZ_Stanza : public DBRow {
public:
    enum { ID, KIND, NAME, PARENT };
    TKZ_Stanza();
    const DBTypeInfo& typeinfo() const override;
};

class TKZ_Value : public DBRow {
public:
    enum { STANZA_ID, KEYWORD, SETTING };
    TKZ_Value();
    const DBTypeInfo& typeinfo() const override;
};

class TKZ_Host : public DBRow {
public:
    enum { HOST, REGISTERED_BY, REGISTERED };
    TKZ_Host();
    const DBTypeInfo& typeinfo() const override;
};

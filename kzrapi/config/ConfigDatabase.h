// KzConfigDatabase: the configuration as the configuration database keeps it (kzrdbapi's tables, described
// in docs/configuration-database.md): every stanza with the settings as written, so that reading it back
// through the configuration reader gives the same stanzas as the files it was loaded from.
//
// All work runs in the transaction object it is given; the caller begins and commits (or rolls back).
// Results: 0 done, 1 nothing stored (load), -1 a database failure (error() says which).
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/config/ConfigParser.h"

class TxObject;

class KzConfigDatabase {
public:
    explicit KzConfigDatabase(TxObject& tx) : tx_(tx) {}

    // 1 when the database holds a configuration, 0 when not, -1 on failure.
    int hasConfiguration();
    // The generation of the stored configuration (raised by every change), -1 when there is none.
    long long generation();
    // Replaces the stored configuration by stanzas (from KzConfigParser::rawStanzas()).
    int store(const std::vector<KzRawStanza>& stanzas, const string& cluster_name, const string& loaded_by);
    // The stored configuration, with each stanza's row id in ids (when given).
    int load(std::vector<KzRawStanza>& stanzas, std::vector<long long>* ids = nullptr);
    // Sets (adds or replaces) one setting of the stanza with that row id.
    int setValue(long long stanza_id, const string& keyword, const string& value);
    // Adds a stanza row; its id in *id.
    int addStanza(int kind, const string& name, long long parent, long long* id);
    // Raises the generation (after a change).
    int touch(const string& changed_by);

    int registerHost(const string& host, const string& by);
    int deregisterHost(const string& host);
    int registeredHosts(std::vector<string>& hosts);

    const string& error() const { return error_; }

private:
    int fail(const char* what);

    TxObject& tx_;
    string error_;
};

/*
 * Keeps the raw stanzas of a configuration in database tables: one cluster row with the
 * generation, a row for each stanza, a row for each setting, and beside them the registered hosts.
 * store() numbers the stanzas by their place in the list, and load() turns those ids back into
 * list indexes to rebuild parents and settings. setValue() and addStanza() change single rows and
 * leave the generation as it is; touch() raises it afterwards. Nothing here commits, so after a
 * failure part way through the caller has to roll back.
 */
#include "kzrapi/config/ConfigDatabase.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "kzrapi/base/Clock.h"
#include "kzrapi/config/Keyword.h"
#include "kzrdbapi/KzTables.h"
#include "kzrdbapi/TxObject.h"

namespace {

long long now() {
    return static_cast<long long>(kz_time());
}

// A keyword's place in the keyword table, so that settings come back in the order the reader writes them.
int keyword_order(const string& name) {
    const KzKeyword* k = KzKeywords::find(name.data());
    // A name the table does not know sorts behind all known keywords, whose ids lie below
    // KW_COUNT.
    return k != nullptr ? static_cast<int>(k->id) : KW_COUNT;
}

}  // namespace

// Joins what with the transaction's last error and returns -1, so that a caller can record the
// fault and leave in one statement.
int KzConfigDatabase::fail(const char* what) {
    error_ = string(what) + ": " + tx_.lastError().c_str();
    return -1;
}

int KzConfigDatabase::hasConfiguration() {
    TKZ_Cluster row;
    // One column of one row is enough: the cluster row is the mark of a stored configuration, and
    // store() writes it last.
    int rc = tx_.query(row, 1u << TKZ_Cluster::NAME, nullptr, false);
    if (rc < 0) {
        return fail("cannot read the cluster table");
    }
    return rc == 0 ? 1 : 0;
}

long long KzConfigDatabase::generation() {
    TKZ_Cluster row;
    int rc = tx_.query(row, DB_ALL_COLUMNS, nullptr, false);
    // An empty table and a failed read both give -1 here; hasConfiguration() tells the two apart.
    return rc == 0 ? row.integer(TKZ_Cluster::GENERATION) : -1;
}

int KzConfigDatabase::store(const std::vector<KzRawStanza>& stanzas, const string& cluster_name,
                            const string& loaded_by) {
    // Read before the rows are removed, because the number goes away with the cluster row.
    // Generation 7 becomes 8 below, and a first store gets 1.
    long long generation_before = generation();
    TKZ_Value value;
    TKZ_Stanza stanza;
    TKZ_Cluster cluster;
    // A null condition takes out every row. Settings go before the stanzas they refer to, and the
    // cluster row goes last.
    if (tx_.remove(value, nullptr) != 0 || tx_.remove(stanza, nullptr) != 0 ||
        tx_.remove(cluster, nullptr) != 0) {
        return fail("cannot remove the stored configuration");
    }
    // Given its full size at once, since list keeps pointers into it and a growing vector would
    // move the rows.
    std::vector<TKZ_Stanza> stanza_rows(stanzas.size());
    std::vector<const DBRow*> list;
    std::size_t values = 0;
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        const KzRawStanza& s = stanzas[i];
        stanza_rows[i].set(TKZ_Stanza::ID, static_cast<long long>(i + 1));
        stanza_rows[i].set(TKZ_Stanza::KIND, static_cast<long long>(s.kind));
        stanza_rows[i].set(TKZ_Stanza::NAME, std::string(s.name.data()));
        // Ids start at 1 so that 0 can mean no parent: parent index 2 is stored as id 3, and
        // parent -1 as 0.
        stanza_rows[i].set(TKZ_Stanza::PARENT, static_cast<long long>(s.parent >= 0 ? s.parent + 1 : 0));
        list.push_back(&stanza_rows[i]);
        values += s.values.size();
    }
    if (tx_.insertMany(list) != 0) {
        return fail("cannot store the stanzas");
    }
    // Sized by the count from the first loop, again because list points into it.
    std::vector<TKZ_Value> value_rows(values);
    list.clear();
    std::size_t n = 0;
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        for (const auto& [keyword, text] : stanzas[i].values) {
            TKZ_Value& v = value_rows[n++];
            v.set(TKZ_Value::STANZA_ID, static_cast<long long>(i + 1));
            v.set(TKZ_Value::KEYWORD, std::string(keyword.data()));
            // The length goes along, so a setting is stored whole even if it holds a zero byte.
            v.set(TKZ_Value::SETTING, std::string(text.data(), static_cast<std::size_t>(text.length())));
            list.push_back(&v);
        }
    }
    if (tx_.insertMany(list) != 0) {
        return fail("cannot store the settings");
    }
    cluster.set(TKZ_Cluster::NAME, std::string(cluster_name.data()));
    cluster.set(TKZ_Cluster::GENERATION, generation_before < 0 ? 1LL : generation_before + 1);
    cluster.set(TKZ_Cluster::LOADED, now());
    cluster.set(TKZ_Cluster::LOADED_BY, std::string(loaded_by.data()));
    if (tx_.insert(cluster) != 0) {
        return fail("cannot store the cluster row");
    }
    return 0;
}

int KzConfigDatabase::load(std::vector<KzRawStanza>& stanzas, std::vector<long long>* ids) {
    stanzas.clear();
    if (ids != nullptr) {
        ids->clear();
    }
    int has = hasConfiguration();
    if (has <= 0) {
        return has < 0 ? -1 : 1;
    }
    // From row id to place in the list. The ids may have gaps: rows 1, 2 and 5 land at places 0, 1
    // and 2.
    std::map<long long, std::size_t> index;
    std::vector<long long> parents;
    TKZ_Stanza s;
    DBCondition by_id;
    by_id.orderBy(TKZ_Stanza::ID);
    // For query and next, 0 means a row was read, a negative result is a failure, and anything
    // else ends the rows.
    int rc;
    for (rc = tx_.query(s, DB_ALL_COLUMNS, &by_id, true); rc == 0; rc = tx_.next(s)) {
        KzRawStanza r;
        r.kind = static_cast<int>(s.integer(TKZ_Stanza::KIND));
        r.name = s.text(TKZ_Stanza::NAME).c_str();
        index[s.integer(TKZ_Stanza::ID)] = stanzas.size();
        parents.push_back(s.integer(TKZ_Stanza::PARENT));
        if (ids != nullptr) {
            ids->push_back(s.integer(TKZ_Stanza::ID));
        }
        stanzas.push_back(std::move(r));
    }
    if (rc < 0) {
        return fail("cannot read the stanzas");
    }
    // Parents are linked in a second pass, when every id has its place. Parent 0, or an id without
    // a row, becomes -1.
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        auto it = index.find(parents[i]);
        stanzas[i].parent = parents[i] != 0 && it != index.end() ? static_cast<int>(it->second) : -1;
    }
    TKZ_Value v;
    for (rc = tx_.query(v, DB_ALL_COLUMNS, nullptr, true); rc == 0; rc = tx_.next(v)) {
        auto it = index.find(v.integer(TKZ_Value::STANZA_ID));
        // A setting whose stanza row does not exist is passed over and does not fail the load.
        if (it == index.end()) {
            continue;
        }
        const std::string& text = v.text(TKZ_Value::SETTING);
        stanzas[it->second].values.emplace_back(string(v.text(TKZ_Value::KEYWORD).c_str()),
                                                string(text.data(), static_cast<int>(text.size())));
    }
    if (rc < 0) {
        return fail("cannot read the settings");
    }
    for (KzRawStanza& r : stanzas) {
        // The settings were read in no set order, so they are put into keyword table order here;
        // settings with equal keys stay as they were read.
        std::stable_sort(r.values.begin(), r.values.end(), [](const auto& a, const auto& b) {
            return keyword_order(a.first) < keyword_order(b.first);
        });
    }
    return 0;
}

int KzConfigDatabase::setValue(long long stanza_id, const string& keyword, const string& value) {
    TKZ_Value row;
    row.set(TKZ_Value::STANZA_ID, stanza_id);
    row.set(TKZ_Value::KEYWORD, std::string(keyword.data()));
    row.set(TKZ_Value::SETTING, std::string(value.data(), static_cast<std::size_t>(value.length())));
    DBCondition where;
    where.eq(TKZ_Value::STANZA_ID, DBValue::of(stanza_id))
        .eq(TKZ_Value::KEYWORD, DBValue::of(std::string(keyword.data())));
    // The number of rows changed decides between replacing and adding: 0 means the stanza has no
    // such setting yet, and the full row is inserted.
    long long count = 0;
    if (tx_.update(row, 1u << TKZ_Value::SETTING, &where, &count) != 0) {
        return fail("cannot change the setting");
    }
    if (count == 0 && tx_.insert(row) != 0) {
        return fail("cannot add the setting");
    }
    return 0;
}

int KzConfigDatabase::addStanza(int kind, const string& name, long long parent, long long* id) {
    // The new id is the highest one in use plus 1, so an empty table gives 1.
    long long top = 0;
    TKZ_Stanza s;
    int rc;
    for (rc = tx_.query(s, 1u << TKZ_Stanza::ID, nullptr, true); rc == 0; rc = tx_.next(s)) {
        top = std::max(top, s.integer(TKZ_Stanza::ID));
    }
    if (rc < 0) {
        return fail("cannot read the stanzas");
    }
    TKZ_Stanza row;
    row.set(TKZ_Stanza::ID, top + 1);
    row.set(TKZ_Stanza::KIND, static_cast<long long>(kind));
    row.set(TKZ_Stanza::NAME, std::string(name.data()));
    // The parent is a row id here, with 0 for none, and not a list index as in KzRawStanza.
    row.set(TKZ_Stanza::PARENT, parent);
    if (tx_.insert(row) != 0) {
        return fail("cannot add the stanza");
    }
    if (id != nullptr) {
        *id = top + 1;
    }
    return 0;
}

int KzConfigDatabase::touch(const string& changed_by) {
    TKZ_Cluster row;
    if (tx_.query(row, DB_ALL_COLUMNS, nullptr, false) != 0) {
        return fail("cannot read the cluster table");
    }
    // The row just read is found again by its name, and only the three columns named below are
    // written back.
    DBCondition where;
    where.eq(TKZ_Cluster::NAME, DBValue::of(row.text(TKZ_Cluster::NAME)));
    row.set(TKZ_Cluster::GENERATION, row.integer(TKZ_Cluster::GENERATION) + 1);
    row.set(TKZ_Cluster::LOADED, now());
    row.set(TKZ_Cluster::LOADED_BY, std::string(changed_by.data()));
    std::uint64_t columns =
        (1u << TKZ_Cluster::GENERATION) | (1u << TKZ_Cluster::LOADED) | (1u << TKZ_Cluster::LOADED_BY);
    if (tx_.update(row, columns, &where) != 0) {
        return fail("cannot change the cluster row");
    }
    return 0;
}

int KzConfigDatabase::registerHost(const string& host, const string& by) {
    TKZ_Host row;
    row.set(TKZ_Host::HOST, std::string(host.data()));
    row.set(TKZ_Host::REGISTERED_BY, std::string(by.data()));
    row.set(TKZ_Host::REGISTERED, now());
    DBCondition where;
    where.eq(TKZ_Host::HOST, DBValue::of(std::string(host.data())));
    // Registering a host again renews who registered it and when; only an unknown host gets a new
    // row.
    long long count = 0;
    if (tx_.update(row, (1u << TKZ_Host::REGISTERED_BY) | (1u << TKZ_Host::REGISTERED), &where, &count) !=
        0) {
        return fail("cannot register the host");
    }
    if (count == 0 && tx_.insert(row) != 0) {
        return fail("cannot register the host");
    }
    return 0;
}

int KzConfigDatabase::deregisterHost(const string& host) {
    TKZ_Host row;
    DBCondition where;
    where.eq(TKZ_Host::HOST, DBValue::of(std::string(host.data())));
    if (tx_.remove(row, &where) != 0) {
        return fail("cannot deregister the host");
    }
    return 0;
}

int KzConfigDatabase::registeredHosts(std::vector<string>& hosts) {
    hosts.clear();
    TKZ_Host row;
    DBCondition order;
    order.orderBy(TKZ_Host::HOST);
    int rc;
    for (rc = tx_.query(row, DB_ALL_COLUMNS, &order, true); rc == 0; rc = tx_.next(row)) {
        hosts.push_back(string(row.text(TKZ_Host::HOST).c_str()));
    }
    return rc < 0 ? fail("cannot read the registered hosts") : 0;
}

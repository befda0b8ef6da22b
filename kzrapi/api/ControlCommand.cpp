/*
 * Loads the configuration for a command and carries its requests to the daemons. The constructor
 * comes first: it registers the model and parameter allocators and reads the configuration that
 * the other functions consult through KzConfig. sendTransaction and getClusterMachineNamesFromResd
 * share one pattern: connect, send a route word and one element as a record, switch the stream to
 * decoding, read the answer, then send a closing route word with transaction 0. What they find is
 * returned as a number, with the details in status and why or in the log.
 */
#include "kzrapi/api/ControlCommand.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/config/ConfigDatabase.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/TxObject.h"

namespace {

// A stanza's value for host: its machine stanza's, else the cluster's.
const KzStanza* values_for(const string& host) {
    const KzStanza* v = KzConfig::get_stanza(host, KZ_MACHINE_STANZA);
    return v != nullptr ? v : KzConfig::this_cluster;
}

// Ends a connection after a complete exchange.
void end_transmission(NetStream& stream, int destination) {
    // Failures are ignored here: both callers have read their answer by then, and nothing depends
    // on the closing word.
    unsigned int word = kz_route_word(KIND_COMMAND, destination, 0);
    stream.encode();
    stream.set_command(word);
    if (stream.route(word)) {
        stream.endofrecord(1);
    }
}

// An errno of 0 is taken to mean that the peer closed the connection, so the caller clears errno
// before the I/O whose failure it describes; a stale value would give a wrong reason.
string reason_of(const char* what) {
    string r = what;
    r += ": ";
    r += errno != 0 ? std::strerror(errno) : "the connection was closed";
    return r;
}

}  // namespace

ControlCommand::ControlCommand(const char* program) : program_(program) {
    register_model_allocators();
    register_parms_allocators();
    Connection::setLocalKind(KIND_COMMAND);
    config_ = new KzConfig();
    string segment_error;
    bool read = false;
    if (KzConfig::configurator_force_parse == 0) {
        read = config_->readConfiguration(&segment_error) == 1;
    }
    if (!read) {
        // The configuration from where it lives: the database when the master file names one, else the files.
        KzMasterConfig* m = KzConfig::masterConfig();
        try {
            if (m != nullptr && (m->source_flags & KZ_SOURCE_DATABASE) != 0) {
                if (!config_->initDBConnectionPool(m->data_source_name.data(), 1, 2)) {
                    throw new KzError(1, 1, nullptr, "%s: Cannot connect to the configuration database %s.\n",
                                      dprintf_command(), m->data_source_name.data());
                }
                config_->getRawConfigFromDB(nullptr);
            } else {
                config_->getRawConfigFromFiles();
            }
        } catch (KzError* e) {
            // The destructor does not run for an object whose constructor throws, so config_ is
            // freed here before the error goes on to the caller.
            delete config_;
            config_ = nullptr;
            throw;
        }
    }
    local_host_ = KzConfig::local_host_name();
}

ControlCommand::~ControlCommand() {
    delete config_;
}

int ControlCommand::verifyConfig() {
    const KzStanza* c = KzConfig::this_cluster;
    if (c == nullptr) {
        return -1;
    }
    Vector<string> admins;
    c->get_list(KW_KELDA_ADMIN, admins);
    // This test comes before the one for root, so root too gets -2 when the administrator list is
    // empty or starts with an empty name.
    if (admins.size() == 0 || admins[0].empty()) {
        return -2;
    }
    if (::getuid() == 0) {
        return 0;
    }
    // The real uid is looked up, not the effective one, so a set-uid program is judged by who
    // started it. Names have to match exactly, case included.
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr) {
        return -3;
    }
    for (int i = 0; i < admins.size(); ++i) {
        if (std::strcmp(admins[i].data(), pw->pw_name) == 0) {
            return 0;
        }
    }
    return -3;
}

string ControlCommand::masterProgram() const {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr ? v->get_string(KW_MASTER) : string();
}

int ControlCommand::sendTransaction(CtlParms& parms, int daemon, const string& host) {
    status = 0;
    why = string();
    // status is still 0 on this path, as on the other failures, and 0 is also the code for
    // accepted. A caller has to look at the return value before it reads status.
    if (daemon != kMaster) {
        why = "only the master takes control commands";
        return 0;
    }
    const KzStanza* v = values_for(host);
    int port = v != nullptr ? v->get_int(KW_MASTER_STREAM_PORT) : 9616;
    string reason;
    ClientStream* stream = Connection::openStream(host.data(), port, nullptr, &reason);
    if (stream == nullptr) {
        why = reason;
        return 0;
    }
    struct passwd* pw = ::getpwuid(::getuid());
    parms.userName(pw != nullptr ? string(pw->pw_name) : string());
    parms.uid(static_cast<int>(::getuid()));
    parms.cmdCode(71);
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_MASTER, 71);
    stream->encode();
    stream->set_command(word);
    Element* e = &parms;
    // Cleared after the connect and getpwuid, which may leave errno set, so that reason_of
    // describes this exchange.
    errno = 0;
    int reply = 0;
    int sent = stream->route(word) && stream->route(e) && stream->endofrecord(1);
    if (!sent) {
        why = reason_of("the command could not be sent");
    } else {
        stream->decode();
        errno = 0;
        if (!stream->skiprecord() || !stream->route(reply)) {
            why = reason_of("the master did not answer");
            sent = 0;
        } else {
            end_transmission(*stream, KIND_MASTER);
        }
    }
    delete stream;
    if (!sent) {
        return 0;
    }
    // The master's -1 becomes -3, the value verifyConfig gives for a user who is not an
    // administrator; other replies, such as 0 and -2, pass unchanged.
    status = reply == -1 ? -3 : reply;
    return 1;
}

int getClusterMachineNamesFromResd(SimpleVector<string>& machines, SimpleVector<string>&,
                                   SimpleVector<string>&, int) {
    const KzStanza* c = KzConfig::this_cluster;
    Vector<string> managers;
    if (c != nullptr) {
        c->get_list(KW_RESOURCE_MGR_LIST, managers);
    }
    if (managers.size() == 0 || managers[0].empty()) {
        dprintfx(D_ALWAYS, "%s: No resource manager is configured (RESOURCE_MGR_LIST).\n", dprintf_command());
        return -1;
    }
    const KzStanza* v = KzConfig::local_values();
    int port = v != nullptr ? v->get_int(KW_RESOURCE_MGR_STREAM_PORT) : 9618;
    // The first that answers of the resource manager and its alternates.
    for (int i = 0; i < managers.size(); ++i) {
        string reason;
        ClientStream* stream = Connection::openStream(managers[i].data(), port, nullptr, &reason);
        if (stream == nullptr) {
            dprintfx(D_ALWAYS, "%s: Cannot reach the resource manager on %s: %s.\n", dprintf_command(),
                     managers[i].data(), reason.data());
            continue;
        }
        QueryParms query(0);
        query.flags(QueryParms::Q_ALL);
        query.cmdCode(32);
        unsigned int word = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, 32);
        stream->encode();
        stream->set_command(word);
        Element* e = &query;
        // -1 marks a failed exchange, while 0 is a good answer without machines. The difference
        // matters below: only -1 moves on to the next manager.
        int count = -1;
        if (stream->route(word) && stream->route(e) && stream->endofrecord(1)) {
            stream->decode();
            if (stream->skiprecord()) {
                count = 0;
                for (;;) {
                    Element* got = nullptr;
                    if (!Element::route_decode(*stream, got)) {
                        count = -1;
                        break;
                    }
                    // The list carries no length of its own; an integer element is what ends it.
                    if (got->type() == KZ_INTEGER) {
                        got->deallocate();
                        break;
                    }
                    // Elements that are not a Machine are dropped without being counted: two
                    // machines and one other element before the integer give 2.
                    if (auto* m = dynamic_cast<Machine*>(got)) {
                        machines.insert(m->name());
                        ++count;
                    }
                    kz_discard_received(got);
                }
            }
        }
        // The closing word is sent only after a complete list; a stream that failed midway is just
        // deleted.
        if (count >= 0) {
            end_transmission(*stream, KIND_RESOURCE_MANAGER);
        } else {
            dprintfx(D_ALWAYS, "%s: The resource manager on %s did not send the machine list.\n",
                     dprintf_command(), managers[i].data());
        }
        delete stream;
        if (count >= 0) {
            return count;
        }
    }
    return -1;
}

int getRegisteredHostNames(SimpleVector<string>& hosts) {
    return KzConfig::getRegisteredHostList(hosts);
}

void set_ptp_hostlist(char*** list, const char* host, int* count) {
    if (list == nullptr) {
        return;
    }
    // calloc zeroes both slots, so one[1] is already the NULL that ends the list. The early
    // returns touch neither *list nor *count. When the copy of host comes back null, *list is an
    // empty list and *count is 0.
    auto** one = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (one == nullptr) {
        return;
    }
    one[0] = strdupx(host);
    *list = one;
    if (count != nullptr) {
        *count = one[0] != nullptr ? 1 : 0;
    }
}

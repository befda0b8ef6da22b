/*
 * Sends single orders to a daemon, each on a connection opened for that call and closed with it,
 * and gives the outcome back as an int. Four of the calls pass a lambda for the record's body to
 * send_order, which frames it with a command word and reads one int in reply. kz_ckpt_order runs
 * its own conversation because that order has no reply to read. Both paths finish with a word of
 * code 0, and nothing is kept between calls.
 */
#include "kzrapi/api/JobOrders.h"

#include <functional>
#include <memory>

#include <pwd.h>
#include <unistd.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/RmRegistrationParms.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"

namespace {

// One order of code with body on a new connection to a daemon of kind to; the int answered,
// KZ_ORDER_COMMUNICATION when none.
int send_order(const char* host, int port, int code, const std::function<bool(NetRecordStream&)>& body,
               int to = KIND_SCHEDD) {
    string reason;
    std::unique_ptr<ClientStream> s(Connection::openStream(host, port, nullptr, &reason));
    if (s == nullptr) {
        return KZ_ORDER_COMMUNICATION;
    }
    unsigned int word = kz_route_word(Connection::localKind(), to, code);
    s->encode();
    s->set_command(word);
    int answer = KZ_ORDER_COMMUNICATION;
    // The body runs only once the command word is routed. The fields must go in the order the
    // receiver reads them.
    bool sent = s->route(word) && body(*s) && s->endofrecord(1);
    s->decode();
    // After a failed send the test stops here, so nothing waits for a reply to a record that never
    // went out.
    if (!sent || !s->skiprecord() || !s->route(answer)) {
        answer = KZ_ORDER_COMMUNICATION;
    }
    // The closing word is tried even after a failure, and its own result does not change the
    // answer.
    unsigned int eot = kz_route_word(Connection::localKind(), to, 0);
    s->encode();
    s->set_command(eot);
    if (s->route(eot)) {
        s->endofrecord(1);
    }
    return answer;
}

}  // namespace

int kz_complete_job(const char* host, int port, const char* job_id, int submission_time) {
    return send_order(host, port, 89, [&](NetRecordStream& s) {
        // Local copies, because route() takes a modifiable reference: the same call writes when
        // encoding and reads when decoding.
        string id(job_id);
        int t = submission_time;
        return s.route(id) && s.route(t);
    });
}

int kz_delete_job(const char* host, int port, const char* job_id, const char* user_name) {
    return send_order(host, port, 204, [&](NetRecordStream& s) {
        string id(job_id);
        string user(user_name != nullptr ? user_name : "");
        return s.route(id) && s.route(user);
    });
}

int kz_register_scheduler(const char* host, int port, const char* scheduler_id, const char* event_host,
                          int event_port, int unregister) {
    // The target kind is given here since the default is the job manager; it goes into both the
    // command word and the closing word.
    return send_order(
        host, port, 202,
        [&](NetRecordStream& s) {
            RmRegistrationParms parms;
            struct passwd* pw = ::getpwuid(::getuid());
            // A uid without a passwd entry sends an empty name; the number still goes along.
            parms.userName(pw != nullptr ? pw->pw_name : "");
            parms.uid(static_cast<int>(::getuid()));
            parms.unregister(unregister != 0 ? 1 : 0);
            // The proved user and host stay empty: the resource manager takes them from the connection.
            SchedulerRegistration r(string(scheduler_id != nullptr ? scheduler_id : ""),
                                    string(event_host != nullptr ? event_host : ""), event_port);
            Element* e = &parms;
            return s.route(e) && r.routeFastPath(s);
        },
        KIND_RESOURCE_MANAGER);
}

int kz_start_job_step(const char* host, int port, RmStartJobStepParms& parms) {
    return send_order(host, port, 217, [&](NetRecordStream& s) {
        Element* e = &parms;
        return s.route(e);
    });
}

int kz_ckpt_order(const char* host, int port, const char* step_id, int kind, int requester_port,
                  int cmd_type) {
    string reason;
    std::unique_ptr<ClientStream> s(Connection::openStream(host, port, nullptr, &reason));
    if (s == nullptr) {
        return KZ_ORDER_COMMUNICATION;
    }
    Ref<CkptParms> parms(new CkptParms(cmd_type), "kz_ckpt_order");
    parms->stepId(string(step_id));
    parms->kind(kind);
    parms->originPort(requester_port);
    parms->protect(94);
    unsigned int word = kz_route_word(Connection::localKind(), KIND_SCHEDD, 94);
    s->encode();
    s->set_command(word);
    Element* e = parms.get();
    bool sent = s->route(word) && s->route(e) && s->endofrecord(1);
    unsigned int eot = kz_route_word(Connection::localKind(), KIND_SCHEDD, 0);
    // No second encode() is needed, as this stream was never switched to decoding.
    s->set_command(eot);
    if (s->route(eot)) {
        s->endofrecord(1);
    }
    // 0 says only that the record was written; a closing word that fails does not turn it into an
    // error.
    return sent ? 0 : KZ_ORDER_COMMUNICATION;
}

// kzrq -X CLUSTER: the jobs of another cluster. The query goes to this host's job manager (RemoteCmd,
// 135), which relays it to an inbound job manager of that cluster; that one asks the job manager of the
// target host (-h HOST) or, without one, its central manager, and the answer (the jobs, or the texts of a
// refusal or a give-up) comes back to this command's listener, from this host's job manager alone.
#include <string>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/api/JobControl.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/PrintableText.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/stream/RouteWord.h"
#include "peers/kzsubmit/ReturnListener.h"

namespace {
constexpr int kWaitSeconds = 300;
}  // namespace

int RemoteJobQuery(const char* cluster, const char* target_host, int display, const char* schedd_host,
                   int schedd_port) {
    register_job_allocators();
    Connection::setLocalKind(KIND_COMMAND);
    ReturnListener listener;
    std::string why;
    const int port = listener.open(why);
    if (port < 0) {
        dprintfx(3, "%1$s: %2$s\n", MyName, why.c_str());
        return 1;
    }
    Ref<QueryParms> parms(new QueryParms(0), "kzrq");
    parms->flags(QueryParms::Q_ALL);
    auto* routing = new RemoteCmdParms();
    routing->remoteCluster = string(cluster);
    routing->socketPort = port;
    routing->origCmd = 31;
    routing->targetHost = target_host != nullptr ? string(target_host) : string();
    parms->remote(routing);
    Ref<RemoteCmdParms> handed(routing, "kzrq");
    KzError* error = nullptr;
    kz_job_control::Target where;
    if (!kz_job_control::relay_target(string(schedd_host), schedd_port, where, &error) ||
        !kz_job_control::remote_command(where, parms.get(), &error)) {
        dprintfx(3, "%1$s: %2$s\n", MyName,
                 printable_text(error != nullptr ? error->text().data() : "the request failed").c_str());
        delete error;
        return 1;
    }
    int rc = 0;
    if (listener.waitCommand(where.host.data(), kWaitSeconds, rc) == ReturnListener::NO_ANSWER) {
        dprintfx(3, "%1$s: No answer came from the job manager on %2$s.\n", MyName, where.host.data());
        return 1;
    }
    auto* answer = dynamic_cast<QJobReturnData*>(listener.answer());
    if (rc < 0) {
        return 1;
    }
    const int count = answer != nullptr ? answer->jobs.count() : 0;
    if (count == 0) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return 0;
    }
    Job** jobs = new Job*[count + 1];
    ContextList<Job>::cursor_t cursor = nullptr;
    for (int i = 0; i < count; ++i) {
        jobs[i] = answer->jobs.next(cursor);
    }
    jobs[count] = nullptr;
    init_default_disp_recs();
    first_trip = 1;
    DisplayJobInfo(jobs, count, nullptr, 0, display, 1);
    delete[] jobs;
    FreeStatusLines();
    return get_rc();
}

/*
 * Builds scheduler registrations and routes their positional form.
 */
#include "kzrapi/model/SchedulerRegistration.h"

#include "kzrapi/stream/KzStream.h"

SchedulerRegistration::SchedulerRegistration(const string& id, const string& host, int port)
    : id_(id), host_(host), port_(port) {}

Context* SchedulerRegistration::createNew() {
    return new SchedulerRegistration();
}

int SchedulerRegistration::routeFastPath(KzStream& stream) {
    // The order is the wire format; the chain stops at the first failed value, leaving the earlier
    // ones already decoded.
    return stream.route(id_) && stream.route(host_) && stream.route(port_) &&
           stream.route(registration_time_) && stream.route(proved_user_) && stream.route(proved_host_);
}

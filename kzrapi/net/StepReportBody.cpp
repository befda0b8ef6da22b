/*
 * Reads the parts of a step report in wire order and stops at the first that fails, naming it in
 * the result, so parts already read keep their new values.
 */
#include "kzrapi/net/StepReportBody.h"

#include "kzrapi/model/Element.h"
#include "kzrapi/stream/KzStream.h"

StepReportBody::Missing StepReportBody::readStatus(KzStream& stream, string& step_id, int& dispatch_time,
                                                   Element& report) {
    if (!stream.route(step_id)) {
        return STEP_ID;
    }
    // Cleared only once the step id was read; after STEP_ID the caller's old value still stands.
    dispatch_time = 0;
    if (!stream.route(dispatch_time)) {
        return DISPATCH_TIME;
    }
    Element* target = &report;
    return Element::route_decode(stream, target) ? COMPLETE : REPORT;
}

StepReportBody::Missing StepReportBody::readUsage(KzStream& stream, string& step_id, Element& report) {
    if (!stream.route(step_id)) {
        return STEP_ID;
    }
    Element* target = &report;
    return Element::route_decode(stream, target) ? COMPLETE : REPORT;
}

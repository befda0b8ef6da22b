// StepReportBody: the bodies of the step reports an execution daemon sends towards the job manager, read
// in one place for every receiver: the job manager (63, 60, 158, 160) and a parent execution daemon of the
// step's tree (158, 160).
//   status (63 JobStatus: one machine's Status; 158 HierarchicalStatus: a StatusSet of the subtree's
//           machines): step id (XDR string), dispatch time (XDR int), the routed element;
//   usage  (60 AcctUpdate: one machine's Status with its dispatch usage; 160 HierarchicalAcct: a StatusSet):
//           step id (XDR string), the routed element.
// The element is decoded into the object the receiver hands in; a type on the wire other than that
// object's fails. Each receiver logs a failure in its own words, by the part that failed.
#pragma once

#include "kzrapi/base/kzstring.h"

class Element;
class KzStream;

class StepReportBody {
public:
    // The first part of a body that could not be read; COMPLETE when all of it was.
    enum Missing { COMPLETE = 0, STEP_ID, DISPATCH_TIME, REPORT };

    // The status form. dispatch_time is 0 when the sender did not know it.
    static Missing readStatus(KzStream& stream, string& step_id, int& dispatch_time, Element& report);
    // The usage form.
    static Missing readUsage(KzStream& stream, string& step_id, Element& report);
};

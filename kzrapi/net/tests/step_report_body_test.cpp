// The step report bodies (63/158 status, 60/160 usage) as every receiver reads them: a whole body, and each
// part that a short or damaged body lacks.
#include <gtest/gtest.h>

#include "kzrapi/model/Model.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/StepReportBody.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

class StepReportBodyTest : public ::testing::Test {
protected:
    void SetUp() override { register_model_allocators(); }
};

// How much of a body the sender wrote.
enum Written { NOTHING, ID, ID_AND_TIME, WRONG_ELEMENT, ALL };

// The stages build on each other through the order of the enum, so reordering Written changes
// which parts are sent. WRONG_ELEMENT ranks above ID_AND_TIME, so its body has a good id and time
// and then an integer Element where the status belongs. The record is closed and rewound here so
// that the caller can read the same stream from its start.
void write_body(MemoryStream& s, bool with_time, Written written) {
    string id = "node1.12.0";
    int t = 1700000000;
    Status status;
    status.state(Status::STATE_RUNNING);
    Element* e = &status;
    Element* other = Element::allocate_int(7);
    if (written >= ID) {
        EXPECT_TRUE(s.route(id));
    }
    // Without the time, ID_AND_TIME would write the same bytes as ID, so the usage cases leave it
    // out.
    if (with_time && written >= ID_AND_TIME) {
        EXPECT_TRUE(s.route(t));
    }
    if (written == WRONG_ELEMENT) {
        EXPECT_TRUE(s.route(other));
    } else if (written == ALL) {
        EXPECT_TRUE(s.route(e));
    }
    // Allocated in every case and so released in every case, written or not; e points at a local
    // and is not released.
    other->deallocate();
    EXPECT_TRUE(s.endofrecord(1));
    s.rewind();
}

TEST_F(StepReportBodyTest, StatusBodyIsReadWholeOrByTheFirstMissingPart) {
    struct Case {
        Written written;
        StepReportBody::Missing missing;
    } cases[] = {
        {NOTHING, StepReportBody::STEP_ID},    {ID, StepReportBody::DISPATCH_TIME},
        {ID_AND_TIME, StepReportBody::REPORT}, {WRONG_ELEMENT, StepReportBody::REPORT},
        {ALL, StepReportBody::COMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        MemoryStream s;
        write_body(s, true, c.written);
        string id;
        int t = -1;
        Status received;
        // A body of kind ID ends after the step id, so the time is the first part missing and
        // DISPATCH_TIME is expected. The outputs are checked for a complete body only.
        EXPECT_EQ(StepReportBody::readStatus(s, id, t, received), c.missing);
        if (c.missing == StepReportBody::COMPLETE) {
            EXPECT_STREQ(id.data(), "node1.12.0");
            EXPECT_EQ(t, 1700000000);
            EXPECT_EQ(received.state(), Status::STATE_RUNNING);
        }
    }
}

TEST_F(StepReportBodyTest, UsageBodyHasNoDispatchTime) {
    struct Case {
        Written written;
        StepReportBody::Missing missing;
    } cases[] = {
        {NOTHING, StepReportBody::STEP_ID},
        {ID, StepReportBody::REPORT},
        {WRONG_ELEMENT, StepReportBody::REPORT},
        {ALL, StepReportBody::COMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        MemoryStream s;
        write_body(s, false, c.written);
        string id;
        Status received;
        EXPECT_EQ(StepReportBody::readUsage(s, id, received), c.missing);
        if (c.missing == StepReportBody::COMPLETE) {
            EXPECT_STREQ(id.data(), "node1.12.0");
            EXPECT_EQ(received.state(), Status::STATE_RUNNING);
        }
    }
}

}  // namespace

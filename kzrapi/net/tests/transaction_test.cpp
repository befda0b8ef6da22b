/*
 * Checks the transaction base classes without a connection: the packing of the route flag, the
 * answers of a fresh outbound and inbound object, and the counting of references. Probe and
 * Incoming only supply constructor arguments and a do_command, so the results come from the bases.
 * The object in the last test is not touched once its count reaches 0.
 */
#include <gtest/gtest.h>

#include "kzrapi/net/TransAction.h"

namespace {

struct Probe : OutboundTransAction {
    Probe(int code) : OutboundTransAction(code, SOCKET_STREAM) {}
    void do_command() override { status = 1; }
};

struct Incoming : InboundTransAction {
    explicit Incoming(NetRecordStream* s) : InboundTransAction(3, s, nullptr) {}
    void do_command() override {}
};

}  // namespace

TEST(TransAction, OutboundRouteFlagPacksKindsAndCode) {
    Probe t(3);
    t.source_kind = KIND_SCHEDD;
    t.destination_kind = KIND_STARTD;
    EXPECT_EQ(t.routeFlag(), 0x24000003u);
    t.destination_kind = 0x14;  // only the low four bits of the destination count
    EXPECT_EQ(t.routeFlag(), 0x24000003u);
    Probe big(0x1234567);
    big.source_kind = KIND_RESOURCE_MANAGER;
    big.destination_kind = KIND_SCHEDD;
    // The code keeps its low 24 bits: 0x1234567 loses its leading 1, leaving 0x234567 below the
    // kind digits c and 2.
    EXPECT_EQ(big.routeFlag(), 0xc2234567u);
}

TEST(TransAction, Defaults) {
    Probe t(24);
    EXPECT_EQ(t.reInit(5), 1);
    EXPECT_EQ(t.remoteVersion(), 210);
    EXPECT_EQ(t.specificationVector(), nullptr);
    EXPECT_EQ(t.enableRoute(nullptr), 1);
    Incoming in(nullptr);
    EXPECT_EQ(in.commandFilter(), 0);
    EXPECT_EQ(in.routeFlag(), 0u);
    EXPECT_EQ(in.validateFailure(), 1);
    EXPECT_EQ(in.status, 1);
}

TEST(TransAction, LastReleaseDeletes) {
    Probe* t = new Probe(7);
    EXPECT_EQ(t->get_ref("a"), 1);
    EXPECT_EQ(t->get_ref("b"), 2);
    EXPECT_EQ(t->display_ref(), 2);
    EXPECT_EQ(t->rel_ref("b"), 1);
    EXPECT_EQ(t->rel_ref("a"), 0);
}

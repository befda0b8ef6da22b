// The processor topology managers of a machine on the wire: a received machine takes the CPU, MCM and
// PCore managers into its own (replacing the members it had), and a CPU set's text is read back exactly or
// refused.
#include <gtest/gtest.h>

#include "kzrapi/model/CpuTopology.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

BitArray parsed(const char* text) {
    BitArray a;
    EXPECT_TRUE(parse_cpu_ranges(string(text), a)) << text;
    return a;
}

TEST(CpuRanges, TextsAreReadBackOrRefused) {
    for (const char* good : {"", "0", "0-3", "0-3,8", "5,7-9,63-64"}) {
        EXPECT_EQ(parsed(good).to_string(), good);
    }
    for (const char* bad : {"-1", "3-1", "1,", ",1", "1-", "a", "1 2", "0-1048576"}) {
        BitArray a;
        EXPECT_FALSE(parse_cpu_ranges(string(bad), a)) << bad;
        EXPECT_EQ(a.ones(), 0) << bad;
    }
}

TEST(CpuTopologyWire, ReceivedMachineReplacesItsManagersMembers) {
    register_model_allocators();
    Ref<KzMachine> sent(new KzMachine(string("n1")), "test");
    sent->cpuManager()->availCpusBArray(parsed("0-7"));
    sent->cpuManager()->cpuLimit(4);
    for (int i = 0; i < 2; ++i) {
        KzMcm* m = KzMcm::allocate();
        m->mcmId(i);
        m->setPhysicalId(i + 2);
        m->cpus(parsed(i == 0 ? "0-3" : "4-7"));
        sent->mcmManager()->insertMcm(i, m);
        KzPCore* c = KzPCore::allocate();
        c->coreId(i);
        c->cpus(parsed(i == 0 ? "0-1" : "2-3"));
        sent->pcoreManager()->appendCore(c);
    }
    MemoryStream out;
    Element* e = sent.get();
    ASSERT_TRUE(out.route(e) && out.endofrecord(1));

    Ref<KzMachine> got(new KzMachine(string("n1")), "test");
    // What the receiver held before is replaced.
    KzMcm* stale = KzMcm::allocate();
    stale->mcmId(9);
    got->mcmManager()->insertMcm(0, stale);
    MemoryStream in(out.bytes());
    Element* target = got.get();
    ASSERT_EQ(Element::route_decode(in, target), 1);
    EXPECT_EQ(got->cpuManager()->availCpusBArray().to_string(), "0-7");
    EXPECT_EQ(got->cpuManager()->cpuLimit(), 4);
    ASSERT_EQ(got->mcmManager()->mcms().size(), 2u);
    EXPECT_EQ(got->mcmManager()->mcms()[1]->getPhysicalId(), 3);
    EXPECT_EQ(got->mcmManager()->mcms()[1]->cpus().to_string(), "4-7");
    EXPECT_EQ(got->mcmManager()->mcms()[1]->machine(), got.get());
    ASSERT_EQ(got->pcoreManager()->cores().size(), 2u);
    EXPECT_EQ(got->pcoreManager()->cores()[1]->cpus().to_string(), "2-3");
    std::vector<int> ids = got->mcmManager()->getMcmIds(parsed("3-4"));
    EXPECT_EQ(ids, (std::vector<int>{0, 1}));

    // Any decoder can read a manager on its own (the factory knows the kinds).
    MemoryStream alone;
    Element* cores = sent->pcoreManager();
    ASSERT_TRUE(alone.route(cores) && alone.endofrecord(1));
    MemoryStream alone_in(alone.bytes());
    Element* read = nullptr;
    ASSERT_EQ(Element::route_decode(alone_in, read), 1);
    auto* manager = dynamic_cast<PCoreManager*>(read);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->cores().size(), 2u);
    kz_discard_received(read);

    // A machine that never had a topology writes none.
    Ref<KzMachine> plain(new KzMachine(string("n2")), "test");
    MemoryStream plain_out;
    Element* p = plain.get();
    ASSERT_TRUE(plain_out.route(p));
    EXPECT_FALSE(plain->hasTopology());
}

}  // namespace

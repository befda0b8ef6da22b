// This host's adapters from its machine stanza, and which of them are down on the host.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzAdapterConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzSwitchAdapter.h"

namespace {

// Gives each test a parsed machine stanza for cm1 and a made-up interface list, so that the
// results do not depend on the machine that runs the tests.
class AdapterConfig : public ::testing::Test {
protected:
    void SetUp() override {
        KzConfigParser parser;
        KzStanzaSet set;
        // eth0, lo1 and eth1 bring their own address and netmask; ib0 gives just an interface name
        // and has to take the rest from the host. A failed parse is fatal here, and the test body
        // is then not run.
        ASSERT_EQ(parser.parseText("machine cm1 {\n"
                                   "    adapter eth0 {\n"
                                   "        INTERFACE_ADDRESS = 10.0.1.9\n"
                                   "        INTERFACE_NETMASK = 255.255.255.0\n"
                                   "    }\n"
                                   "    adapter lo1 {\n"
                                   "        INTERFACE_ADDRESS = 127.0.1.1\n"
                                   "        INTERFACE_NETMASK = 255.255.255.0\n"
                                   "    }\n"
                                   "    adapter ib0 {\n"
                                   "        INTERFACE_NAME = ib0\n"
                                   "    }\n"
                                   "    adapter eth1 {\n"
                                   "        INTERFACE_ADDRESS = 10.0.2.9\n"
                                   "        INTERFACE_NETMASK = 255.255.255.0\n"
                                   "    }\n"
                                   "}\n",
                                   "test.conf", set),
                  0)
            << parser.errorText().data();
        KzConfig::install(set);
        // Has to match the name in "machine cm1", since the adapters are taken from this host's
        // stanza.
        KzConfig::set_local_host_name("cm1");
        // The probe copies host at each call, so a test that edits host changes what the next call
        // sees.
        KzAdapterConfig::setHostProbe([this](std::vector<KzAdapterConfig::HostInterface>& out) {
            out = host;
            return 0;
        });
    }
    // The probe holds this fixture's address, so it must be taken out before the fixture is
    // destroyed. The host name and the configuration are process-wide and would otherwise reach
    // the next test.
    void TearDown() override {
        KzAdapterConfig::setHostProbe(nullptr);
        KzConfig::set_local_host_name("");
        KzConfig::initialize();
    }

    // eth1 starts down, and lo is the one entry whose last flag is true. The tests reach the
    // entries by index, so their order matters.
    std::vector<KzAdapterConfig::HostInterface> host = {
        {"lo", "127.0.0.1", "255.0.0.0", true, true},
        {"eth0", "10.0.1.9", "255.255.255.0", true, false},
        {"ib0", "10.0.5.9", "255.255.0.0", true, false},
        {"eth1", "10.0.2.9", "255.255.255.0", false, false},
    };
};

TEST_F(AdapterConfig, TheMachineStanzasAdaptersWithTheHostsValuesWhereItGivesNone) {
    // The machine starts without adapters; the Ref owns it until the test ends.
    Ref<KzMachine> m(new KzMachine("cm1"), "test");
    ASSERT_EQ(KzAdapterConfig::buildLocalAdapters(nullptr, true, m.get()), 0);
    std::vector<std::string> got;
    // A null cursor starts the walk at the head of the list; next moves it on and returns null
    // after the last adapter.
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* a = m->adapters().next(cursor); a != nullptr; a = m->adapters().next(cursor)) {
        got.push_back(std::string(a->adapterName().data()) + " " + a->interfaceName().data() + " " +
                      a->interfaceAddress().data() + "/" + a->interfaceNetmask().data());
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"eth0 eth0 10.0.1.9/255.255.255.0", "lo1 lo1 127.0.1.1/255.255.255.0",
                                        "ib0 ib0 10.0.5.9/255.255.0.0", "eth1 eth1 10.0.2.9/255.255.255.0"}));
    // Built again, the list is replaced, not extended.
    ASSERT_EQ(KzAdapterConfig::buildLocalAdapters(nullptr, false, m.get()), 0);
    // A list that was extended would count 8.
    EXPECT_EQ(m->adapters().count(), 4);

    // Down: an address no up interface of the host carries; a loopback address answers on lo.
    std::vector<KzAdapterConfig::DownInterface> down;
    // Index 2 is ib0. With eth1 down from the start, two of the four adapters are now down: eth0
    // is up, and lo1 is covered by lo although no entry carries 127.0.1.1.
    host[2].up = false;
    EXPECT_EQ(KzAdapterConfig::getListOfDownInterfaces(down, m.get()), 2);
    // Fatal on a mismatch, because the next lines index into the vector.
    ASSERT_EQ(down.size(), 2u);
    EXPECT_STREQ(down[0].key.data(), "ib0");
    EXPECT_STREQ(down[1].key.data(), "eth1");
    EXPECT_STREQ(down[1].address.data(), "10.0.2.9");
    EXPECT_STREQ(down[1].netmask.data(), "255.255.255.0");

    // Without this host's machine stanza there is nothing to build.
    KzConfig::set_local_host_name("node7");
    // No stanza is named node7, and the call answers 1, which is neither success nor the probe's
    // error.
    EXPECT_EQ(KzAdapterConfig::buildLocalAdapters(nullptr, true, m.get()), 1);
    // A failing probe has to come through as -1, so that it cannot be taken for a count of down
    // interfaces.
    KzAdapterConfig::setHostProbe([](std::vector<KzAdapterConfig::HostInterface>&) { return -1; });
    EXPECT_EQ(KzAdapterConfig::getListOfDownInterfaces(down, m.get()), -1);
}

}  // namespace

TEST_F(AdapterConfig, ChangedAdaptersOfTheNodeAreReportedOnce) {
    // The remembered picture outlives a single test; without the reset, one left by an earlier
    // test could make the first look report a change.
    KzAdapterConfig::resetDynamicAdapters();
    // The first look only takes the picture; nothing changed since.
    EXPECT_EQ(KzAdapterConfig::evaluateDynamicAdapters(0), 0);
    EXPECT_EQ(KzAdapterConfig::evaluateDynamicAdapters(0), 0);
    // The order the system lists them in is no change.
    std::swap(host[1], host[2]);
    // The swap leaves ib0 at index 1 and eth0 at index 2, which is the order that the cases below
    // count on.
    EXPECT_EQ(KzAdapterConfig::evaluateDynamicAdapters(0), 0);
    // One step of the sequence: the text shown when it fails, the edit made to host, and the flags
    // expected from the next look. The steps are not independent, since each one starts from the
    // host list that the previous one left.
    struct Case {
        const char* what;
        std::function<void()> change;
        int flags;
    };
    // host: lo, ib0, eth0, eth1 (eth1 down); the stanzas name eth0, lo1, ib0 and eth1.
    const Case cases[] = {
        {"an adapter's interface goes up", [this] { host[3].up = true; }, KzAdapterConfig::kAdaptersChanged},
        {"an address moves", [this] { host[1].address = "10.0.5.10"; }, KzAdapterConfig::kAdaptersChanged},
        {"a netmask changes", [this] { host[1].netmask = "255.255.255.0"; },
         KzAdapterConfig::kAdaptersChanged},
        {"an adapter's interface goes away", [this] { host.erase(host.begin() + 1); },
         KzAdapterConfig::kAdaptersChanged},
        {"an interface no stanza names comes and goes",
         [this] {
             // Goes in at the end and is taken off again by the next case, so the indexes of the
             // other entries stay as they are.
             host.push_back({"veth9", "10.9.0.1", "255.0.0.0", true, false});
         },
         0},
        {"it goes again", [this] { host.pop_back(); }, 0},
    };
    // After the erase the list is lo, eth0, eth1; the veth9 pair leaves it the same.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // The first look after the edit must show the change, and the second must show none,
        // because the first has already stored the new picture.
        EXPECT_EQ(KzAdapterConfig::evaluateDynamicAdapters(0), c.flags);
        EXPECT_EQ(KzAdapterConfig::evaluateDynamicAdapters(0), 0);
    }
    // The caller's ioctl-only setting is answered as it stands.
    host[2].up = false;
    // ib0 has been erased, so index 2 is now eth1, which the first case had brought up. Going down
    // again is a change, and the argument 1 adds its own bit to the result.
    EXPECT_EQ(KzAdapterConfig::evaluateDynamicAdapters(1),
              KzAdapterConfig::kAdaptersChanged | KzAdapterConfig::kIoctlOnly);
    // Leaves no picture of this test's interfaces behind for a later test.
    KzAdapterConfig::resetDynamicAdapters();
}

namespace {

// Switch adapter stanzas: each switch adapter inside the aggregate adapter of its network.
TEST(SwitchAdapterConfig, SwitchStanzasGoIntoTheAggregateOfTheirNetwork) {
    // A plain TEST without the fixture, so it installs no host probe and has to put the shared
    // configuration back itself. sn0 and sn2 share network 7, with sn1 of network 3 standing
    // between them in the text.
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText("machine cm1 {\n"
                               "    adapter eth0 {\n"
                               "        INTERFACE_ADDRESS = 10.0.1.9\n"
                               "    }\n"
                               "    adapter sn0 {\n"
                               "        ADAPTER_KIND = SWITCH\n"
                               "        SWITCH_WINDOWS = 8\n"
                               "        NETWORK_ID = 7\n"
                               "        LOGICAL_ID = 11\n"
                               "        INTERFACE_ADDRESS = 10.0.9.1\n"
                               "    }\n"
                               "    adapter sn1 {\n"
                               "        ADAPTER_KIND = SWITCH\n"
                               "        SWITCH_WINDOWS = 2\n"
                               "        NETWORK_ID = 3\n"
                               "        LOGICAL_ID = 12\n"
                               "    }\n"
                               "    adapter sn2 {\n"
                               "        ADAPTER_KIND = SWITCH\n"
                               "        SWITCH_WINDOWS = 4\n"
                               "        NETWORK_ID = 7\n"
                               "        LOGICAL_ID = 13\n"
                               "    }\n"
                               "}\n",
                               "test.conf", set),
              0)
        << parser.errorText().data();
    KzConfig::install(set);
    Ref<KzMachine> m(new KzMachine("cm1"), "test");
    KzConfig::set_local_host_name("cm1");
    ASSERT_EQ(KzAdapterConfig::buildLocalAdapters(nullptr, false, m.get()), 0);
    std::vector<std::string> got;
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* a = m->adapters().next(cursor); a != nullptr; a = m->adapters().next(cursor)) {
        // Each adapter becomes one line of text, so a single comparison checks type, order,
        // grouping and members together.
        std::string text = std::string(a->type_name()) + " " + a->adapterName().data();
        // A plain adapter fails the cast and keeps the short form "KzAdapter eth0".
        if (auto* g = dynamic_cast<KzAggregateAdapter*>(a)) {
            text += " network " + std::to_string(g->networkId()) + ":";
            // The members need a cursor of their own; using the outer one would lose the place in
            // the machine's list.
            UiLink<KzAdapter>* mc = nullptr;
            for (KzAdapter* s = g->nextMember(mc); s != nullptr; s = g->nextMember(mc)) {
                auto* sw = dynamic_cast<KzSwitchAdapter*>(s);
                // Ends the test before sw is used when a member is not a switch adapter.
                ASSERT_NE(sw, nullptr);
                // Name, LOGICAL_ID and number of windows: sn0 with id 11 and 8 windows reads
                // "sn0/11/8".
                text += " " + std::string(sw->adapterName().data()) + "/" +
                        std::to_string(sw->switchAdapterId()) + "/" +
                        std::to_string(sw->windowStates().size());
            }
        }
        got.push_back(text);
    }
    // The aggregates stand in the order in which their network first appears, so 7 comes before 3,
    // and sn2 joins the existing network7 instead of opening a second one.
    EXPECT_EQ(got, (std::vector<std::string>{"KzAdapter eth0",
                                             "KzAggregateAdapter network7 network 7: sn0/11/8 sn2/13/4",
                                             "KzAggregateAdapter network3 network 3: sn1/12/2"}));
    // Does by hand what TearDown does for the fixture's tests, apart from the probe, which was not
    // set here.
    KzConfig::set_local_host_name("");
    KzConfig::initialize();
}

}  // namespace

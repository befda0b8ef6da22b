// The multicluster objects built at each installation of a configuration, and the look-ups over them.
#include <gtest/gtest.h>

#include <string>

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"

namespace {

const char* const kThreeClusters = R"(
MULTICLUSTER = true
CLUSTER_NAME = A
CLUSTER_AUTH_DIR = /auth
multicluster A {
    LOCAL = true
    INBOUND_HOSTS = a1 a2
    OUTBOUND_HOSTS = a3 a1
    MULTICLUSTER_SECURITY = SSL
    SECURE_SCHEDD_PORT = 9700
    SSL_CERTIFICATE_FILE = /etc/a.pem
}
multicluster B {
    INBOUND_HOSTS = b2 b1
    OUTBOUND_HOSTS = b3
    INBOUND_SCHEDD_PORT = 9800
    SECURE_SCHEDD_PORT = 9801
    MAIN_SCALE_ACROSS_CLUSTER = true
    ALLOW_SCALE_ACROSS_JOBS = true
}
multicluster C {
    OUTBOUND_HOSTS = c1
}
)";

// Installs a configuration text through the configuration object, as every reading does.
class MultiClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        KzMCluster::clear_table();
        KzConfig::set_local_host_name("a1");
    }
    void TearDown() override {
        config.releaseMClusterVector(config.mcluster_vector);
        KzConfig::processCluster()->setMCluster(nullptr);
        KzConfig::initialize();
        KzMCluster::clear_table();
        KzConfig::set_local_host_name("");
    }
    // parse: false installs the stanzas the parser would refuse (to reach processZidora's own check).
    int install(const std::string& text, bool parse = true) {
        KzConfigParser parser;
        KzStanzaSet set;
        int faults = parser.parseText(text.c_str(), "test.conf", set);
        if (parse) {
            EXPECT_EQ(faults, 0) << parser.errorText().data();
        }
        return config.installConfiguration(set);
    }
    static std::string hosts(const SimpleVector<string>& list) {
        std::string out;
        for (int i = 0; i < list.size(); ++i) {
            out += (i ? " " : "") + std::string(list[i].data());
        }
        return out;
    }
    KzConfig config;
};

TEST_F(MultiClusterTest, EveryStanzaBecomesAClusterAndTheLocalOneIsTheClusters) {
    ASSERT_EQ(install(kThreeClusters), 0);
    ASSERT_EQ(config.mcluster_vector.size(), 3);
    EXPECT_EQ(KzMCluster::table_size(), 3);
    Ref<KzMCluster> local = localMCluster();
    ASSERT_TRUE(local);
    EXPECT_EQ(std::string(local->name().data()), "A");
    EXPECT_EQ(KzConfig::processCluster()->name(), string("A"));
    EXPECT_EQ(local->ssl(), 1);
    EXPECT_EQ(local->sslPort(), 9700);
    EXPECT_EQ(local->certificateFile(), string("/etc/a.pem"));
    EXPECT_EQ(local->privateKeyFile(), string("/auth/kelda_private.pem"));
    EXPECT_EQ(local->trustedCertificates(), string("/auth/authorized_keys"));
    Ref<KzMCluster> b = remoteMCluster("B");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->inboundScheddPort(), 9800);
    EXPECT_EQ(b->sslPort(), 9801);
    EXPECT_EQ(b->flags() & 7, KzMCluster::MC_SCALE_ACROSS_MAIN | KzMCluster::MC_SCALE_ACROSS_MEMBER |
                                  KzMCluster::MC_CLUSTER_UP);
    EXPECT_EQ(b->certificateFile(), string());  // TLS settings belong to the LOCAL stanza only
    EXPECT_FALSE(remoteMCluster("A"));

    SimpleVector<string> list;
    string error;
    // The target's own job managers, in the order its stanza names them.
    EXPECT_EQ(getRemoteInboundScheddList("B", list, error), 0);
    EXPECT_EQ(hosts(list), "b2 b1");
    EXPECT_EQ(getRemoteInboundScheddList("C", list, error), 3);
    EXPECT_EQ(list.size(), 0);
    EXPECT_NE(std::string(error.data()).find("No inbound Schedd"), std::string::npos);
    EXPECT_EQ(getRemoteInboundScheddList("D", list, error), 1);
    EXPECT_EQ(getRemoteInboundScheddList("A", list, error), 2);
    EXPECT_EQ(getLocalOutboundScheddList("B", list, error), 0);
    EXPECT_EQ(hosts(list), "a3 a1");
    EXPECT_EQ(getLocalOutboundScheddList("A", list, error), 2);

    // a1 is inbound and outbound for any configured remote cluster, never for its own or an unknown one.
    EXPECT_TRUE(amIInboundMachine("B"));
    EXPECT_TRUE(amIOutboundMachine("C"));
    EXPECT_FALSE(amIInboundMachine("A"));
    EXPECT_FALSE(amIInboundMachine("D"));
    EXPECT_TRUE(amIGatewayMachine());
    KzConfig::set_local_host_name("a2.example.org");  // a short configured name matches the full one
    EXPECT_TRUE(amIInboundMachine("B"));
    EXPECT_FALSE(amIOutboundMachine("B"));
    KzConfig::set_local_host_name("a9");
    EXPECT_FALSE(amIGatewayMachine());
    EXPECT_TRUE(b->isScheddHost("B3"));
    EXPECT_FALSE(b->isScheddHost("a1"));
}

TEST_F(MultiClusterTest, AReconfigurationKeepsTheObjectsAndTheirUpFlags) {
    ASSERT_EQ(install(kThreeClusters), 0);
    Ref<KzMCluster> b = remoteMCluster("B");
    Ref<KzMCluster> c = remoteMCluster("C");
    ASSERT_TRUE(b && c);
    b->set_cluster_up(0);
    // C's stanza is gone, B's port changed, D is new.
    const char* changed = R"(
MULTICLUSTER = true
CLUSTER_NAME = A
multicluster A {
    LOCAL = true
    INBOUND_HOSTS = a1
}
multicluster B {
    INBOUND_HOSTS = b2 b1
    INBOUND_SCHEDD_PORT = 9900
    ALLOW_SCALE_ACROSS_JOBS = true
}
multicluster D {
}
)";
    ASSERT_EQ(install(changed), 0);
    Ref<KzMCluster> again = remoteMCluster("B");
    EXPECT_EQ(again.get(), b.get());
    EXPECT_EQ(again->inboundScheddPort(), 9900);
    EXPECT_FALSE(again->flagIsSet(KzMCluster::MC_CLUSTER_UP));
    EXPECT_FALSE(remoteMCluster("C"));
    EXPECT_TRUE(remoteMCluster("D")->flagIsSet(KzMCluster::MC_CLUSTER_UP));
    EXPECT_EQ(KzMCluster::table_size(), 3);
    EXPECT_EQ(config.mcluster_vector.size(), 3);
    // The scale-across flags follow the stanza.
    EXPECT_FALSE(b->flagIsSet(KzMCluster::MC_SCALE_ACROSS_MAIN));
    EXPECT_TRUE(b->flagIsSet(KzMCluster::MC_SCALE_ACROSS_MEMBER));
}

TEST_F(MultiClusterTest, WithoutExactlyOneLocalStanzaThereIsNoMulticluster) {
    // The parser refuses both; stanzas changed after parsing reach processZidora's own check.
    for (int local_b : {0, 1}) {
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(kThreeClusters, "test.conf", set), 0);
        set.find("A", KZ_MULTICLUSTER_STANZA)->set_value(KW_LOCAL, Element::allocate_int(local_b));
        set.find("B", KZ_MULTICLUSTER_STANZA)->set_value(KW_LOCAL, Element::allocate_int(local_b));
        EXPECT_EQ(config.installConfiguration(set), -1) << local_b;
        EXPECT_FALSE(localMCluster()) << local_b;
        EXPECT_EQ(KzConfig::processCluster()->multicluster(), 0);
        EXPECT_FALSE(amIInboundMachine("B"));
    }
    // MULTICLUSTER off: the objects are there, the look-ups answer none.
    std::string off = kThreeClusters;
    off.replace(off.find("MULTICLUSTER = true"), 19, "MULTICLUSTER = false");
    ASSERT_EQ(install(off), 0);
    EXPECT_EQ(KzMCluster::table_size(), 3);
    SimpleVector<string> list;
    string error;
    EXPECT_EQ(getLocalOutboundScheddList("B", list, error), 1);
    EXPECT_EQ(getRemoteInboundScheddList("B", list, error), 1);
    // No multicluster stanza at all is no fault.
    ASSERT_EQ(install("MULTICLUSTER = true\n"), 0);
    EXPECT_EQ(KzMCluster::table_size(), 0);
    EXPECT_FALSE(localMCluster());
}

}  // namespace

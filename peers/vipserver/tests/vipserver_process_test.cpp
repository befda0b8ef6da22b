// Kelda_vipserver as a real process, spoken to through the framework's client (TessaroVipClient): only the
// cluster's root daemons are served, a step's addresses are its own for `use`, and what the server holds
// survives its restart through its state file.
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TessaroVipClient.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"
#include "tests/harness/harness.h"

namespace {

// Runs one server process per test, with its own directory and port, while the munge daemon is
// shared by the suite. The server is given a single network of three addresses, and the counts in
// the test follow from that.
class VipServerProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        // Adopts the test's thread once; later tests on the same thread find it already known.
        if (Thread::current() == nullptr) {
            Thread::adopt("vipserver test");
        }
        MungeCredential::setSocketPath(harness::SuiteMunged::socket().c_str());
        // Chosen here and not in startServer, so a restarted server listens on the same port and
        // an existing client still reaches it.
        port = harness::free_port(SOCK_STREAM);
        log = dir.file("vip.log");
        state = dir.file("vip.state");
        startServer();
    }
    void TearDown() override {
        server.stop();
        // The local kind is static and would otherwise carry over into the next test.
        Connection::setLocalKind(KIND_NONE);
    }

    void startServer() {
        server.start({VIPSERVER, "-f", "--no-config", "--stream-port=" + std::to_string(port),
                      "--munge-socket=" + harness::SuiteMunged::socket(), "--log=" + log, "--state=" + state,
                      "--pool=net0/255.255.0.0/10.9.0.1,10.9.0.2,10.9.0.3"},
                     log + ".out");
        // The log is kept across restarts, so the number of "Ready:" lines must equal the number
        // of starts: the second start waits for two, and the line of the first cannot satisfy it.
        const int expected = ++starts;
        ASSERT_TRUE(harness::eventually(
            [&] { return harness::count_of(harness::read_file(log), "Ready:") == expected; }, 15000))
            << harness::read_file(log) << harness::read_file(log + ".out");
    }

    // The text of the KzError the call throws; empty when it throws none.
    template <class F>
    static std::string failure(F&& call) {
        // Only KzError is turned into text; any other exception goes through and fails the test.
        try {
            call();
        } catch (KzError& e) {
            return e.explain().data();
        }
        return "";
    }

    // Declared before server, so it is destroyed after it: the directory outlives the child object
    // whose log and state file lie in it.
    harness::TempDir dir{"kelda-vip", 0755};
    harness::Child server;
    int port = 0;
    int starts = 0;
    std::string log;
    std::string state;
};

TEST_F(VipServerProcess, ServesRootDaemonsKeepsEachStepsAddressesItsOwnAcrossARestart) {
    KELDA_REQUIRE_ROOT("the server serves root daemons only");
    TessaroVipClient client("net0", "127.0.0.1", port);

    // A command (not a daemon) is refused and logged.
    Connection::setLocalKind(KIND_COMMAND);
    EXPECT_NE(failure([&] { client.status(nullptr, nullptr); }), "");
    EXPECT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(log).find("is not a root daemon of the cluster") != std::string::npos;
        },
        15000))
        << harness::read_file(log);

    Connection::setLocalKind(KIND_SCHEDD);
    string netmask;
    client.getVipserverNetmask(netmask);
    EXPECT_STREQ(netmask.data(), "255.255.0.0");
    SimpleVector<string> a;
    client.get(2, a, "h.1.0");
    ASSERT_EQ(a.size(), 2);
    EXPECT_STREQ(a[0].data(), "10.9.0.1");
    EXPECT_STREQ(a[1].data(), "10.9.0.2");
    int free = -1;
    client.status(&free, nullptr);
    EXPECT_EQ(free, 1);
    SimpleVector<string> too_many;
    // A request that cannot be met in full takes nothing: one address is free, two are wanted, and
    // the output list stays empty.
    EXPECT_NE(failure([&] { client.get(2, too_many, "h.2.0"); }).find("only 1 free addresses for 2"),
              std::string::npos);
    EXPECT_EQ(too_many.size(), 0);

    // Across a restart: the held addresses stay the step's; given back, they are still its own to take
    // again, never another's.
    server.stop();
    startServer();
    client.status(&free, nullptr);
    EXPECT_EQ(free, 1);
    // Refused here because h.1.0 still holds the addresses, a fact the new process can only have
    // from the state file.
    EXPECT_NE(failure([&] { client.use(a, "h.2.0"); }).find("is not step h.2.0's"), std::string::npos);
    client.release(a);
    client.status(&free, nullptr);
    EXPECT_EQ(free, 3);
    // Now the addresses are free, so it is the remembered last step alone that refuses h.2.0.
    EXPECT_NE(failure([&] { client.use(a, "h.2.0"); }).find("is not step h.2.0's"), std::string::npos);
    SimpleVector<string> unknown;
    unknown.insert(string("10.9.9.9"));
    EXPECT_NE(failure([&] { client.use(unknown, "h.1.0"); }).find("is not in the pool"), std::string::npos);
    // Run after the refused calls, this also shows that they left the record of the last step
    // unchanged.
    EXPECT_EQ(failure([&] { client.use(a, "h.1.0"); }), "");
    client.status(&free, nullptr);
    EXPECT_EQ(free, 1);
    // A new step gets the address never given out.
    SimpleVector<string> b;
    client.get(1, b, "h.3.0");
    ASSERT_EQ(b.size(), 1);
    EXPECT_STREQ(b[0].data(), "10.9.0.3");
    // The server's own reason text travels back in the answer and comes out in the client's
    // exception.
    EXPECT_NE(failure([&] {
                  TessaroVipClient("net9", "127.0.0.1", port).getVipserverNetmask(netmask);
              }).find("no network net9"),
              std::string::npos);
}

TEST(VipServerEntry, ParsesNetworkHostAndPort) {
    string network, host;
    int port = 0;
    EXPECT_TRUE(TessaroVipClient::parseEntry("ckptnet=cm1.example:9650", network, host, port));
    EXPECT_STREQ(network.data(), "ckptnet");
    EXPECT_STREQ(host.data(), "cm1.example");
    EXPECT_EQ(port, 9650);
    // Each entry breaks one part of the form: no "=", an empty network, no port, an empty host,
    // port 0, a port above 65535, and a port with a trailing letter.
    for (const char* bad : {"ckptnet", "=cm1:9650", "ckptnet=cm1", "ckptnet=:9650", "ckptnet=cm1:0",
                            "ckptnet=cm1:70000", "ckptnet=cm1:96x"}) {
        EXPECT_FALSE(TessaroVipClient::parseEntry(bad, network, host, port)) << bad;
    }
}

}  // namespace

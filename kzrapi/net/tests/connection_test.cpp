/*
 * Opens streams through Connection against test servers in this process and checks what the caller
 * gets back: a usable stream, or a null pointer and a reason text. One test follows a successful
 * handshake into a first transaction, one runs a table of failures, and one compares the Unix peer
 * proof with the credential it falls back to. The I/O time-out, the MUNGE socket path and the
 * acceptance of the proof are process-wide settings, so each is set before the open that depends
 * on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kzrapi/net/Connection.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/net/tests/queue_test_server.h"
#include "kzrapi/net/tests/queue_test_support.h"

using namespace queue_test;

using ConnectionTest = QueueTest;

TEST_F(ConnectionTest, HandshakeRecordsThePeer) {
    TestServer server;
    server.setKind(KIND_MASTER);
    ASSERT_TRUE(server.startTcp());
    Machine* peer = Machine::find_machine("127.0.0.1", 1);
    string reason;
    std::unique_ptr<ClientStream> s(Connection::openStream("127.0.0.1", server.port(), peer, &reason));
    ASSERT_NE(s, nullptr) << reason.data();
    EXPECT_EQ(s->peer_version(), KZ_PROTOCOL_VERSION);
    EXPECT_EQ(s->peerKind(), KIND_MASTER);
    EXPECT_EQ(s->sender_host(), "127.0.0.1");
    EXPECT_TRUE(s->encoding());
    EXPECT_FALSE(s->failed());
    EXPECT_EQ(peer->getVersion(), KZ_PROTOCOL_VERSION);
    peer->rel_ref("test");

    // The stream is ready for a transaction: route word, body, answer.
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_MASTER, 24);
    int value = 9;
    ASSERT_TRUE(s->route(word) && s->route(value) && s->endofrecord(1));
    // The stream turns from sending to receiving here; skiprecord() must then move to the answer's
    // record before route() can read from it.
    s->decode();
    int answer = 0;
    ASSERT_TRUE(s->skiprecord() && s->route(answer));
    EXPECT_EQ(answer, 10);
    // received()[0] exists only once the server has counted the transaction, so the wait comes
    // before the index.
    ASSERT_TRUE(server.waitFor([&] { return server.count() == 1; }));
    EXPECT_EQ(server.received()[0].sender_kind, KIND_SCHEDD);
}

TEST_F(ConnectionTest, FailedConnectionsSayWhy) {
    TestServer closed;
    ASSERT_TRUE(closed.startTcp(false));
    TestServer refusing;
    refusing.setMode(TestServer::REFUSE);
    ASSERT_TRUE(refusing.startTcp());
    TestServer silent;
    silent.setMode(TestServer::SILENT);
    ASSERT_TRUE(silent.startTcp());
    // One second keeps the silent server's case well inside the three-second bound that the loop
    // below puts on each case.
    Connection::io_timeout_s = 1;

    struct Case {
        const char* name;
        std::function<ClientStream*(string*)> open;
        // Only a part of the expected text, because ports and temporary paths differ from run to
        // run.
        const char* reason;
    };
    const Case cases[] = {
        {"nothing listens",
         [&](string* r) { return Connection::openStream("127.0.0.1", closed.port(), nullptr, r); },
         "cannot connect to 127.0.0.1:"},
        {"refused",
         [&](string* r) { return Connection::openStream("127.0.0.1", refusing.port(), nullptr, r); },
         "127.0.0.1 refused the connection"},
        {"never answers",
         [&](string* r) { return Connection::openStream("127.0.0.1", silent.port(), nullptr, r); },
         "no answer to the handshake from 127.0.0.1"},
        {"no port", [&](string* r) { return Connection::openStream("127.0.0.1", 0, nullptr, r); },
         "no valid port (0)"},
        {"no host", [&](string* r) { return Connection::openStream("", 9605, nullptr, r); },
         "no destination host"},
        {"no socket file",
         [&](string* r) { return Connection::openUnixStream(socketPath("none.sock").c_str(), nullptr, r); },
         "cannot connect to "},
        {"fault injection",
         [&](string* r) {
             // Armed inside the case, just before its own open, so that the cases ahead of it in
             // the table are not affected.
             NetFaults::fail_connection(1);
             return Connection::openStream("127.0.0.1", refusing.port(), nullptr, r);
         },
         "connection failed by fault injection"},
        {"no credential",
         [&](string* r) {
             MungeCredential::setSocketPath(socketPath("no-munged.sock").c_str());
             ClientStream* s = Connection::openStream("127.0.0.1", refusing.port(), nullptr, r);
             // Put back before returning, since later opens in this process need the real munged
             // for their credentials.
             MungeCredential::setSocketPath(munged_->socket().c_str());
             return s;
         },
         "no credential for the connection to 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        string reason;
        auto start = std::chrono::steady_clock::now();
        std::unique_ptr<ClientStream> s(c.open(&reason));
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(std::string(reason.data()).find(c.reason), std::string::npos) << reason.data();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    // A lower bound: three cases name this server's port, but only "refused" has to get as far as
    // its refusal.
    EXPECT_GE(refusing.refused(), 1);
}

// A root daemon's connection with the kernel's proof: taken without munged by a receiver that accepts it;
// a receiver that refuses it (as a starter of an older release does) gets a credential on a second
// connection.
TEST_F(ConnectionTest, TheUnixPeerProofFallsBackToACredentialWhereItIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the proof is a root daemon's";
    }
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "the receiver takes the proof" : "the receiver refuses it");
        accept_unix_peer_proof(accepted);
        TestServer server;
        const std::string path = socketPath(accepted ? "proof.sock" : "credential.sock");
        ASSERT_TRUE(server.startUnix(path));
        // The counts run on for the whole process, so the test compares differences and not
        // totals.
        const MungeCredential::Counts before = MungeCredential::counts();
        string reason;
        std::unique_ptr<ClientStream> s(Connection::openUnixStream(path.c_str(), nullptr, &reason, true));
        ASSERT_NE(s, nullptr) << reason.data();
        EXPECT_EQ(server.refused(), accepted ? 0 : 1);
        // A refused proof costs two connections: the one refused and the one that carries the
        // credential.
        EXPECT_EQ(server.connections(), accepted ? 1 : 2);
        // A credential may be newly encoded or an earlier one sent again, so both counters are
        // summed. From 5 encoded and 2 sent again to 5 and 3, the result is 8 - 5 - 2 = 1.
        EXPECT_EQ(MungeCredential::counts().encoded + MungeCredential::counts().sent_again - before.encoded -
                      before.sent_again,
                  accepted ? 0 : 1);
    }
    accept_unix_peer_proof(false);
}
